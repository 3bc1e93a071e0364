// The curation operations' access to the service's models and to the linking
// of a changed memory.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

// Links the curation operations to the service's models and turns result codes into reply texts.
// The modelPair hook's pointers count only if it returns true and neither is null; otherwise
// curationModels sets the error and its caller just returns. serveModelPair fills both pointers
// even when ctx.loaded is false, so they prove nothing alone.
bool serveModelPair(ServeContext& ctx, const Tokenizer*& tokenizer, const Embedder*& embedder) {
  tokenizer = &ctx.tokenizer;
  embedder = &ctx.embedder;
  return ctx.loaded;
}

void serveRelinkMemory(ServeContext& ctx, const std::string& id) { autoLink(ctx, id); }

bool curationModels(ServeContext& ctx, nlohmann::json& reply, const Tokenizer*& tokenizer, const Embedder*& embedder) {
  if (ctx.hooks.modelPair(ctx, tokenizer, embedder) && tokenizer && embedder) return true;
  reply["error"] = "load failed";
  return false;
}

const char* curationErrorText(int result) {
  switch (result) {
    case kCurationNotFound: return "not found";
    case kCurationWriteFailed: return "write failed";
    case kCurationSnapshotFailed: return "snapshot failed";
    case kCurationVersionMissing: return "version not found";
    case kCurationBusy: return lockErrorText(LockStatus::kTimedOut);
    case kCurationRemoveFailed: return "remove failed";
    case kCurationIndexFailed: return "index write failed";
    default: return "failed";
  }
}

}  // namespace mnemora
