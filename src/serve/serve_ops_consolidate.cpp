// The consolidate operation: a session's journal into long-term memories.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

void opConsolidate(ServeContext& ctx, const json& request, json& reply) {
  // Held from the cache check to the cache update: no other writer's change
  // can land in between and pass for this one.
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const std::vector<std::string> before = cachedIds(ctx);
  bool indexFailed = false, journalFailed = false;
  const int made = consolidate(ctx.root, ctx.indexPath, getString(request, "domain", "global"),
                               getString(request, "session", "default"), ctx.tokenizer, ctx.embedder, kJoinThreshold,
                               kSupersedeThreshold, &indexFailed, &journalFailed);
  if (made == kConsolidateBusy) {
    reply["error"] = lockErrorText(LockStatus::kTimedOut);
    return;
  }
  ctx.stale = true;
  if (ensureLoaded(ctx)) {
    autoLinkNew(ctx, before);
    adoptIndexChanges(ctx);  // the links are already in the cache
  }
  reply["made"] = made;
  // Memories on disk without their index rows: the host must see it.
  if (indexFailed) reply["error"] = "index write failed";
  else if (journalFailed) reply["error"] = "journal write failed";
}

}  // namespace mnemora
