// The write operation: one long-term memory straight from the host.
#include <algorithm>
#include <cmath>
#include <optional>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {
constexpr size_t kMaxWriteBytes = 20000;
// Memories at least this alike to a written text are worth showing beside
// it ("similar": true), so the host can tell whether it replaces one.
constexpr double kRelatedLevel = 0.6;
constexpr size_t kSimilarShown = 3;

struct Related {
  std::string id;
  std::string text;
  int64_t created = 0;
  double similarity = 0.0;
};

// The cached memories most alike to vec, most alike first, before the write.
std::vector<Related> relatedMemories(const ServeContext& ctx, const std::vector<float>& vec) {
  std::vector<std::pair<int32_t, float>> near;
  if (!vec.empty() && ctx.vectors.rows() == static_cast<int32_t>(ctx.rows.size())) {
    near = rowsAtLeast(ctx.vectors, vec, kRelatedLevel);
  }
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Related> out;
  for (const auto& [row, sim] : near) {
    if (out.size() > kSimilarShown) break;  // one spare: the written memory may be among them
    out.push_back({ctx.rows[row].id, ctx.texts[row], ctx.rows[row].created, sim});
  }
  return out;
}

json similarReply(const ServeContext& ctx, const std::vector<Related>& related, const std::string& skip) {
  json list = json::array();
  for (const Related& r : related) {
    if (r.id == skip || list.size() >= kSimilarShown) continue;
    const TextDates dates = textDates(ctx.root, r.id, r.created);
    list.push_back({{"id", r.id},
                    {"text", cutText(r.text, 600)},
                    {"created", formatIsoUtc(r.created)},
                    {"updated", formatIsoUtc(dates.updated)},
                    {"similarity", r.similarity}});
  }
  return list;
}
}  // namespace

int writeThroughCache(ServeContext& ctx, const std::string& id, const std::string& domain, const std::string& type,
                      float importance, const std::string& text, std::vector<float> vec, bool link,
                      std::string* changedId, const std::string& replaces) {
  // Opened after the check for other writers' changes, under the lock: what
  // it does to the log (creating it) and its close (the write's one
  // checkpoint) count as this write's own changes.
  std::optional<IndexKeeper> keeper(std::in_place, ctx.indexPath);
  if (!ctx.stale) adoptIndexChanges(ctx, /*readLog=*/false);
  // The supersession candidates are the cached rows, scored with the
  // cached vectors; only the written memory's row is read back afterwards.
  const int32_t idRow = findRow(ctx, id);
  const bool known = idRow >= 0;
  // One pass finds the rows the write may replace and those a new memory
  // links to (the lower threshold); all other rows count as 0.
  std::vector<float> sims(ctx.vectors.rows(), 0.0f);
  std::vector<std::pair<std::string, float>> near;
  if (!vec.empty()) {
    const double merge = factFloor(kSupersedeThreshold);
    const double floor = link ? std::min(kAutoLinkThreshold, merge) : merge;
    for (const auto& [row, sim] : rowsAtLeast(ctx.vectors, vec, floor)) {
      sims[row] = sim;
      if (link) near.emplace_back(ctx.rows[row].id, sim);
    }
  }
  std::optional<int32_t> replaceRow;
  if (!replaces.empty()) {
    replaceRow = findRow(ctx, replaces);
    if (*replaceRow >= 0 && !vec.empty()) sims[*replaceRow] = ctx.vectors.dot(vec, *replaceRow);
  }
  std::string changed;
  const int result = ltmWriteNear(ctx.root, ctx.indexPath, id, domain, type, importance, text, std::move(vec),
                                  ctx.rows, sims, kSupersedeThreshold, &changed, idRow, replaceRow);
  if (!changed.empty()) refreshCachedRows(ctx, {changed});
  if (!ctx.stale) adoptIndexChanges(ctx, /*readLog=*/false);
  // Refills only when the update in place could not be made.
  if (ensureLoaded(ctx)) {
    // A new memory changed no other row: its neighbours are those found.
    if (link && result == kLtmCreated && !known) autoLinkAmong(ctx, id, near);
    adoptIndexChanges(ctx, /*readLog=*/false);
  }
  keeper.reset();
  // The change log is read once, after the last of the write's changes.
  if (!ctx.stale) adoptIndexChanges(ctx);
  if (changedId) *changedId = std::move(changed);
  return result;
}

void opWrite(ServeContext& ctx, const json& request, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const std::string text = getString(request, "text", "");
  const double importance = getDouble(request, "importance", 0.5);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reply["error"] = "empty text";
    return;
  }
  if (text.size() > kMaxWriteBytes) {
    reply["error"] = "text too long";
    return;
  }
  // "nan" reads as a number but cannot be ordered or clamped; it gets the
  // default, so no stored importance lies outside [0, 1].
  const float imp = std::isnan(importance) ? 0.5f : std::clamp(static_cast<float>(importance), 0.0f, 1.0f);
  const std::string id = getString(request, "id", "");
  const std::string domain = getString(request, "domain", "global");
  // Names are checked before anything runs: a refused id must not reach a
  // progress line, an event or a supersession of another memory.
  if (!isSafeName(id) || !isSafeName(domain)) {
    reply["result"] = static_cast<int>(kLtmFailed);
    reply["ok"] = true;
    return;
  }
  // Embedded before the lock; the decisions are taken under it, on a cache
  // brought up to date with every other writer's changes.
  std::vector<float> vec = embedMemoryText(ctx.tokenizer, ctx.embedder, text);
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  // Opt-in keys: "replaces" names the memory this text replaces (it is
  // retired as a supersession would, whatever the texts say); "similar":
  // true lists the memories most alike to the text, other than the one
  // written, so the host can decide what the same-fact decision left open.
  const std::string replaces = getString(request, "replaces", "");
  if (!replaces.empty() && findRow(ctx, replaces) < 0) {
    reply["error"] = "not found";
    return;
  }
  const bool withSimilar = getBool(request, "similar", false);
  const std::vector<Related> related = withSimilar ? relatedMemories(ctx, vec) : std::vector<Related>();
  std::string changed;
  // "ttl" is part of the request format but nothing stores a lifetime.
  const int result = writeThroughCache(ctx, id, domain, getString(request, "type", "fact"), imp, text,
                                       std::move(vec), /*link=*/true, &changed, replaces);
  if (withSimilar) {
    reply["similar"] = similarReply(ctx, related, changed.empty() ? id : changed);
    if (result == kLtmSuperseded) reply["superseded"] = changed;
  }
  // A failed write is reported through its result code; a file written
  // without its index row is an error the host must see.
  reply["result"] = result;
  reply["ok"] = result != kLtmIndexFailed;
  if (result == kLtmIndexFailed) reply["error"] = "index write failed";
}

}  // namespace mnemora
