// Versions of a memory, restore, and the event-log backfill.
#include <algorithm>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

// Lists a memory's stored versions, puts one back, and adds or purges backfilled events. Listing
// reads the version files under the root without lock or cache, while the operations that write
// take the lock first. A restore names its version by id and "ts", the pair a listing is asked for
// and returns, and then brings the cached row up to date.
void opVersions(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  // A missing limit gives 3; 0 becomes 1 and 50 becomes 10.
  const int32_t limit = std::clamp(getInt(request, "limit", 3), 1, 10);
  if (!isSafeName(id)) {
    reply["error"] = "invalid id";
    return;
  }
  json list = json::array();
  for (const VersionFile& v : readVersions(ctx.root, id, static_cast<size_t>(limit))) {
    list.push_back({{"ts", v.ts},
                    {"len", v.content.size()},
                    {"preview", cutText(trimLeftBlanks(v.content), 80)},
                    {"text", v.content}});
  }
  reply["versions"] = std::move(list);
}

void opRestore(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  const std::string ts = getString(request, "ts", "");
  if (!isSafeName(id) || ts.empty()) {
    reply["error"] = "id/ts required";
    return;
  }
  // Refused before the lock is taken, so a malformed stamp never waits for another writer.
  if (!isVersionStamp(ts)) {
    reply["error"] = "invalid ts";
    return;
  }
  // Held from the cache check to the cache update: no other writer's change
  // can land in between and pass for this one.
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const Tokenizer* tokenizer = nullptr;
  const Embedder* embedder = nullptr;
  if (!curationModels(ctx, reply, tokenizer, embedder)) return;
  // Having no cached row is not an error here, unlike in a correction or delete: restoreVersion
  // then gets a null row and empty text, and tells through undeleted whether the memory was
  // brought back.
  const int32_t i = findRow(ctx, id);
  const IndexEntry* row = i < 0 ? nullptr : &ctx.rows[static_cast<size_t>(i)];
  const std::string text = row && static_cast<size_t>(i) < ctx.texts.size() ? ctx.texts[static_cast<size_t>(i)] : "";
  bool undeleted = false;
  int r = restoreVersion(ctx.root, ctx.indexPath, row, text, id, ts, *tokenizer, *embedder, ctx.hooks.now(),
                         undeleted);
  if (r != kCurationOk) {
    reply["error"] = curationErrorText(r);
    return;
  }
  refreshCachedRows(ctx, {id});
  // Skipped when the cache is marked stale, which leaves it to be refilled by a later
  // ensureLoaded.
  if (!ctx.stale) adoptIndexChanges(ctx);
  reply["restored"] = id;
  if (undeleted) reply["undeleted"] = true;
}

void opBackfill(ServeContext& ctx, const json&, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  // Works straight from the root and index, so neither models nor cache need loading.
  reply["backfilled"] = backfillEvents(ctx.root, ctx.indexPath);
}

void opPurgeBackfill(ServeContext& ctx, const json&, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  reply["deleted"] = purgeBackfillEvents(ctx.indexPath);
}

}  // namespace mnemora
