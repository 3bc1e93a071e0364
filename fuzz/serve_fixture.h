// Shared by the fuzz targets that run the service: a small store under a
// scratch root and the tiny fixture model in the layout serve mode expects.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "serve/serve.h"
#include "store/store.h"

namespace mnemora::fuzz {

// A fixed clock keeps a run reproducible: an input behaves the same however
// long the fuzzer has been running.
inline int64_t fixedNow() { return 1700000000; }

inline void writeFixtureStore(const std::string& root) {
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
    writeEntryFile(root, e, f.body);
  }
  makeDirectories(root + "/meta");
}

// The tiny fixture model and the runtime library, linked into the scratch
// layout serve expects (bin/ beside models/), so requests that embed run for
// real in well under a millisecond.
inline void linkFixtureModels(const std::string& scratch) {
  namespace fs = std::filesystem;
  const std::string src = MNEMORA_SOURCE_DIR;
  std::error_code ec;
  fs::create_directories(scratch + "/bin", ec);
  fs::create_directories(scratch + "/models", ec);
  fs::create_symlink(src + "/deps/onnxruntime/lib/libonnxruntime.so.1", scratch + "/bin/libonnxruntime.so.1", ec);
  fs::create_symlink(src + "/tests/fixtures/tiny/model.onnx", scratch + "/models/model_quantized.onnx", ec);
  fs::create_symlink(src + "/tests/fixtures/tiny/tokenizer.json", scratch + "/models/tokenizer.json", ec);
}

// Inputs that write grow the store; starting again from the fixture every so
// many inputs keeps each input fast and the store small enough that every
// operation stays cheap.
inline constexpr int kInputsPerStore = 256;

inline void resetStore(ServeContext& ctx) {
  std::error_code ec;
  std::filesystem::remove_all(ctx.root, ec);
  writeFixtureStore(ctx.root);
  ctx.stale = true;
}

// One service for the whole run, on the fixture store under the scratch
// root, with relative paths resolving inside the scratch directory.
inline ServeContext& fixtureService() {
  static ServeContext& ctx = *[] {
    const std::string& scratch = scratchRoot();
    std::string root = scratch + "/root";
    writeFixtureStore(root);
    linkFixtureModels(scratch);
    auto* c = new ServeContext();
    c->root = root;
    c->indexPath = indexPath(root);
    c->programDir = scratch + "/bin";
    c->modelsDir = scratch + "/models";
    c->threads = 1;
    c->hooks.now = fixedNow;
    if (::chdir(scratch.c_str()) != 0) std::abort();
    return c;
  }();
  return ctx;
}

}  // namespace mnemora::fuzz
