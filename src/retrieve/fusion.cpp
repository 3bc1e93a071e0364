#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

// Heads of both rankings that fusion sorts exactly.
constexpr int32_t kFusionHead = 256;
// Buckets of score orders for placing the lexical hits among the tracked ones.
constexpr size_t kOrderBuckets = 4096;
// From this many lexical hits the passes over them take both cores.
constexpr size_t kParallelHits = 4096;

double rrfTerm(int32_t k, int64_t rank) { return 1.0 / (static_cast<double>(k) + static_cast<double>(rank)); }

// 1-based positions of elements xs in the ranking of `scores` (score
// descending, position ascending), all counted in one blocked pass: each
// block of scores stays in cache while every target runs over it.
std::vector<int64_t> ranksOf(std::span<const double> scores, const std::vector<int32_t>& xs) {
  std::vector<int64_t> before(xs.size(), 0);
  const int64_t n = static_cast<int64_t>(scores.size());
  const double* a = scores.data();
  constexpr int64_t kBlock = 2048;
  for (int64_t first = 0; first < n; first += kBlock) {
    const int64_t last = std::min(n, first + kBlock);
    for (size_t j = 0; j < xs.size(); ++j) {
      const double s = scores[xs[j]];
      if (std::isnan(s)) continue;
      // Rows before x beat it with an equal score, rows after x need a
      // greater one; x itself is left out.
      const int64_t x = xs[j], split = std::clamp(x, first, last);
      int64_t greater = 0, atLeast = 0;
      countBeyond(a, first, split, &s, &s, 1, &greater, &before[j]);
      greater = atLeast = 0;
      countBeyond(a, std::max(split, x + 1), last, &s, &s, 1, &before[j], &atLeast);
    }
  }
  for (size_t j = 0; j < xs.size(); ++j) {
    if (!std::isnan(scores[xs[j]])) continue;
    // NaN goes after every number and after earlier NaNs.
    for (int64_t y = 0; y < n; ++y) before[j] += !std::isnan(a[y]) || y < xs[j];
  }
  for (int64_t& b : before) ++b;
  return before;
}

// A score's place in the ranking as one number, smaller first: the order of
// ranksBefore (score descending, NaN last); equal numbers are equal scores,
// which the index orders.
uint64_t scoreOrder(double score) {
  if (std::isnan(score)) return ~uint64_t{0};
  const uint64_t bits = std::bit_cast<uint64_t>(score == 0.0 ? 0.0 : score);  // -0 ties with +0
  const uint64_t ascending = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}

std::vector<int32_t> fullOrder(std::span<const double> scores) {
  std::vector<int32_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](int32_t x, int32_t y) { return ranksBefore(scores[x], x, scores[y], y); });
  return order;
}

}  // namespace

namespace {

// An entry of the second ranking with its 1-based position.
struct RankedItem {
  int64_t rank;
  int32_t index;
};

// fuseRrf with the second ranking given as (position, item) pairs in
// position order. When `a` fills the head (see below), the pairs past the
// head need only include the items of `a`; the others cannot score.
std::vector<int32_t> fuseRanked(const std::vector<int32_t>& a, const std::vector<RankedItem>& b, int32_t count,
                                int32_t k) {
  struct Fused {
    int32_t index;
    double score;
    size_t firstSeen;
  };
  std::vector<Fused> fused;
  // Item -> its place in `fused`: open addressing over a table at most half
  // full (the lists are short; a node per item would cost more than the
  // fusion).
  size_t slots = 16;
  while (slots < 2 * (a.size() + b.size())) slots *= 2;
  std::vector<int64_t> slot(slots, -1);
  auto place = [&](int32_t item, bool add) -> int64_t {
    size_t at = (static_cast<uint32_t>(item) * 0x9E3779B1u) & (slots - 1);
    for (;; at = (at + 1) & (slots - 1)) {
      if (slot[at] < 0) {
        if (!add) return -1;
        slot[at] = static_cast<int64_t>(fused.size());
        fused.push_back({item, 0.0, fused.size()});
        return slot[at];
      }
      if (fused[static_cast<size_t>(slot[at])].index == item) return slot[at];
    }
  };
  // When a's first `count` entries are `count` different items, an item only
  // in `b` at position count or deeper scores below each of them and cannot
  // be taken; skipping it changes nothing (it would also have been numbered
  // after every item kept) and spares the long tail of a lexical list.
  const size_t head = static_cast<size_t>(std::max(count, 0));
  bool aFills = head == 0;
  for (size_t r = 0; r < a.size(); ++r) {
    fused[static_cast<size_t>(place(a[r], true))].score += rrfTerm(k, static_cast<int64_t>(r) + 1);
    if (r + 1 == head) aFills = fused.size() == head;
  }
  for (const RankedItem& item : b) {
    const bool mayAdd = !(aFills && item.rank > static_cast<int64_t>(head));
    const int64_t at = place(item.index, mayAdd);
    if (at >= 0) fused[static_cast<size_t>(at)].score += rrfTerm(k, item.rank);
  }
  std::sort(fused.begin(), fused.end(), [](const Fused& x, const Fused& y) {
    return ranksBefore(x.score, static_cast<int32_t>(x.firstSeen), y.score, static_cast<int32_t>(y.firstSeen));
  });
  std::vector<int32_t> out;
  const size_t take = std::min(fused.size(), static_cast<size_t>(std::max(count, 0)));
  for (size_t i = 0; i < take; ++i) out.push_back(fused[i].index);
  return out;
}

// True when a's first `count` entries are `count` different items.
bool fillsHead(const std::vector<int32_t>& a, int32_t count) {
  if (count <= 0) return true;
  if (a.size() < static_cast<size_t>(count)) return false;
  std::vector<int32_t> head(a.begin(), a.begin() + count);
  std::sort(head.begin(), head.end());
  return std::adjacent_find(head.begin(), head.end()) == head.end();
}

}  // namespace

std::vector<int32_t> fuseRrf(const std::vector<int32_t>& a, const std::vector<int32_t>& b, int32_t count, int32_t k) {
  std::vector<RankedItem> ranked(b.size());
  for (size_t r = 0; r < b.size(); ++r) ranked[r] = {static_cast<int64_t>(r) + 1, b[r]};
  return fuseRanked(a, ranked, count, k);
}

std::vector<int32_t> fuseRrfHits(const std::vector<int32_t>& a, std::vector<LexicalHit> hits, int32_t count,
                                 int32_t k) {
  auto before = [](const LexicalHit& x, const LexicalHit& y) { return ranksBefore(x.score, x.index, y.score, y.index); };
  const size_t head = static_cast<size_t>(std::max(count, 0));
  std::vector<RankedItem> ranked;
  if (!fillsHead(a, count) || hits.size() <= head) {
    // Every hit may be taken: the whole ranking.
    std::sort(hits.begin(), hits.end(), before);
    ranked.reserve(hits.size());
    for (size_t r = 0; r < hits.size(); ++r) ranked.push_back({static_cast<int64_t>(r) + 1, hits[r].index});
    return fuseRanked(a, ranked, count, k);
  }

  // The items of `a` that are hits, by their hit, in ranking order.
  // A mark per item over the range of `a` (row numbers: a short range);
  // a sorted copy when the range is far wider than the lists.
  const auto [low, high] = std::minmax_element(a.begin(), a.end());
  const int32_t lowest = a.empty() ? 0 : *low, highest = a.empty() ? -1 : *high;
  const int64_t range = static_cast<int64_t>(highest) - lowest + 1;
  const bool marks = range <= 4 * static_cast<int64_t>(a.size() + hits.size()) + 1024;
  std::vector<uint8_t> wanted(marks && range > 0 ? static_cast<size_t>(range) : 0, 0);
  std::vector<int32_t> sortedA;
  if (marks) {
    for (int32_t x : a) wanted[static_cast<size_t>(static_cast<int64_t>(x) - lowest)] = 1;
  } else {
    sortedA.assign(a.begin(), a.end());
    std::sort(sortedA.begin(), sortedA.end());
  }
  auto isWanted = [&](int32_t x) {
    if (!marks) return std::binary_search(sortedA.begin(), sortedA.end(), x);
    return x >= lowest && x <= highest && wanted[static_cast<size_t>(static_cast<int64_t>(x) - lowest)];
  };
  // The passes over the hits are split between two parts (both cores for
  // many hits), each with its own findings, joined after.
  const size_t parts = hits.size() >= kParallelHits && hardwareThreads() > 1 ? 2 : 1;
  auto partRange = [&](int part) {
    const size_t cut = hits.size() / parts;
    return std::pair<size_t, size_t>(part == 0 ? 0 : cut, part + 1 == static_cast<int>(parts) ? hits.size() : cut);
  };
  // First pass: the tracked hits, the range of score orders, and the head
  // (the best hits so far in a heap with the last of them on top; most hits
  // fail to enter on one comparison).
  struct FirstPass {
    std::vector<LexicalHit> tracked, best;
    uint64_t bestOrder = ~uint64_t{0}, worstOrder = 0;
  };
  FirstPass first[2];
  runParts(static_cast<int>(parts), [&](int part) {
    // Kept in locals while the pass runs: the parts' records share a cache
    // line.
    FirstPass f;
    const auto [from, to] = partRange(part);
    const size_t fill = std::min(to, from + head);
    f.best.assign(hits.begin() + static_cast<std::ptrdiff_t>(from), hits.begin() + static_cast<std::ptrdiff_t>(fill));
    std::make_heap(f.best.begin(), f.best.end(), before);
    uint64_t bestOrder = ~uint64_t{0}, worstOrder = 0;
    for (size_t h = from; h < to; ++h) {
      const LexicalHit& hit = hits[h];
      if (isWanted(hit.index)) f.tracked.push_back(hit);
      const uint64_t order = scoreOrder(hit.score);
      bestOrder = std::min(bestOrder, order);
      worstOrder = std::max(worstOrder, order);
      if (h < fill || head == 0 || !before(hit, f.best.front())) continue;
      std::pop_heap(f.best.begin(), f.best.end(), before);
      f.best.back() = hit;
      std::push_heap(f.best.begin(), f.best.end(), before);
    }
    f.bestOrder = bestOrder;
    f.worstOrder = worstOrder;
    first[part] = std::move(f);
  });
  std::vector<LexicalHit> tracked = std::move(first[0].tracked), best = std::move(first[0].best);
  tracked.insert(tracked.end(), first[1].tracked.begin(), first[1].tracked.end());
  best.insert(best.end(), first[1].best.begin(), first[1].best.end());
  const uint64_t bestOrder = std::min(first[0].bestOrder, first[1].bestOrder);
  const uint64_t worstOrder = std::max(first[0].worstOrder, first[1].worstOrder);
  std::sort(tracked.begin(), tracked.end(), before);
  // Each tracked hit's position: one more than the hits ranked before it,
  // counted in one pass (a hit ranked before tracked[j] is before every
  // later tracked hit too). A hit's bucket is its score order's distance
  // from the best one, cut into kOrderBuckets: a hit in a lower bucket ranks
  // before every hit of a higher one. So a hit in a bucket without tracked
  // hits is before just the tracked hits of the higher buckets and is only
  // counted there; one in a bucket with tracked hits is placed among them by
  // a search of their score orders, padded to a power of two so that it
  // takes no data-dependent branch (the few with the same score as the hit
  // go by index).
  int shift = 0;
  while (((worstOrder - bestOrder) >> shift) >= kOrderBuckets) ++shift;
  auto bucketOf = [&](uint64_t order) { return static_cast<size_t>((order - bestOrder) >> shift); };
  size_t width = 1;
  while (width < tracked.size()) width *= 2;
  std::vector<uint64_t> orders(width, ~uint64_t{0});
  std::vector<uint8_t> holdsTracked(kOrderBuckets, 0);
  for (size_t j = 0; j < tracked.size(); ++j) {
    orders[j] = scoreOrder(tracked[j].score);
    holdsTracked[bucketOf(orders[j])] = 1;
  }
  // Second pass, per part: hits placed among the tracked ones, and the hits
  // of the buckets without tracked hits.
  std::vector<int64_t> startsBefore[2], counted[2];
  runParts(static_cast<int>(parts), [&](int part) {
    std::vector<int64_t>& starts = startsBefore[part];
    std::vector<int64_t>& inBucket = counted[part];
    starts.assign(tracked.size() + 1, 0);
    inBucket.assign(kOrderBuckets, 0);
    const auto [from, to] = partRange(part);
    for (size_t at = from; at < to; ++at) {
      const LexicalHit& h = hits[at];
      const uint64_t order = scoreOrder(h.score);
      const size_t bucket = bucketOf(order);
      if (!holdsTracked[bucket]) {
        ++inBucket[bucket];
        continue;
      }
      // Tracked hits with a better score, then those with the same one not
      // ranked after h (itself included).
      const uint64_t* base = orders.data();
      for (size_t len = width; len > 1;) {
        const size_t half = len / 2;
        base = base[half] < order ? base + half : base;
        len -= half;
      }
      size_t notAfter = static_cast<size_t>(base - orders.data()) + (*base < order ? 1 : 0);
      while (notAfter < tracked.size() && orders[notAfter] == order && tracked[notAfter].index <= h.index) {
        ++notAfter;
      }
      ++starts[std::min(notAfter, tracked.size())];
    }
  });
  std::vector<int64_t>& starts = startsBefore[0];
  for (size_t part = 1; part < parts; ++part) {
    for (size_t j = 0; j < starts.size(); ++j) starts[j] += startsBefore[part][j];
    for (size_t b = 0; b < kOrderBuckets; ++b) counted[0][b] += counted[part][b];
  }
  // A counted bucket's hits come after the tracked hits of lower buckets.
  size_t trackedBelow = 0;
  for (size_t bucket = 0; bucket < kOrderBuckets; ++bucket) {
    while (trackedBelow < tracked.size() && bucketOf(orders[trackedBelow]) < bucket) ++trackedBelow;
    starts[trackedBelow] += counted[0][bucket];
  }

  // The head, then the tracked hits below it: each part's head holds its
  // best hits, so the best of both heads are the best of all.
  std::sort(best.begin(), best.end(), before);
  best.resize(std::min(best.size(), head));
  for (size_t r = 0; r < head; ++r) ranked.push_back({static_cast<int64_t>(r) + 1, best[r].index});
  int64_t ahead = 0;
  for (size_t j = 0; j < tracked.size(); ++j) {
    // The hits before tracked[j] are those first before tracked[i], i <= j
    // (the earlier tracked hits among them).
    ahead += starts[j];
    const int64_t position = ahead + 1;
    if (position > static_cast<int64_t>(head)) ranked.push_back({position, tracked[j].index});
  }
  return fuseRanked(a, ranked, count, k);
}

std::vector<int32_t> fuseDenseLexical(DenseRanking& dense, const std::vector<LexicalHit>& lexicalHits, int32_t count,
                                      int32_t k) {
  const int64_t n = dense.size(), m = static_cast<int64_t>(lexicalHits.size());
  if (count <= 0 || n == 0) return {};

  // Hits in document order, so that positions among them break ties like
  // document numbers; a search hands them over in that order already.
  auto byDoc = [](const LexicalHit& x, const LexicalHit& y) { return x.index < y.index; };
  std::vector<LexicalHit> sortedCopy;
  const std::vector<LexicalHit>* hitsInOrder = &lexicalHits;
  bool valid = true;
  for (int64_t p = 0; p < m && valid; ++p) {
    const int32_t doc = lexicalHits[p].index;
    valid = doc >= 0 && doc < n;
    if (p > 0 && lexicalHits[p - 1].index >= doc && hitsInOrder == &lexicalHits) {
      sortedCopy = lexicalHits;
      std::sort(sortedCopy.begin(), sortedCopy.end(), byDoc);
      hitsInOrder = &sortedCopy;
    }
  }
  for (size_t p = 1; p < sortedCopy.size() && valid; ++p) valid = sortedCopy[p - 1].index != sortedCopy[p].index;
  if (!valid) {
    // A hit that is not a row of the dense list, or a row listed twice: only
    // the plain fusion knows what to do with it.
    std::vector<LexicalHit> sorted = lexicalHits;
    std::stable_sort(sorted.begin(), sorted.end(), [](const LexicalHit& x, const LexicalHit& y) {
      return ranksBefore(x.score, x.index, y.score, y.index);
    });
    std::vector<int32_t> b;
    for (const LexicalHit& h : sorted) b.push_back(h.index);
    return fuseRrf(fullOrder(dense.allScores()), b, count, k);
  }
  const std::vector<LexicalHit>& hits = *hitsInOrder;
  std::vector<double> hitScores(m);
  for (int64_t p = 0; p < m; ++p) hitScores[p] = hits[p].score;
  auto hitPosition = [&](int32_t doc) -> int32_t {
    auto it = std::lower_bound(hits.begin(), hits.end(), LexicalHit{doc, 0.0}, byDoc);
    return it != hits.end() && it->index == doc ? static_cast<int32_t>(it - hits.begin()) : -1;
  };
  auto fallback = [&] {
    std::vector<int32_t> b;
    for (int32_t p : fullOrder(hitScores)) b.push_back(hits[p].index);
    return fuseRrf(fullOrder(dense.allScores()), b, count, k);
  };

  // Exact heads of both rankings; a row below a head is bounded by the term
  // of the first position after it.
  const int32_t cap = std::max<int32_t>(kFusionHead, 4 * std::min(count, std::numeric_limits<int32_t>::max() / 8));
  const int32_t headA = static_cast<int32_t>(std::min<int64_t>(n, cap));
  const int32_t headB = static_cast<int32_t>(std::min<int64_t>(m, cap));
  const std::vector<DenseHit> topA = dense.top(headA);
  const std::vector<DenseHit> topB = topDense(hitScores, headB);

  struct Candidate {
    int32_t index;
    int32_t hitPos;     // -1: not a lexical hit
    int64_t lowA = 0;   // dense position within [lowA, highA]
    int64_t highA = 0;
    int64_t rankB = 0;  // lexical position, 0 while unknown
    double lower = 0, upper = 0;
  };
  std::vector<Candidate> cands;
  cands.reserve(topA.size() + topB.size());
  std::unordered_map<int32_t, size_t> slot;
  slot.reserve(2 * (topA.size() + topB.size()));
  for (size_t r = 0; r < topA.size(); ++r) {
    const int32_t doc = topA[r].index;
    slot.emplace(doc, cands.size());
    cands.push_back({doc, hitPosition(doc), static_cast<int64_t>(r) + 1, static_cast<int64_t>(r) + 1});
  }
  for (size_t r = 0; r < topB.size(); ++r) {
    const int32_t doc = hits[topB[r].index].index;
    auto [it, fresh] = slot.try_emplace(doc, cands.size());
    if (fresh) cands.push_back({doc, topB[r].index, headA + 1, n});
    cands[it->second].rankB = static_cast<int64_t>(r) + 1;
  }
  // Fused score bounds, summed like the plain fusion: dense term, then the
  // lexical one.
  auto bound = [&](Candidate& c) {
    const int64_t lowB = c.rankB ? c.rankB : headB + 1, highB = c.rankB ? c.rankB : m;
    c.lower = rrfTerm(k, c.highA);
    c.upper = rrfTerm(k, c.lowA);
    if (c.hitPos >= 0) {
      c.lower += rrfTerm(k, highB);
      c.upper += rrfTerm(k, lowB);
    }
  };
  for (Candidate& c : cands) bound(c);

  // The count-th best lower bound: a row whose upper bound stays below it
  // cannot reach the result.
  double threshold = -std::numeric_limits<double>::infinity();
  if (static_cast<int64_t>(cands.size()) >= count) {
    std::vector<double> lows;
    lows.reserve(cands.size());
    for (const Candidate& c : cands) lows.push_back(c.lower);
    std::nth_element(lows.begin(), lows.begin() + (count - 1), lows.end(), std::greater<double>());
    threshold = lows[count - 1];
  }
  const double outside = rrfTerm(k, headA + 1) + (m > headB ? rrfTerm(k, headB + 1) : 0.0);
  if (static_cast<int64_t>(cands.size()) < n && outside >= threshold) return fallback();

  std::vector<Candidate> kept;
  for (const Candidate& c : cands) {
    if (c.upper >= threshold) kept.push_back(c);
  }
  if (kept.size() > static_cast<size_t>(std::max(256, 4 * std::min(count, 1 << 20)))) return fallback();
  // Lexical positions are cheap to count exactly; dense positions below the
  // head are narrowed to a range first (all in one pass) and made exact only
  // when the order of the result depends on them.
  std::vector<int32_t> ranged, lexicalTargets;
  for (Candidate& c : kept) {
    if (c.hitPos >= 0 && c.rankB == 0) lexicalTargets.push_back(c.hitPos);
    if (c.lowA != c.highA) ranged.push_back(c.index);
  }
  const std::vector<int64_t> lexicalRanks = ranksOf(hitScores, lexicalTargets);
  for (size_t j = 0, r = 0; j < kept.size(); ++j) {
    if (kept[j].hitPos >= 0 && kept[j].rankB == 0) kept[j].rankB = lexicalRanks[r++];
  }
  std::vector<std::pair<int64_t, int64_t>> ranges(ranged.size());
  dense.rankRanges(ranged, ranges.data());
  for (size_t j = 0, r = 0; j < kept.size(); ++j) {
    Candidate& c = kept[j];
    if (c.lowA != c.highA) {
      c.lowA = std::max<int64_t>(ranges[r].first, headA + 1);  // known to be below the head
      c.highA = ranges[r].second;
      ++r;
    }
    bound(c);
  }
  auto makeExact = [&](Candidate& c) {
    if (c.lowA == c.highA) return;
    c.lowA = c.highA = dense.rank(c.index);
    bound(c);
  };
  // Both exact: higher fused score first, then the earlier dense position
  // (every row is in the dense list, so that is its first appearance).
  auto beats = [](const Candidate& x, const Candidate& y) {
    return x.lower > y.lower || (x.lower == y.lower && x.lowA < y.lowA);
  };

  std::vector<int32_t> out;
  // Every round either places a row or makes at least one more row exact.
  for (size_t rounds = 0; static_cast<int32_t>(out.size()) < count && !kept.empty(); ++rounds) {
    if (rounds > 4 * kept.size() + 4 * static_cast<size_t>(count) + 16) return fallback();
    size_t best = 0;
    for (size_t i = 1; i < kept.size(); ++i) {
      const Candidate &c = kept[i], &b = kept[best];
      if (c.upper > b.upper || (c.upper == b.upper && c.lowA < b.lowA)) best = i;
    }
    bool settled = true;
    for (size_t i = 0; i < kept.size() && settled; ++i) {
      if (i == best) continue;
      const Candidate &x = kept[best], &y = kept[i];
      const bool exact = x.lowA == x.highA && y.lowA == y.highA;
      if (x.lower > y.upper || (exact && beats(x, y))) continue;
      settled = false;
      makeExact(kept[best]);
      makeExact(kept[i]);
    }
    if (!settled) continue;  // something became exact: choose again
    out.push_back(kept[best].index);
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return out;
}

std::vector<int32_t> fuseDenseLexical(std::span<const double> denseScores, const std::vector<LexicalHit>& lexicalHits,
                                      int32_t count, int32_t k) {
  DenseRanking dense(std::vector<double>(denseScores.begin(), denseScores.end()));
  return fuseDenseLexical(dense, lexicalHits, count, k);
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
