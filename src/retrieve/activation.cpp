#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "retrieve/internal.h"

namespace mnemora {

ActivationGraph buildActivationGraph(const std::vector<std::string>& ids, const std::vector<Edge>& edges) {
  std::unordered_map<std::string_view, int32_t> position;
  position.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = static_cast<int32_t>(i);  // a later duplicate wins
  std::vector<int32_t> endA(edges.size(), -1), endB(edges.size(), -1);
  for (size_t k = 0; k < edges.size(); ++k) {
    auto a = position.find(edges[k].a), b = position.find(edges[k].b);
    if (a != position.end()) endA[k] = a->second;
    if (b != position.end()) endB[k] = b->second;
  }
  std::vector<float> weights(edges.size());
  for (size_t k = 0; k < edges.size(); ++k) weights[k] = edges[k].w;
  return buildActivationGraph(static_cast<int32_t>(ids.size()), endA, endB, weights);
}

namespace {

// Below this many recent items (plus a sixteenth of the packed ones) the
// recent ones stay in their sorted list; past it everything is packed.
constexpr size_t kRecentItems = 1024;

// Packs the packed items, the recent ones and those of edges from `from` on
// into one compressed form: per node, its items in that order (ascending, as
// every later item is above every earlier one).
void packIncidence(Incidence& inc, std::span<const int32_t> endA, std::span<const int32_t> endB, size_t from) {
  const int32_t oldNodes = inc.start.empty() ? 0 : static_cast<int32_t>(inc.start.size()) - 1;
  int32_t nodes = oldNodes;
  for (const auto& [v, item] : inc.recent) nodes = std::max(nodes, v + 1);
  for (size_t k = from; k < endA.size(); ++k) nodes = std::max({nodes, endA[k] + 1, endB[k] + 1});
  // A first pack fills the lists' own room (left by clearIncidence).
  std::vector<uint32_t> next;
  std::vector<int32_t> items;
  if (oldNodes == 0) {
    next.swap(inc.start);
    items.swap(inc.list);
  }
  next.assign(static_cast<size_t>(nodes) + 1, 0);
  for (int32_t v = 0; v < oldNodes; ++v) next[v + 1] = inc.start[v + 1] - inc.start[v];
  for (const auto& [v, item] : inc.recent) ++next[v + 1];
  for (size_t k = from; k < endA.size(); ++k) {
    const int32_t a = endA[k], b = endB[k];
    if (a >= 0) ++next[a + 1];
    if (b >= 0 && b != a) ++next[b + 1];
  }
  for (int32_t v = 0; v < nodes; ++v) next[v + 1] += next[v];
  items.assign(next.back(), 0);
  std::vector<uint32_t> fill(next.begin(), next.end() - 1);
  for (int32_t v = 0; v < oldNodes; ++v) {
    for (uint32_t p = inc.start[v]; p < inc.start[v + 1]; ++p) items[fill[v]++] = inc.list[p];
  }
  for (const auto& [v, item] : inc.recent) items[fill[v]++] = item;
  for (size_t k = from; k < endA.size(); ++k) {
    const int32_t a = endA[k], b = endB[k];
    if (a >= 0) items[fill[a]++] = static_cast<int32_t>(k);
    if (b >= 0 && b != a) items[fill[b]++] = static_cast<int32_t>(k);
  }
  inc.start = std::move(next);
  inc.list = std::move(items);
  std::vector<std::pair<int32_t, int32_t>>().swap(inc.recent);
}

}  // namespace

void clearIncidence(Incidence& inc) {
  inc.start.clear();
  inc.list.clear();
  inc.recent.clear();
}

std::vector<int32_t> incidentItems(const Incidence& inc, int32_t v) {
  std::vector<int32_t> items;
  forEachIncident(inc, v, [&](int32_t item) { items.push_back(item); });
  return items;
}

void extendIncidence(Incidence& inc, std::span<const int32_t> endA, std::span<const int32_t> endB, size_t from) {
  size_t adding = 0;
  for (size_t k = from; k < endA.size(); ++k) adding += (endA[k] >= 0) + (endB[k] >= 0 && endB[k] != endA[k]);
  if (inc.recent.size() + adding > kRecentItems + inc.list.size() / 16) {
    packIncidence(inc, endA, endB, from);
    return;
  }
  const size_t mid = inc.recent.size();
  for (size_t k = from; k < endA.size(); ++k) {
    const int32_t a = endA[k], b = endB[k];
    if (a >= 0) inc.recent.emplace_back(a, static_cast<int32_t>(k));
    if (b >= 0 && b != a) inc.recent.emplace_back(b, static_cast<int32_t>(k));
  }
  std::sort(inc.recent.begin() + static_cast<std::ptrdiff_t>(mid), inc.recent.end());
  std::inplace_merge(inc.recent.begin(), inc.recent.begin() + static_cast<std::ptrdiff_t>(mid), inc.recent.end());
}

void clearActivationGraph(ActivationGraph& g) {
  g.nodes = 0;
  g.edgeA.clear();
  g.edgeB.clear();
  g.shareA.clear();
  g.shareB.clear();
  g.flowsA.clear();
  g.flowsB.clear();
  clearIncidence(g.adjacent);
  g.weight.clear();
  g.finite = true;
  g.edgesSeen = 0;
}

ActivationGraph buildActivationGraph(int32_t nodes, std::span<const int32_t> endA, std::span<const int32_t> endB,
                                     std::span<const float> weights) {
  ActivationGraph g;
  extendActivationGraph(g, nodes, endA, endB, weights);
  return g;
}

void extendActivationGraph(ActivationGraph& g, int32_t nodes, std::span<const int32_t> endA,
                           std::span<const int32_t> endB, std::span<const float> weights) {
  // The new known edges take the next numbers, after every edge already in.
  const size_t before = g.edgeA.size();
  if (before == 0) {
    // Room for an eighth more: edges added later would otherwise move
    // every list on the first addition.
    const size_t room = weights.size() + weights.size() / 8;
    for (auto* list : {&g.edgeA, &g.edgeB}) list->reserve(room);
    g.weight.reserve(room);
    g.shareA.reserve(room);
    g.shareB.reserve(room);
    g.flowsA.reserve(room);
    g.flowsB.reserve(room);
  }
  for (size_t k = g.edgesSeen; k < weights.size(); ++k) {
    const int32_t a = endA[k], b = endB[k];
    if (a < 0 || b < 0) continue;
    g.edgeA.push_back(a);
    g.edgeB.push_back(b);
    g.weight.push_back(weights[k]);
  }
  g.edgesSeen = weights.size();
  const size_t m = g.edgeA.size();
  g.nodes = std::max(nodes, g.nodes);

  extendIncidence(g.adjacent, g.edgeA, g.edgeB, before);

  // Only the ends of new edges change degree. A degree is summed in edge
  // order (a loop counts twice), as one pass over all edges would.
  g.shareA.resize(m);
  g.shareB.resize(m);
  g.flowsA.resize(m);
  g.flowsB.resize(m);
  auto setShare = [](double w, double degree, uint8_t& flows, double& share) {
    flows = degree > 1e-9;
    share = flows ? w / degree : 0.0;
  };
  if (before == 0) {
    // Every edge is new: one pass for the degrees, one for the shares.
    std::vector<double> degree(static_cast<size_t>(g.nodes), 0.0);
    for (size_t e = 0; e < m; ++e) {
      degree[g.edgeA[e]] += g.weight[e];
      degree[g.edgeB[e]] += g.weight[e];
    }
    for (size_t e = 0; e < m; ++e) {
      setShare(g.weight[e], degree[g.edgeA[e]], g.flowsA[e], g.shareA[e]);
      setShare(g.weight[e], degree[g.edgeB[e]], g.flowsB[e], g.shareB[e]);
    }
  } else {
    std::vector<int32_t> changed;
    std::vector<uint8_t> marked(static_cast<size_t>(g.nodes), 0);
    for (size_t e = before; e < m; ++e) {
      for (int32_t v : {g.edgeA[e], g.edgeB[e]}) {
        if (!marked[v]) changed.push_back(v);
        marked[v] = 1;
      }
    }
    // While every share was finite, only the shares set again here can
    // have stopped being so.
    bool finite = g.finite;
    for (int32_t v : changed) {
      double degree = 0.0;
      forEachIncident(g.adjacent, v, [&](int32_t e) {
        if (g.edgeA[e] == v) degree += g.weight[e];
        if (g.edgeB[e] == v) degree += g.weight[e];
      });
      forEachIncident(g.adjacent, v, [&](int32_t e) {
        if (g.edgeA[e] == v) setShare(g.weight[e], degree, g.flowsA[e], g.shareA[e]);
        if (g.edgeB[e] == v) setShare(g.weight[e], degree, g.flowsB[e], g.shareB[e]);
        finite = finite && std::isfinite(g.shareA[e]) && std::isfinite(g.shareB[e]);
      });
    }
    if (g.finite) {
      g.finite = finite;
      return;
    }
  }
  g.finite = true;
  for (size_t e = 0; e < m && g.finite; ++e) g.finite = std::isfinite(g.shareA[e]) && std::isfinite(g.shareB[e]);
}

namespace {

// A walk's per-node and per-edge arrays, kept by each thread between walks
// so that a walk touching few nodes of a large graph neither allocates nor
// clears them: between walks every activation is 0, every seed mark and
// edge bit clear and every stamp below `base`.
struct WalkScratch {
  std::vector<double> p, r, next;
  std::vector<uint8_t> isSeed;
  std::vector<uint64_t> edgeBits;  // a step's edges, a bit each
  std::vector<int32_t> nodeStamp;
  int32_t base = 0;
};

WalkScratch& walkScratch(int32_t n, int64_t m, int32_t iterations) {
  thread_local WalkScratch s;
  if (s.p.size() < static_cast<size_t>(n)) {
    s.p.resize(n, 0.0);
    s.r.resize(n, 0.0);
    s.next.resize(n, 0.0);
    s.isSeed.resize(n, 0);
    s.nodeStamp.resize(n, -1);
  }
  const size_t words = static_cast<size_t>((m + 63) / 64);
  if (s.edgeBits.size() < words) s.edgeBits.resize(words, 0);
  if (s.base > std::numeric_limits<int32_t>::max() - iterations - 1) {
    std::fill(s.nodeStamp.begin(), s.nodeStamp.end(), -1);
    s.base = 0;
  }
  return s;
}

}  // namespace

std::vector<ActivationHit> spreadActivation(const ActivationGraph& g, const std::vector<ActivationSeed>& seeds,
                                            float alpha, int32_t iterations, int32_t topN) {
  std::vector<ActivationHit> hits;
  const int32_t n = g.nodes;
  if (n == 0) return hits;
  iterations = std::max(iterations, 0);
  const int64_t m = static_cast<int64_t>(g.edgeA.size());
  WalkScratch& scratch = walkScratch(n, m, iterations);
  std::vector<double>& p = scratch.p;
  std::vector<uint8_t>& isSeed = scratch.isSeed;

  std::vector<int32_t> seeded;
  for (const ActivationSeed& s : seeds) {
    if (s.index < 0 || s.index >= n) continue;
    if (!isSeed[s.index]) seeded.push_back(s.index);
    isSeed[s.index] = 1;
    p[s.index] += s.weight;
  }
  std::sort(seeded.begin(), seeded.end());
  double sum = 0.0;  // zeros elsewhere add nothing, so summing the seeds in order is the full sum
  for (int32_t i : seeded) sum += p[i];
  if (sum > 0) {
    for (int32_t i : seeded) p[i] /= sum;
  }

  const double a = static_cast<double>(alpha);
  const double restart = 1 - a;
  std::vector<double>& r = scratch.r;
  std::vector<double>& next = scratch.next;
  for (int32_t i : seeded) r[i] = p[i];

  // While few nodes carry activation, a step only visits the edges touching
  // them, in edge-list order; the skipped edges would add exact zeros. Once
  // that stops paying off (or a share is not finite, where 0 * inf matters)
  // every step is a plain pass over all edges.
  bool sparse = g.finite;
  std::vector<int32_t> active;  // nodes whose activation may be non-zero
  for (int32_t i : seeded) {
    if (r[i] != 0) active.push_back(i);
  }
  std::vector<int32_t> stepEdges, touched;
  std::vector<uint64_t>& edgeBits = scratch.edgeBits;
  const size_t edgeWords = static_cast<size_t>((m + 63) / 64);
  std::vector<int32_t>& nodeStamp = scratch.nodeStamp;
  for (int32_t step = 0; step < iterations; ++step) {
    const int32_t stamp = scratch.base + step;
    if (sparse) {
      // The edges of the active nodes, each once, marked in the edge bits
      // and read back in edge-list order.
      int64_t marked = 0;
      for (int32_t v : active) {
        forEachIncident(g.adjacent, v, [&](int32_t e) {
          uint64_t& word = edgeBits[static_cast<size_t>(e) >> 6];
          const uint64_t bit = uint64_t{1} << (e & 63);
          marked += (word & bit) == 0;
          word |= bit;
        });
      }
      stepEdges.clear();
      if (marked * 4 > m) sparse = false;
      for (size_t w = 0; w < edgeWords; ++w) {
        for (uint64_t word = edgeBits[w]; word != 0; word &= word - 1) {
          if (sparse) stepEdges.push_back(static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
        }
        edgeBits[w] = 0;
      }
    }
    if (sparse) {
      touched.clear();
      auto touch = [&](int32_t v) {
        if (nodeStamp[v] != stamp) {
          nodeStamp[v] = stamp;
          touched.push_back(v);
        }
      };
      for (int32_t i : seeded) {
        next[i] = restart * p[i];
        touch(i);
      }
      for (int32_t e : stepEdges) {
        const int32_t x = g.edgeA[e], y = g.edgeB[e];
        if (g.flowsA[e]) next[y] += g.shareA[e] * a * r[x];
        if (g.flowsB[e]) next[x] += g.shareB[e] * a * r[y];
        touch(x);
        touch(y);
      }
      for (int32_t v : active) r[v] = 0.0;
      active.clear();
      for (int32_t v : touched) {
        r[v] = next[v];
        next[v] = 0.0;
        if (r[v] != 0) {
          active.push_back(v);
        } else {
          r[v] = 0.0;  // not -0: outside `active` every activation is +0
        }
      }
    } else {
      for (int32_t i = 0; i < n; ++i) next[i] = restart * p[i];
      for (int64_t e = 0; e < m; ++e) {
        const int32_t x = g.edgeA[e], y = g.edgeB[e];
        if (g.flowsA[e]) next[y] += g.shareA[e] * a * r[x];
        if (g.flowsB[e]) next[x] += g.shareB[e] * a * r[y];
      }
      r.swap(next);
    }
  }
  scratch.base += iterations + 1;

  const double floor = static_cast<double>(1e-6f);
  auto consider = [&](int32_t i) {
    if (!isSeed[i] && r[i] > floor) hits.push_back({i, static_cast<float>(r[i])});
  };
  if (sparse) {
    std::sort(active.begin(), active.end());
    for (int32_t i : active) consider(i);
    for (int32_t i : active) r[i] = 0.0;
  } else {
    for (int32_t i = 0; i < n; ++i) consider(i);
    std::fill(r.begin(), r.begin() + n, 0.0);
    std::fill(next.begin(), next.begin() + n, 0.0);
  }
  for (int32_t i : seeded) {
    p[i] = 0.0;
    isSeed[i] = 0;
  }
  std::sort(hits.begin(), hits.end(), [](const ActivationHit& x, const ActivationHit& y) {
    return ranksBefore(x.activation, x.index, y.activation, y.index);
  });
  if (static_cast<int32_t>(hits.size()) > std::max(topN, 0)) hits.resize(std::max(topN, 0));
  return hits;
}

std::vector<ActivationHit> spreadActivation(const std::vector<std::string>& ids, const std::vector<Edge>& edges,
                                            const std::vector<ActivationSeed>& seeds, float alpha, int32_t iterations,
                                            int32_t topN) {
  return spreadActivation(buildActivationGraph(ids, edges), seeds, alpha, iterations, topN);
}

std::vector<ActivationSeed> denseSeeds(const std::vector<DenseHit>& ranking, int32_t count) {
  std::vector<ActivationSeed> seeds;
  // Weights are relative to the best score; with a best score of 0 or below
  // (or NaN) there is nothing sound to divide by, so no seeds and no walk.
  if (ranking.empty() || !(ranking[0].score > 0)) return seeds;
  const double best = ranking[0].score;
  for (size_t i = 0; i < ranking.size() && static_cast<int32_t>(i) < count; ++i) {
    seeds.push_back({ranking[i].index, static_cast<float>(ranking[i].score / best)});
  }
  return seeds;
}

}  // namespace mnemora
