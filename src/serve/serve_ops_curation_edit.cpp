// Curation of one memory: pin, correct, delete.
#include <algorithm>
#include <cmath>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {

// The cached row of a requested id; ids that could not name a memory file
// never match, so no path is formed from them.
const IndexEntry* cachedRow(const ServeContext& ctx, const std::string& id) {
  if (!isSafeName(id)) return nullptr;
  int32_t i = findRow(ctx, id);
  return i < 0 ? nullptr : &ctx.rows[static_cast<size_t>(i)];
}

const std::string& cachedText(const ServeContext& ctx, const IndexEntry* row) {
  static const std::string empty;
  size_t i = static_cast<size_t>(row - ctx.rows.data());
  return i < ctx.texts.size() ? ctx.texts[i] : empty;
}

// The row a pin or delete acts on, or nullptr with the reply's "error" set:
// the id is required, the models and cache must load, and the id must name a
// cached memory.
const IndexEntry* requireRow(ServeContext& ctx, const std::string& id, json& reply) {
  if (id.empty()) {
    reply["error"] = "id required";
    return nullptr;
  }
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return nullptr;
  }
  const IndexEntry* row = cachedRow(ctx, id);
  if (!row) reply["error"] = "not found";
  return row;
}

}  // namespace

void opPin(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  float importance = static_cast<float>(getDouble(request, "importance", 0.9));
  // "nan" reads as a number but cannot be ordered; it gets the default.
  if (std::isnan(importance)) importance = 0.9f;
  importance = std::clamp(importance, 0.0f, 1.0f);
  // Held from the cache check to the cache update: no other writer's change
  // can land in between and pass for this one.
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  const IndexEntry* row = requireRow(ctx, id, reply);
  if (!row) return;
  // The pin rewrites the row with its vector, as the index held it.
  const IndexEntry whole = cachedRowWithVector(ctx, static_cast<int32_t>(row - ctx.rows.data()));
  int r = pinMemory(ctx.root, ctx.indexPath, whole, importance, ctx.hooks.now());
  if (r != kCurationOk) {
    reply["error"] = curationErrorText(r);
    return;
  }
  refreshCachedRows(ctx, {id});
  if (!ctx.stale) adoptIndexChanges(ctx);
  reply["pinned"] = id;
  reply["importance"] = importance;
}

void opCorrect(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  const std::string text = getString(request, "text", "");
  if (id.empty() || text.empty()) {
    reply["error"] = "id/text required";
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
  const IndexEntry* row = cachedRow(ctx, id);
  if (!row) {
    reply["error"] = "not found";
    return;
  }
  const Tokenizer* tokenizer = nullptr;
  const Embedder* embedder = nullptr;
  if (!curationModels(ctx, reply, tokenizer, embedder)) return;
  int r = correctMemory(ctx.root, ctx.indexPath, *row, cachedText(ctx, row), text, *tokenizer, *embedder,
                        ctx.hooks.now());
  if (r != kCurationOk) {
    reply["error"] = curationErrorText(r);
    return;
  }
  refreshCachedRows(ctx, {id});
  if (!ctx.stale) adoptIndexChanges(ctx);
  if (ensureLoaded(ctx)) {
    ctx.hooks.relinkMemory(ctx, id);
    adoptIndexChanges(ctx);
  }
  reply["corrected"] = id;
}

void opDelete(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  // Held from the cache check to the cache update: no other writer's change
  // can land in between and pass for this one.
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  const IndexEntry* row = requireRow(ctx, id, reply);
  if (!row) return;
  int r = deleteMemory(ctx.root, ctx.indexPath, *row, cachedText(ctx, row));
  if (r != kCurationOk) {
    reply["error"] = curationErrorText(r);
    return;
  }
  // The memory's rows, edges and aliases are gone from the index.
  dropCachedEdgesOf(ctx, id);
  refreshCachedRows(ctx, {id});
  if (!ctx.stale) adoptIndexChanges(ctx);
  reply["deleted"] = id;
}

}  // namespace mnemora
