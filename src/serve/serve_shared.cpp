// Pieces several operations share: the query-vector cache, row look-ups, the
// walk's graph, linking a new memory to its neighbours and the index summary.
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
  if (!ctx.rowIndex.slots.empty()) return findRowId(ctx.rowIndex, ctx.rows, id);
  for (size_t i = 0; i < ctx.rows.size(); ++i) {
    if (ctx.rows[i].id == id) return static_cast<int32_t>(i);
  }
  return -1;
}

const ActivationGraph& activationGraph(ServeContext& ctx) {
  // The graph and the per-row lists are built from the ends' positions.
  // While rows and edges were only added at the end, they take in the new
  // ones.
  const int32_t nodes = static_cast<int32_t>(ctx.rows.size());
  // (Fewer rows or edges than taken in means a change that did not say so:
  // build afresh rather than trust the graph.)
  if (!ctx.graphFresh || nodes < ctx.graph.nodes || ctx.edges.size() < ctx.graph.edgesSeen) {
    ctx.graphFresh = false;
    // Built again in the room of the last build, unless far fewer edges
    // would leave most of it idle.
    if (ctx.edges.size() * 2 < ctx.graph.edgeA.capacity()) {
      ctx.graph = ActivationGraph();
      ctx.edgeLists = Incidence();
    } else {
      clearActivationGraph(ctx.graph);
      clearIncidence(ctx.edgeLists);
    }
  }
  if (!ctx.graphFresh || ctx.graph.edgesSeen != ctx.edges.size() || ctx.graph.nodes != nodes) {
    const size_t from = ctx.graph.edgesSeen;
    extendActivationGraph(ctx.graph, nodes, ctx.edges.endA, ctx.edges.endB, ctx.edges.w);
    extendIncidence(ctx.edgeLists, ctx.edges.endA, ctx.edges.endB, from);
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

const LiveColumns& liveColumns(ServeContext& ctx) {
  if (!ctx.columnsFresh) {
    LiveColumns c;
    size_t live = 0;
    for (const IndexEntry& r : ctx.rows) live += r.state == "ltm";
    // Sized once, with room for rows added later, as the other lists are.
    c.rows.reserve(live + live / 8);
    c.importance.reserve(live + live / 8);
    c.lastRead.reserve(live + live / 8);
    for (size_t i = 0; i < ctx.rows.size(); ++i) {
      const IndexEntry& r = ctx.rows[i];
      if (r.state != "ltm") continue;
      c.rows.push_back(static_cast<int32_t>(i));
      c.importance.push_back(r.importance);
      c.lastRead.push_back(r.last_read);
    }
    ctx.columns = std::move(c);
    ctx.columnsFresh = true;
  }
  return ctx.columns;
}

std::vector<float> cachedVector(const ServeContext& ctx, int32_t i) {
  // A cache filled without the matrix (a test's refill) keeps the vectors
  // in its rows.
  return i < ctx.vectors.rows() ? ctx.vectors.row(i) : ctx.rows[i].vector;
}

IndexEntry cachedRowWithVector(const ServeContext& ctx, int32_t i) {
  IndexEntry row = ctx.rows[i];
  row.vector = cachedVector(ctx, i);
  return row;
}

std::vector<IndexEntry> cachedRowsWithVectors(const ServeContext& ctx) {
  std::vector<IndexEntry> rows;
  rows.reserve(ctx.rows.size());
  for (size_t i = 0; i < ctx.rows.size(); ++i) rows.push_back(cachedRowWithVector(ctx, static_cast<int32_t>(i)));
  return rows;
}

std::vector<std::string> cachedIds(const ServeContext& ctx) {
  std::vector<std::string> ids;
  ids.reserve(ctx.rows.size());
  for (const IndexEntry& r : ctx.rows) ids.push_back(r.id);
  return ids;
}

namespace {

// Links `id` to the best of `candidates` (row, similarity) in row order.
void linkTo(ServeContext& ctx, const std::string& id, std::vector<std::pair<int32_t, float>> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });

  // Similarity links are derived data: a root busy with another writer
  // leaves them to the next link or re-index.
  FileLock lock;
  if (lockRoot(ctx.root, lock) != LockStatus::kHeld) return;
  const int64_t now = nowSeconds();
  std::vector<std::pair<std::string, double>> links;
  for (size_t c = 0; c < candidates.size() && c < kAutoLinkNeighbours; ++c) {
    links.emplace_back(ctx.rows[candidates[c].first].id, candidates[c].second);
  }
  // Under the lock, a cache that has seen every change to the index holds
  // each edge of the memory: the old ones go by their keys. One
  // transaction.
  checkIndexChanges(ctx);
  applyQueuedChanges(ctx);
  const bool keyed = !ctx.stale && ctx.edgesComplete;
  std::vector<std::pair<std::string, std::string>> current;
  if (keyed) {
    for (size_t k : cachedEdgesOf(ctx, id)) {
      current.emplace_back(edgeEndId(ctx, ctx.edges.endA[k]), edgeEndId(ctx, ctx.edges.endB[k]));
    }
  }
  if (!relinkEdges(ctx.indexPath, id, links, now, keyed ? &current : nullptr)) {
    // Nothing was stored (an index without its edges table keeps the links
    // in the cache alone, as before): the cached edges no longer list the
    // index's, so later links search the table.
    ctx.edgesComplete = false;
  } else if (!ctx.stale) {
    adoptIndexChanges(ctx);  // made under the lock: this service's own change
  }
  dropCachedEdgesOf(ctx, id);
  for (const auto& [other, weight] : links) {
    // The index keeps the pair as (smaller id, larger id) and the weight
    // with six decimals; the cached copy matches it, as a reload gives it.
    Edge e;
    e.a = std::min(id, other);
    e.b = std::max(id, other);
    e.w = static_cast<float>(readReal(formatF(weight)));
    e.last_co = now;
    addCachedEdge(ctx, e);
  }
}

}  // namespace

void autoLink(ServeContext& ctx, const std::string& id) {
  const int32_t self = findRow(ctx, id);
  if (self < 0) return;
  const std::vector<float> vec = cachedVector(ctx, self);
  if (vec.empty()) return;

  // The matrix compares like similarity(): 0 for empty or mismatched rows,
  // which the threshold then excludes.
  std::vector<std::pair<int32_t, float>> candidates;
  for (const auto& [i, sim] : rowsAtLeast(ctx.vectors, vec, kAutoLinkThreshold)) {
    if (i != self && ctx.vectors.rowWidth(i) != 0) candidates.emplace_back(i, sim);
  }
  linkTo(ctx, id, std::move(candidates));
}

void autoLinkAmong(ServeContext& ctx, const std::string& id, const std::vector<std::pair<std::string, float>>& near) {
  const int32_t self = findRow(ctx, id);
  if (self < 0 || cachedVector(ctx, self).empty()) return;
  std::vector<std::pair<int32_t, float>> candidates;
  for (const auto& [other, sim] : near) {
    const int32_t i = findRow(ctx, other);
    if (i >= 0 && i != self && ctx.vectors.rowWidth(i) != 0 && sim >= kAutoLinkThreshold) {
      candidates.emplace_back(i, sim);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  linkTo(ctx, id, std::move(candidates));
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
