// The cached edges: each end held as the position of the row it names (or as
// an id while it names none), kept in step with the rows as they come and go.
#include <algorithm>
#include <map>
#include <utility>

#include "serve/serve.h"

namespace mnemora {

namespace {

int32_t orphanEnd(CachedEdges& edges, const std::string& id) {
  edges.orphanIds.push_back(id);
  return -static_cast<int32_t>(edges.orphanIds.size());
}

const std::string& orphanId(const CachedEdges& edges, int32_t end) {
  return edges.orphanIds[static_cast<size_t>(-(end + 1))];
}

// Ids whose ends came to name a row are left empty in the list; past a
// point the list is written again with the waiting ids alone.
void tidyOrphans(CachedEdges& edges) {
  const size_t waiting = static_cast<size_t>(std::max<int64_t>(edges.unresolved, 0));
  if (edges.orphanIds.size() <= 2 * waiting + 1024) return;
  std::vector<std::string> kept;
  kept.reserve(waiting);
  for (auto* ends : {&edges.endA, &edges.endB}) {
    for (int32_t& end : *ends) {
      if (end >= 0) continue;
      kept.push_back(std::move(edges.orphanIds[static_cast<size_t>(-(end + 1))]));
      end = -static_cast<int32_t>(kept.size());
    }
  }
  edges.orphanIds = std::move(kept);
}

// Removes the edges at `drop` (ascending positions), the others keeping
// their order.
void removeEdgesAt(CachedEdges& edges, const std::vector<size_t>& drop) {
  size_t out = 0, next = 0;
  for (size_t k = 0; k < edges.size(); ++k) {
    if (next < drop.size() && drop[next] == k) {
      ++next;
      edges.unresolved -= (edges.endA[k] < 0) + (edges.endB[k] < 0);
      continue;
    }
    if (out != k) {
      edges.endA[out] = edges.endA[k];
      edges.endB[out] = edges.endB[k];
      edges.w[out] = edges.w[k];
      edges.lastCo[out] = edges.lastCo[k];
    }
    ++out;
  }
  edges.endA.resize(out);
  edges.endB.resize(out);
  edges.w.resize(out);
  edges.lastCo.resize(out);
}

void sortNeighbours(std::vector<Neighbour>& out, size_t n) {
  std::stable_sort(out.begin(), out.end(), [](const Neighbour& x, const Neighbour& y) { return x.w > y.w; });
  if (out.size() > n) out.resize(n);
}

}  // namespace

const std::string& edgeEndId(const ServeContext& ctx, int32_t end) {
  return end >= 0 ? ctx.rows[static_cast<size_t>(end)].id : orphanId(ctx.edges, end);
}

std::vector<Edge> cachedEdgeList(const ServeContext& ctx) {
  std::vector<Edge> list(ctx.edges.size());
  for (size_t k = 0; k < list.size(); ++k) {
    list[k].a = edgeEndId(ctx, ctx.edges.endA[k]);
    list[k].b = edgeEndId(ctx, ctx.edges.endB[k]);
    list[k].w = ctx.edges.w[k];
    list[k].last_co = ctx.edges.lastCo[k];
  }
  return list;
}

void reserveCachedEdges(ServeContext& ctx, size_t count) {
  const size_t room = ctx.edges.size() + count + count / 8;  // room for later links
  ctx.edges.endA.reserve(room);
  ctx.edges.endB.reserve(room);
  ctx.edges.w.reserve(room);
  ctx.edges.lastCo.reserve(room);
}

void addCachedEdge(ServeContext& ctx, const Edge& e) {
  // The graph takes it in on next use.
  CachedEdges& edges = ctx.edges;
  int32_t a = findRow(ctx, e.a), b = findRow(ctx, e.b);
  if (a < 0) a = orphanEnd(edges, e.a);
  if (b < 0) b = orphanEnd(edges, e.b);
  edges.endA.push_back(a);
  edges.endB.push_back(b);
  edges.w.push_back(e.w);
  edges.lastCo.push_back(e.last_co);
  edges.unresolved += (a < 0) + (b < 0);
}


bool edgesLoseRow(ServeContext& ctx, int32_t at) {
  CachedEdges& edges = ctx.edges;
  bool changed = false;
  for (auto* ends : {&edges.endA, &edges.endB}) {
    for (int32_t& end : *ends) {
      if (end < at) continue;
      changed = true;
      if (end > at) {
        --end;
      } else {
        end = orphanEnd(edges, ctx.rows[static_cast<size_t>(at)].id);
        ++edges.unresolved;
      }
    }
  }
  return changed;
}

bool edgesGainRow(ServeContext& ctx, int32_t at) {
  CachedEdges& edges = ctx.edges;
  const bool appended = static_cast<size_t>(at) + 1 == ctx.rows.size();
  if (appended && edges.unresolved == 0) return false;  // no end can change
  const std::string& id = ctx.rows[static_cast<size_t>(at)].id;
  bool changed = false;
  for (auto* ends : {&edges.endA, &edges.endB}) {
    for (int32_t& end : *ends) {
      if (end >= at) {
        ++end;
        changed = true;
      } else if (end < 0 && orphanId(edges, end) == id) {
        std::string().swap(edges.orphanIds[static_cast<size_t>(-(end + 1))]);
        end = at;
        --edges.unresolved;
        changed = true;
      }
    }
  }
  tidyOrphans(edges);
  return changed;
}

std::vector<size_t> cachedEdgesOf(ServeContext& ctx, const std::string& id) {
  std::vector<size_t> found;
  const int32_t row = findRow(ctx, id);
  if (row >= 0) {
    // An edge names the id exactly when one of its ends is the id's row:
    // the row's edge list, brought up to date.
    activationGraph(ctx);
    forEachIncident(ctx.edgeLists, row, [&](int32_t k) { found.push_back(static_cast<size_t>(k)); });
    return found;
  }
  // An id that names no row can only be a waiting end.
  if (ctx.edges.unresolved == 0) return found;
  const CachedEdges& edges = ctx.edges;
  for (size_t k = 0; k < edges.size(); ++k) {
    if ((edges.endA[k] < 0 && orphanId(edges, edges.endA[k]) == id) ||
        (edges.endB[k] < 0 && orphanId(edges, edges.endB[k]) == id)) {
      found.push_back(k);
    }
  }
  return found;
}

void dropCachedEdgesOf(ServeContext& ctx, const std::string& id) {
  const std::vector<size_t> drop = cachedEdgesOf(ctx, id);
  if (drop.empty()) return;  // none of its edges: the graph stands
  removeEdgesAt(ctx.edges, drop);
  tidyOrphans(ctx.edges);
  ctx.graphFresh = false;
}

bool applyEdgeChanges(ServeContext& ctx, const std::vector<EdgeChange>& changes) {
  if (changes.empty()) return true;
  // Edges read part-way are not followed. An end is never empty in edges
  // the service writes; the cache reads a NULL end as empty, so a pair with
  // one could stand for either.
  if (!ctx.edgesComplete) return false;
  for (const EdgeChange& c : changes) {
    if (c.a.empty() || c.b.empty()) return false;
  }
  using Pair = std::pair<std::string, std::string>;
  CachedEdges& edges = ctx.edges;
  // Where each changed pair stands in the cache now (-1: not there). A pair
  // names one row of the index; a second cached edge with it means the
  // cache cannot be followed.
  struct Fate {
    int64_t cached = -1;
    bool present = false;  // after the changes
    bool moved = false;    // inserted again: it stands after every other
    size_t tail = 0;       // its turn among the moved ones
  };
  std::map<Pair, Fate> fates;
  // The rows that start a changed pair: the other edges are passed over
  // without reading their ids.
  std::vector<char> starts(ctx.rows.size(), 0);
  for (const EdgeChange& c : changes) {
    fates.emplace(Pair(c.a, c.b), Fate());
    const int32_t row = findRow(ctx, c.a);
    if (row >= 0) starts[static_cast<size_t>(row)] = 1;
  }
  for (size_t k = 0; k < edges.size(); ++k) {
    if (edges.endA[k] >= 0 && !starts[static_cast<size_t>(edges.endA[k])]) continue;
    auto it = fates.find(Pair(edgeEndId(ctx, edges.endA[k]), edgeEndId(ctx, edges.endB[k])));
    if (it == fates.end()) continue;
    if (it->second.cached >= 0) return false;
    it->second.cached = static_cast<int64_t>(k);
    it->second.present = true;
  }
  // The changes in order: an insert puts the row after every other (rowids
  // only grow), an update leaves it where it is, a delete removes it.
  size_t turn = 0;
  for (const EdgeChange& c : changes) {
    Fate& f = fates[Pair(c.a, c.b)];
    if (c.kind == '+') {
      f.present = f.moved = true;
      f.tail = turn++;
    } else if (!f.present) {
      return false;  // updated or deleted while not there: the cache missed a change
    } else if (c.kind == '-') {
      f.present = f.moved = false;
    }
  }
  // What the index holds now for every pair, read once.
  std::vector<Pair> wanted;
  for (const auto& [pair, f] : fates) wanted.push_back(pair);
  std::vector<Edge> rows;
  if (!loadEdgePairs(ctx.indexPath, wanted, rows)) return false;
  std::map<Pair, const Edge*> held;
  for (const Edge& e : rows) held[Pair(e.a, e.b)] = &e;
  for (const auto& [pair, f] : fates) {
    if (f.present != (held.count(pair) > 0)) return false;
  }

  // Updated in place, or removed from where they stood.
  std::vector<size_t> drop;
  std::vector<std::pair<size_t, const Edge*>> appended;
  for (const auto& [pair, f] : fates) {
    if (f.present && f.moved) appended.emplace_back(f.tail, held[pair]);
    if (f.cached < 0) continue;
    const size_t k = static_cast<size_t>(f.cached);
    if (f.present && !f.moved) {
      edges.w[k] = held[pair]->w;
      edges.lastCo[k] = held[pair]->last_co;
    } else {
      drop.push_back(k);
    }
  }
  std::sort(drop.begin(), drop.end());
  removeEdgesAt(edges, drop);
  std::sort(appended.begin(), appended.end());
  for (const auto& [tail, e] : appended) addCachedEdge(ctx, *e);
  tidyOrphans(edges);
  ctx.graphFresh = false;
  return true;
}

std::vector<Neighbour> edgeNeighbours(const std::vector<Edge>& edges, const std::string& id, size_t n) {
  std::vector<Neighbour> out;
  for (const Edge& e : edges) {
    if (e.a == id) out.push_back({e.b, e.w});
    else if (e.b == id) out.push_back({e.a, e.w});
  }
  sortNeighbours(out, n);
  return out;
}

std::vector<Neighbour> cachedEdgeNeighbours(ServeContext& ctx, const std::string& id, size_t n) {
  // The edges that name the id in list order: the same matches as a scan of
  // the list (an edge of a memory with itself matches on its first end).
  std::vector<Neighbour> out;
  for (size_t k : cachedEdgesOf(ctx, id)) {
    const int32_t a = ctx.edges.endA[k], b = ctx.edges.endB[k];
    const bool first = edgeEndId(ctx, a) == id;
    out.push_back({edgeEndId(ctx, first ? b : a), ctx.edges.w[k]});
  }
  sortNeighbours(out, n);
  return out;
}

}  // namespace mnemora
