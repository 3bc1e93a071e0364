// Pieces several operations share: the query-vector cache, row and edge
// look-ups, linking a new memory to its neighbours and the index summary.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

std::vector<float> embedWithContext(const ServeContext& ctx, const std::string& text) {
  return embedText(ctx.tokenizer, ctx.embedder, text);
}

std::vector<float> queryVector(ServeContext& ctx, const std::string& text) {
  for (const auto& [cached, vec] : ctx.queryVectors) {
    if (cached == text) return vec;
  }
  std::vector<float> vec = embedWithContext(ctx, text);
  // Emptied whole rather than trimmed: a host repeats the texts of the
  // current conversation, and a fresh start costs one embedding per text.
  if (ctx.queryVectors.size() >= kQueryCacheSize) ctx.queryVectors.clear();
  ctx.queryVectors.emplace_back(text, vec);
  return vec;
}

bool lockForWrite(ServeContext& ctx, FileLock& lock, json& reply) {
  const LockStatus status = lockRoot(ctx.root, lock);
  if (status == LockStatus::kHeld) return true;
  reply["error"] = lockErrorText(status);
  return false;
}

int32_t findRow(const ServeContext& ctx, const std::string& id) {
  if (!ctx.rowIndex.empty()) {
    auto it = ctx.rowIndex.find(id);
    return it == ctx.rowIndex.end() ? -1 : it->second;
  }
  for (size_t i = 0; i < ctx.rows.size(); ++i) {
    if (ctx.rows[i].id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

const ActivationGraph& activationGraph(ServeContext& ctx) {
  if (!ctx.graphFresh) {
    ctx.graph = buildActivationGraph(cachedIds(ctx), ctx.edges);
    ctx.graphFresh = true;
  }
  return ctx.graph;
}

const HybridIndex& hybridIndex(ServeContext& ctx) {
  if (!ctx.hybridFresh || ctx.hybrid.rows != static_cast<int32_t>(ctx.rows.size())) {
    std::vector<int64_t> created(ctx.rows.size());
    for (size_t i = 0; i < ctx.rows.size(); ++i) created[i] = ctx.rows[i].created;
    ctx.hybrid = buildHybridIndex(ctx.texts, created, ctx.vectors, Tokenizer::normalize);
    ctx.hybridFresh = true;
  }
  return ctx.hybrid;
}

std::vector<Neighbour> edgeNeighbours(const std::vector<Edge>& edges, const std::string& id, size_t n) {
  std::vector<Neighbour> out;
  for (const Edge& e : edges) {
    if (e.a == id) out.push_back({e.b, e.w});
    else if (e.b == id) out.push_back({e.a, e.w});
  }
  std::stable_sort(out.begin(), out.end(), [](const Neighbour& x, const Neighbour& y) { return x.w > y.w; });
  if (out.size() > n) out.resize(n);
  return out;
}

std::vector<std::string> cachedIds(const ServeContext& ctx) {
  std::vector<std::string> ids;
  ids.reserve(ctx.rows.size());
  for (const IndexEntry& r : ctx.rows) ids.push_back(r.id);
  return ids;
}

void autoLink(ServeContext& ctx, const std::string& id) {
  const int32_t self = findRow(ctx, id);
  if (self < 0 || ctx.rows[self].vector.empty()) return;
  const std::vector<float>& vec = ctx.rows[self].vector;

  // The matrix compares like similarity(): 0 for empty or mismatched rows,
  // which the threshold then excludes.
  std::vector<float> sims(ctx.vectors.rows());
  ctx.vectors.dotAll(vec, sims.data());
  std::vector<std::pair<int32_t, float>> candidates;
  for (int32_t i = 0; i < static_cast<int32_t>(sims.size()); ++i) {
    if (i == self || ctx.rows[i].vector.empty()) continue;
    if (sims[i] >= kAutoLinkThreshold) candidates.emplace_back(i, sims[i]);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });

  // Similarity links are derived data: a root busy with another writer
  // leaves them to the next link or re-index.
  FileLock lock;
  if (lockRoot(ctx.root, lock) != LockStatus::kHeld) return;
  deleteEdgesOf(ctx.indexPath, id);
  std::erase_if(ctx.edges, [&](const Edge& e) { return e.a == id || e.b == id; });

  const int64_t now = nowSeconds();
  for (size_t c = 0; c < candidates.size() && c < kAutoLinkNeighbours; ++c) {
    const std::string& other = ctx.rows[candidates[c].first].id;
    upsertEdgeMax(ctx.indexPath, id, other, candidates[c].second, now);
    // The index keeps the pair as (smaller id, larger id); the cached copy
    // matches it. Its co-activation time stays 0 until the next reload.
    Edge e;
    e.a = std::min(id, other);
    e.b = std::max(id, other);
    e.w = candidates[c].second;
    ctx.edges.push_back(std::move(e));
  }
  ctx.graphFresh = false;
}

void autoLinkNew(ServeContext& ctx, const std::vector<std::string>& before) {
  std::unordered_set<std::string> known(before.begin(), before.end());
  // autoLink never changes the rows, so the list of new ids stays valid.
  std::vector<std::string> fresh;
  for (const IndexEntry& r : ctx.rows) {
    if (!known.count(r.id)) fresh.push_back(r.id);
  }
  for (const std::string& id : fresh) autoLink(ctx, id);
}

json indexSummary(const ServeContext& ctx, int64_t* singletons) {
  std::map<std::string, int64_t> domains, types;
  struct Group {
    int64_t n = 0;
    int32_t representative = -1;
  };
  std::map<std::string, Group> groups;
  for (size_t i = 0; i < ctx.rows.size(); ++i) {
    const IndexEntry& r = ctx.rows[i];
    ++domains[r.domain];
    ++types[r.type];
    Group& g = groups[r.cluster.empty() ? std::string(kNoCluster) : r.cluster];
    ++g.n;
    if (g.representative < 0 || r.importance > ctx.rows[g.representative].importance) {
      g.representative = static_cast<int32_t>(i);
    }
  }

  std::vector<std::pair<std::string, const Group*>> big;
  int64_t ones = 0;
  for (const auto& [key, g] : groups) {
    if (g.n >= 2) big.emplace_back(key, &g);
    if (g.n == 1) ++ones;
  }
  std::stable_sort(big.begin(), big.end(), [](const auto& x, const auto& y) { return x.second->n > y.second->n; });
  if (big.size() > 20) big.resize(20);

  json categories = json::array();
  for (const auto& [key, g] : big) {
    const int32_t rep = g->representative;
    const std::string& text = rep < static_cast<int32_t>(ctx.texts.size()) ? ctx.texts[rep] : std::string();
    categories.push_back({{"key", key},
                          {"n", g->n},
                          {"title", cutText(trimLeftBlanks(text), 40)},
                          {"domain", ctx.rows[rep].domain}});
  }
  if (singletons) *singletons = ones;
  return json{{"total", ctx.rows.size()}, {"domains", domains}, {"types", types}, {"categories", categories}};
}

}  // namespace mnemora
