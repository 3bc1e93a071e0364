#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

double rrfTerm(int32_t k, int64_t rank) { return 1.0 / (static_cast<double>(k) + static_cast<double>(rank)); }

// 1-based position of element x in the ranking of `scores` (score
// descending, position ascending): one plain pass the compiler vectorises.
int64_t rankOf(std::span<const double> scores, int32_t x) {
  const double sx = scores[x];
  int64_t before = 0;
  if (std::isnan(sx)) {
    for (size_t y = 0; y < scores.size(); ++y) before += !std::isnan(scores[y]) || static_cast<int32_t>(y) < x;
    return before + 1;
  }
  for (int32_t y = 0; y < x; ++y) before += scores[y] >= sx;
  for (size_t y = static_cast<size_t>(x) + 1; y < scores.size(); ++y) before += scores[y] > sx;
  return before + 1;
}

std::vector<int32_t> fullOrder(std::span<const double> scores) {
  std::vector<int32_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](int32_t x, int32_t y) { return ranksBefore(scores[x], x, scores[y], y); });
  return order;
}

}  // namespace

std::vector<int32_t> fuseRrf(const std::vector<int32_t>& a, const std::vector<int32_t>& b, int32_t count, int32_t k) {
  struct Fused {
    int32_t index;
    double score;
    size_t firstSeen;
  };
  std::vector<Fused> fused;
  std::unordered_map<int32_t, size_t> slot;
  for (const std::vector<int32_t>* list : {&a, &b}) {
    for (size_t r = 0; r < list->size(); ++r) {
      auto [it, fresh] = slot.try_emplace((*list)[r], fused.size());
      if (fresh) fused.push_back({(*list)[r], 0.0, fused.size()});
      fused[it->second].score += rrfTerm(k, static_cast<int64_t>(r) + 1);
    }
  }
  std::sort(fused.begin(), fused.end(), [](const Fused& x, const Fused& y) {
    return ranksBefore(x.score, static_cast<int32_t>(x.firstSeen), y.score, static_cast<int32_t>(y.firstSeen));
  });
  std::vector<int32_t> out;
  const size_t take = std::min(fused.size(), static_cast<size_t>(std::max(count, 0)));
  for (size_t i = 0; i < take; ++i) out.push_back(fused[i].index);
  return out;
}

std::vector<int32_t> fuseDenseLexical(std::span<const double> denseScores, const std::vector<LexicalHit>& lexicalHits,
                                      int32_t count, int32_t k) {
  if (count <= 0 || denseScores.empty()) return {};
  // Lexical hits in document order: positions then break ties like indices.
  std::vector<LexicalHit> hits = lexicalHits;
  for (const LexicalHit& h : hits) {
    if (h.index < 0 || static_cast<size_t>(h.index) >= denseScores.size()) {
      // Not a row of the dense list: only the plain fusion knows what to do.
      std::vector<LexicalHit> sorted = lexicalHits;
      std::sort(sorted.begin(), sorted.end(), [](const LexicalHit& x, const LexicalHit& y) {
        return ranksBefore(x.score, x.index, y.score, y.index);
      });
      std::vector<int32_t> b;
      for (const LexicalHit& s : sorted) b.push_back(s.index);
      return fuseRrf(fullOrder(denseScores), b, count, k);
    }
  }
  if (!std::is_sorted(hits.begin(), hits.end(),
                      [](const LexicalHit& x, const LexicalHit& y) { return x.index < y.index; })) {
    std::sort(hits.begin(), hits.end(), [](const LexicalHit& x, const LexicalHit& y) { return x.index < y.index; });
  }
  std::vector<double> hitScores(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) hitScores[i] = hits[i].score;
  auto hitPosition = [&](int32_t index) -> int64_t {
    auto it = std::lower_bound(hits.begin(), hits.end(), index,
                               [](const LexicalHit& h, int32_t v) { return h.index < v; });
    return it != hits.end() && it->index == index ? it - hits.begin() : -1;
  };
  auto fallback = [&] {
    std::vector<int32_t> b;
    for (int32_t p : fullOrder(hitScores)) b.push_back(hits[p].index);
    return fuseRrf(fullOrder(denseScores), b, count, k);
  };

  // Exact heads of both rankings; everything below a head is bounded by the
  // term of the first position after it.
  const int64_t n = static_cast<int64_t>(denseScores.size()), m = static_cast<int64_t>(hits.size());
  const int32_t cap = std::max<int32_t>(1024, 4 * std::min(count, std::numeric_limits<int32_t>::max() / 8));
  const int32_t headA = static_cast<int32_t>(std::min<int64_t>(n, cap));
  const int32_t headB = static_cast<int32_t>(std::min<int64_t>(m, cap));
  std::vector<DenseHit> topA = topDense(denseScores, headA);
  std::vector<DenseHit> topB = topDense(hitScores, headB);

  struct Candidate {
    int32_t index;
    int64_t rankA = 0;  // 0: below the dense head
    int64_t rankB = 0;  // 0: below the lexical head or not a hit
    int64_t hitPos = -1;
    double lower = 0, upper = 0, fused = 0;
  };
  std::vector<Candidate> cands;
  std::unordered_map<int32_t, size_t> slot;
  auto candidate = [&](int32_t index) -> Candidate& {
    auto [it, fresh] = slot.try_emplace(index, cands.size());
    if (fresh) cands.push_back({index});
    return cands[it->second];
  };
  for (size_t r = 0; r < topA.size(); ++r) candidate(topA[r].index).rankA = static_cast<int64_t>(r) + 1;
  for (size_t r = 0; r < topB.size(); ++r) {
    Candidate& c = candidate(hits[topB[r].index].index);
    c.rankB = static_cast<int64_t>(r) + 1;
    c.hitPos = topB[r].index;
  }
  const double belowA = rrfTerm(k, headA + 1), belowB = rrfTerm(k, headB + 1);
  for (Candidate& c : cands) {
    if (c.rankB == 0) c.hitPos = hitPosition(c.index);
    const double a = c.rankA ? rrfTerm(k, c.rankA) : 0.0;
    const double b = c.rankB ? rrfTerm(k, c.rankB) : 0.0;
    c.lower = a + b;
    c.upper = (c.rankA ? a : belowA) + (c.rankB ? b : c.hitPos >= 0 ? belowB : 0.0);
  }

  // The count-th best lower bound: anything whose upper bound stays below it
  // cannot reach the result.
  double threshold = -std::numeric_limits<double>::infinity();
  if (static_cast<int64_t>(cands.size()) >= count) {
    std::vector<double> lows;
    for (const Candidate& c : cands) lows.push_back(c.lower);
    std::nth_element(lows.begin(), lows.begin() + (count - 1), lows.end(), std::greater<double>());
    threshold = lows[count - 1];
  }
  const double outside = belowA + (m > headB ? belowB : 0.0);
  if (static_cast<int64_t>(cands.size()) < n && outside >= threshold) return fallback();

  std::vector<Candidate> kept;
  for (const Candidate& c : cands) {
    if (c.upper >= threshold) kept.push_back(c);
  }
  int64_t missing = 0;
  for (const Candidate& c : kept) missing += (c.rankA == 0) + (c.rankB == 0 && c.hitPos >= 0);
  if (missing > 64) return fallback();
  for (Candidate& c : kept) {
    if (c.rankA == 0) c.rankA = rankOf(denseScores, c.index);
    if (c.rankB == 0 && c.hitPos >= 0) c.rankB = rankOf(hitScores, static_cast<int32_t>(c.hitPos));
    c.fused = rrfTerm(k, c.rankA);
    if (c.rankB) c.fused += rrfTerm(k, c.rankB);
  }
  // Every index is in the dense list, so its first appearance is its dense
  // position.
  std::sort(kept.begin(), kept.end(), [](const Candidate& x, const Candidate& y) {
    if (x.fused != y.fused) return x.fused > y.fused;
    return x.rankA < y.rankA;
  });
  std::vector<int32_t> out;
  for (size_t i = 0; i < kept.size() && static_cast<int32_t>(i) < count; ++i) out.push_back(kept[i].index);
  return out;
}

std::vector<int32_t> selectMmr(std::span<const float> query, const VectorMatrix& vectors,
                               const std::vector<int32_t>& candidates, int32_t count, double lambda) {
  std::vector<int32_t> result;
  std::vector<int32_t> pool = candidates;
  std::vector<double> relevance(pool.size()), redundancy(pool.size(), 0.0);
  for (size_t i = 0; i < pool.size(); ++i) relevance[i] = vectors.dot(query, pool[i]);
  while (static_cast<int32_t>(result.size()) < count && !pool.empty()) {
    int64_t best = -1;
    double bestValue = -1e9;
    for (size_t i = 0; i < pool.size(); ++i) {
      const double value = lambda * relevance[i] - (1 - lambda) * redundancy[i];
      if (value > bestValue) {
        bestValue = value;
        best = static_cast<int64_t>(i);
      }
    }
    if (best < 0) break;
    const int32_t chosen = pool[best];
    result.push_back(chosen);
    // Drop every copy of the chosen index; the rest keep their order and
    // their redundancy grows by their similarity to the new pick.
    size_t out = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i] == chosen) continue;
      pool[out] = pool[i];
      relevance[out] = relevance[i];
      redundancy[out] = std::max(redundancy[i], static_cast<double>(vectors.dotRows(pool[i], chosen)));
      ++out;
    }
    pool.resize(out);
    relevance.resize(out);
    redundancy.resize(out);
  }
  return result;
}

}  // namespace mnemora
