// Serve request lines handled end to end as the service reads them from
// standard input (serveStream, answerLine and the operations), against a small
// store under a scratch root, with the tiny fixture model. Every path of the
// context lies inside that root, and so do HOME and the temporary directories
// that serve-mode import paths may come from.
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "serve_fixture.h"

namespace {

using mnemora::fuzz::fixedNow;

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
  mnemora::ServeContext& ctx = mnemora::fuzz::fixtureService();
  static int inputs = 0;
  if (++inputs % mnemora::fuzz::kInputsPerStore == 0) mnemora::fuzz::resetStore(ctx);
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
