// The curation operations' access to the service's models and to the linking
// of a changed memory.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

bool serveModelPair(ServeContext& ctx, const Tokenizer*& tokenizer, const Embedder*& embedder) {
  tokenizer = &ctx.tokenizer;
  embedder = &ctx.embedder;
  return ctx.loaded;
}

void serveRelinkMemory(ServeContext& ctx, const std::string& id) { autoLink(ctx, id); }

int64_t findCachedRow(const ServeContext& ctx, const std::string& id) {
  int64_t found = -1;
  for (size_t i = 0; i < ctx.rows.size(); ++i)
    if (ctx.rows[i].id == id) found = static_cast<int64_t>(i);
  return found;
}

const char* curationErrorText(int result) {
  switch (result) {
    case kCurationNotFound: return "not found";
    case kCurationWriteFailed: return "write failed";
    case kCurationSnapshotFailed: return "snapshot failed";
    case kCurationVersionMissing: return "version not found";
    default: return "failed";
  }
}

}  // namespace mnemora
