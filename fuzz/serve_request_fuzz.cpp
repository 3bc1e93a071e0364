// Serve request lines handled end to end as the service reads them from
// standard input (serveStream, answerLine and the operations), against a small
// store under a scratch root. Every path of the context lies inside that
// root, and so do HOME and the temporary directories that serve-mode import
// paths may come from.
#include <cstdio>
#include <cstdlib>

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

mnemora::ServeContext& context() {
  static mnemora::ServeContext& ctx = *[] {
    const std::string& scratch = mnemora::fuzz::scratchRoot();
    std::string root = scratch + "/root";
    writeFixtureStore(root);
    auto* c = new mnemora::ServeContext();
    c->root = root;
    c->indexPath = mnemora::indexPath(root);
    c->programDir = scratch + "/bin";
    // The models directory: the place for a fixture tokenizer.json and
    // model_quantized.onnx once requests that embed are to run with models.
    c->modelsDir = scratch + "/models";
    c->threads = 1;
    c->hooks.now = fixedNow;
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  mnemora::ServeContext& ctx = context();
  mnemora::ServeLoop loop;  // no idle-time maintenance
  loop.lastRequestTime = fixedNow();
  std::FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
  char* replies = nullptr;
  size_t repliesSize = 0;
  std::FILE* out = ::open_memstream(&replies, &repliesSize);
  if (in && out) mnemora::serveStream(ctx, loop, in, out);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::free(replies);
  return 0;
}
