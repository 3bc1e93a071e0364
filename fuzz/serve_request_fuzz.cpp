// Serve request lines handled end to end as the service reads them from
// standard input (serveStream, answerLine and the operations), against a small
// store under a scratch root, with the tiny fixture model. Every path of the
// context lies inside that root, and so do HOME and the temporary directories
// that serve-mode import paths may come from.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "serve/serve.h"
#include "store/store.h"

namespace {

using mnemora::MemoryEntry;

// A fixed clock keeps a run reproducible: an input behaves the same however
// long the fuzzer has been running.
int64_t fixedNow() { return 1700000000; }

void writeFixtureStore(const std::string& root) {
  struct Fixture {
    const char* id;
    const char* domain;
    const char* cluster;
    const char* body;
  };
  const Fixture fixtures[] = {
      {"m1", "work", "work", "The build server moved to /srv/ci on port 8080."},
      {"m2", "work", "infra/ci", "CI runs the full test suite on every push."},
      {"m3", "global", "global", "用户偏好简洁的回答。"},
  };
  for (const Fixture& f : fixtures) {
    MemoryEntry e;
    e.id = f.id;
    e.domain = f.domain;
    e.cluster = f.cluster;
    e.created = 1690000000;
    mnemora::writeEntryFile(root, e, f.body);
  }
  mnemora::makeDirectories(root + "/meta");
}

// The tiny fixture model and the runtime library, linked into the scratch
// layout serve expects (bin/ beside models/), so requests that embed run for
// real in well under a millisecond.
void linkFixtureModels(const std::string& scratch) {
  namespace fs = std::filesystem;
  const std::string src = MNEMORA_SOURCE_DIR;
  std::error_code ec;
  fs::create_directories(scratch + "/bin", ec);
  fs::create_directories(scratch + "/models", ec);
  fs::create_symlink(src + "/deps/onnxruntime/lib/libonnxruntime.so.1", scratch + "/bin/libonnxruntime.so.1", ec);
  fs::create_symlink(src + "/tests/fixtures/tiny/model.onnx", scratch + "/models/model_quantized.onnx", ec);
  fs::create_symlink(src + "/tests/fixtures/tiny/tokenizer.json", scratch + "/models/tokenizer.json", ec);
}

// Inputs that write (write, import, correct, ...) grow the store; starting
// again from the fixture every so many inputs keeps each input fast and the
// store small enough that every operation stays cheap.
constexpr int kInputsPerStore = 256;

void resetStore(mnemora::ServeContext& ctx) {
  std::error_code ec;
  std::filesystem::remove_all(ctx.root, ec);
  writeFixtureStore(ctx.root);
  ctx.stale = true;
}

mnemora::ServeContext& context() {
  static mnemora::ServeContext& ctx = *[] {
    const std::string& scratch = mnemora::fuzz::scratchRoot();
    std::string root = scratch + "/root";
    writeFixtureStore(root);
    linkFixtureModels(scratch);
    auto* c = new mnemora::ServeContext();
    c->root = root;
    c->indexPath = mnemora::indexPath(root);
    c->programDir = scratch + "/bin";
    c->modelsDir = scratch + "/models";
    c->threads = 1;
    c->hooks.now = fixedNow;
    // Relative paths of requests resolve inside the scratch directory.
    if (::chdir(scratch.c_str()) != 0) std::abort();
    return c;
  }();
  return ctx;
}

// Export writes wherever "out" points, and importjson reads whatever "file"
// names: both are the host's to choose. Here they are kept inside the scratch
// directory (the working directory of the run), so no input can write over,
// or stream from, a file elsewhere on the machine. Every other byte of the
// input reaches the service unchanged.
std::string confinePaths(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size), result;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    if (line.find('\0') == std::string::npos) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) {
        bool changed = false;
        if (j.contains("out")) {
          j["out"] = "exports/out";
          changed = true;
        }
        auto file = j.find("file");
        if (j.value("op", nlohmann::json()) == "importjson" && file != j.end() && file->is_string()) {
          const std::string f = file->get<std::string>();
          if (f.empty() || f[0] == '/' || f.find("..") != std::string::npos) {
            *file = "exports/out";
            changed = true;
          }
        }
        if (changed) line = j.dump();
      }
    }
    result += line;
    if (end < input.size()) result += '\n';
    start = end + 1;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  mnemora::ServeContext& ctx = context();
  static int inputs = 0;
  if (++inputs % kInputsPerStore == 0) resetStore(ctx);
  mnemora::ServeLoop loop;  // no idle-time maintenance
  loop.lastRequestTime = fixedNow();
  std::string input = confinePaths(data, size);
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* replies = nullptr;
  size_t repliesSize = 0;
  std::FILE* out = ::open_memstream(&replies, &repliesSize);
  if (in && out) mnemora::serveStream(ctx, loop, in, out);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::free(replies);
  return 0;
}
