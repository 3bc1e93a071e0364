// Curation over the whole store: the convention document and deduplication.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

// Works on the whole store through the cache: one operation builds a document from the cached rows
// and texts, the other pairs up similar memories and removes the "drop" side. Both call
// ensureLoaded again once they hold the write lock, since another writer may have changed the
// store before that; a dry run skips the lock. Changes on disk mark the cache stale.
void opDistill(ServeContext& ctx, const json&, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const Tokenizer* tokenizer = nullptr;
  const Embedder* embedder = nullptr;
  // Done before the lock, so missing models end the request without holding up other writers.
  if (!curationModels(ctx, reply, tokenizer, embedder)) return;
  // The document is built from the cache, refreshed under the lock.
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  int32_t count = 0;
  bool updated = false;
  if (!distillConvention(ctx.root, ctx.indexPath, ctx.rows, ctx.texts, *tokenizer, *embedder, ctx.hooks.now(), count,
                         updated)) {
    reply["error"] = "write failed";
    return;
  }
  if (updated) ctx.stale = true;
  reply["updated"] = updated;
  reply["count"] = count;
}

void opDedupe(ServeContext& ctx, const json& request, json& reply) {
  const float threshold = static_cast<float>(getDouble(request, "threshold", 0.92));
  const bool dryrun = getBool(request, "dryrun", false);
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  // A real run removes what the cache shows: refreshed under the lock.
  FileLock lock;
  if (!dryrun) {
    if (!lockForWrite(ctx, lock, reply)) return;
    if (!ensureLoaded(ctx)) {
      reply["error"] = "load failed";
      return;
    }
  }
  // Pairs hold positions in this copy that also index ctx.rows and ctx.texts below, so the cache
  // must not be reloaded until the pairs are used up.
  const std::vector<IndexEntry> rows = cachedRowsWithVectors(ctx);
  const std::vector<DuplicatePair> pairs = findDuplicates(rows, ctx.texts, threshold);
  json candidates = json::array();
  for (const DuplicatePair& p : pairs)
    candidates.push_back({{"drop", ctx.rows[p.drop].id}, {"keep", ctx.rows[p.keep].id}, {"sim", p.sim}});

  int32_t removed = 0;
  if (!dryrun && !pairs.empty()) {
    // The re-index after removing needs the models; nothing is removed
    // without them.
    const Tokenizer* tokenizer = nullptr;
    const Embedder* embedder = nullptr;
    if (!curationModels(ctx, reply, tokenizer, embedder)) return;
    std::vector<std::string> failed;
    bool indexed = true;
    removed = removeDuplicates(ctx.root, ctx.indexPath, rows, ctx.texts, pairs, *tokenizer, *embedder, &failed,
                               &indexed);
    // Even a partly failed run may have changed the store, so failures mark the cache stale too.
    // The reply still gets its counts and candidates beside the error.
    if (removed > 0 || !failed.empty()) ctx.stale = true;
    if (!failed.empty()) {
      reply["error"] = "remove failed";
      reply["failed"] = failed;
    } else if (!indexed) {
      reply["error"] = "index write failed";
    }
  }
  reply["pairs"] = static_cast<int32_t>(pairs.size());
  reply["removed"] = removed;
  reply["dryrun"] = dryrun;
  reply["candidates"] = std::move(candidates);
}

}  // namespace mnemora
