// The head of a dense ranking whose score is linear in the cosine: a pass
// over the high halves of the rows bounds every listed row's score, and exact
// cosines are computed only for the rows that may reach the head.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <queue>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

constexpr int32_t kChunk = 2048;

double linearScore(double cosine, double arel, double first, double second) {
  const double s = cosine * arel + first + second;
  return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s;
}

// Where the second of two parts of the rows starts, on a block boundary:
// both cores for large matrices; `total` (one part) otherwise.
int32_t secondPart(int32_t total) {
  return total >= kParallelRows && hardwareThreads() > 1 ? (total / 2 / kLanes) * kLanes : total;
}

// The rows of [first, last) whose score bound at the query is not below
// `threshold`, in order; `first` is a multiple of the block size.
void keepReaching(const VectorMatrix& m, int32_t first, int32_t last, const float* q, const CoarseDotBound& bound,
                  double threshold, std::vector<int32_t>& out) {
  const Word16* high = VectorMatrixAccess::high(m);
  const float* rowError = VectorMatrixAccess::coarseErrors(m);
  float approx[kChunk];
  for (int32_t at = first; at < last; at += kChunk) {
    const int32_t end = std::min(last, at + kChunk);
    approxRows(high, at, end, m.width(), q, approx);
    for (int32_t i = at; i < end; ++i) {
      const double upper = static_cast<double>(approx[i - at]) + bound.error(rowError[i]);
      if (!(upper < threshold)) out.push_back(i);
    }
  }
}

}  // namespace

void dotRowsShared(const VectorMatrix& m, std::span<const float> query, std::span<const int32_t> rows, float* out) {
  // Each row's product is its own: the halves of a long list are computed
  // side by side.
  constexpr size_t kShared = 32;
  const size_t half = rows.size() >= kShared && hardwareThreads() > 1 ? rows.size() / 2 : rows.size();
  runParts(half < rows.size() ? 2 : 1, [&](int part) {
    if (part == 0) m.dotRows(query, rows.first(half), out);
    else m.dotRows(query, rows.subspan(half), out + half);
  });
}

std::vector<std::pair<int32_t, float>> rowsAtLeast(const VectorMatrix& m, std::span<const float> query,
                                                    double threshold) {
  const int32_t width = m.width(), total = m.rows();
  std::vector<std::pair<int32_t, float>> out;
  if (total == 0) return out;
  if (query.empty() || static_cast<int32_t>(query.size()) != width || std::isnan(threshold)) {
    // No bound applies: every row exactly, as dotAll gives them.
    std::vector<float> all(total);
    m.dotAll(query, all.data());
    for (int32_t i = 0; i < total; ++i) {
      if (all[i] >= threshold) out.emplace_back(i, all[i]);
    }
    return out;
  }
  // Each part keeps the rows of its range whose bound reaches the threshold
  // (a bound that is not a number, an infinity in the query meeting a zero
  // in the copy, rules nothing out); the rows the copy does not cover are
  // added to them.
  const CoarseDotBound bound = coarseDotBound(query.data(), width);
  std::vector<int32_t> kept[2];
  const int32_t half = secondPart(total);
  runParts(half < total ? 2 : 1, [&](int part) {
    keepReaching(m, part == 0 ? 0 : half, part == 0 ? half : total, query.data(), bound, threshold, kept[part]);
  });
  // The parts' ranges follow each other: their rows join in order.
  std::vector<int32_t> maybe = std::move(kept[0]);
  maybe.insert(maybe.end(), kept[1].begin(), kept[1].end());
  std::vector<int32_t> special = VectorMatrixAccess::special(m);
  if (!special.empty()) {
    std::sort(special.begin(), special.end());
    std::vector<int32_t> reached;
    reached.swap(maybe);
    std::set_union(reached.begin(), reached.end(), special.begin(), special.end(), std::back_inserter(maybe));
  }
  std::vector<float> exact(maybe.size());
  m.dotRows(query, maybe, exact.data());
  for (size_t k = 0; k < maybe.size(); ++k) {
    if (exact[k] >= threshold) out.emplace_back(maybe[k], exact[k]);
  }
  return out;
}

std::vector<DenseHit> topLinearDense(std::span<const float> cosines, std::span<const int32_t> rows,
                                     std::span<const double> first, std::span<const double> second, double arel,
                                     int32_t keep) {
  std::vector<double> scores(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const int32_t i = rows[k];
    const float c = i >= 0 && static_cast<size_t>(i) < cosines.size() ? cosines[i] : 0.0f;
    scores[k] = linearScore(c, arel, first[k], second[k]);
  }
  return topDense(scores, keep);
}

namespace {

// The head from bounds of every listed row's score: lower[k] <= score(k) <=
// upper[k], equal where exact[k]; exactScore(k, cos) is row k's score from
// its exact cosine.
template <typename ExactScore>
std::vector<DenseHit> headFromBounds(const VectorMatrix& m, std::span<const float> query, std::span<const int32_t> rows,
                                     const std::vector<double>& lower, const std::vector<double>& upper,
                                     const std::vector<uint8_t>& exact, int32_t keep, ExactCosines* cosinesOut,
                                     const ExactScore& exactScore) {
  const size_t n = rows.size();
  // At least `keep` rows score at or above the keep-th largest lower bound,
  // so a row whose upper bound is below it cannot be in the head. It is the
  // least of a heap of the keep largest, which most rows fail to enter on
  // one comparison.
  std::vector<double> largest(lower.begin(), lower.begin() + keep);
  std::make_heap(largest.begin(), largest.end(), std::greater<double>());
  for (size_t k = static_cast<size_t>(keep); k < n; ++k) {
    if (!(lower[k] > largest.front())) continue;
    std::pop_heap(largest.begin(), largest.end(), std::greater<double>());
    largest.back() = lower[k];
    std::push_heap(largest.begin(), largest.end(), std::greater<double>());
  }
  const double bar = largest.front();
  std::vector<int32_t> candidates;
  for (size_t k = 0; k < n; ++k) {
    if (upper[k] >= bar) candidates.push_back(static_cast<int32_t>(k));
  }
  // Exact cosines for the candidates with the highest upper bounds first, a
  // batch at a time, until the keep-th best exact score is above every
  // remaining upper bound (a row whose bound only equals it could still tie
  // and win on its place in the list): the rest cannot reach the head.
  std::vector<int32_t> byUpper(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) byUpper[c] = static_cast<int32_t>(c);
  std::sort(byUpper.begin(), byUpper.end(),
            [&](int32_t x, int32_t y) { return upper[candidates[x]] > upper[candidates[y]]; });
  std::vector<double> scores(candidates.size());
  std::vector<uint8_t> scored(candidates.size(), 0);
  std::priority_queue<double, std::vector<double>, std::greater<double>> best;  // the keep best scores so far
  auto offer = [&](int32_t c, double score) {
    scores[c] = score;
    scored[c] = 1;
    best.push(score);
    if (static_cast<int32_t>(best.size()) > keep) best.pop();
  };
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (exact[candidates[c]]) offer(static_cast<int32_t>(c), lower[candidates[c]]);
  }
  // The first batch fills the head (both cores share a large one).
  constexpr size_t kBatch = 32;
  std::vector<int32_t> batch, batchRows;
  std::vector<float> cos;
  for (size_t at = 0; at < byUpper.size();) {
    if (static_cast<int32_t>(best.size()) == keep && upper[candidates[byUpper[at]]] < best.top()) break;
    batch.clear();
    batchRows.clear();
    const size_t size = std::max(kBatch, static_cast<size_t>(keep) - best.size());
    for (; at < byUpper.size() && batch.size() < size; ++at) {
      if (scored[byUpper[at]]) continue;
      batch.push_back(byUpper[at]);
      batchRows.push_back(rows[candidates[byUpper[at]]]);
    }
    cos.resize(batch.size());
    dotRowsShared(m, query, batchRows, cos.data());
    for (size_t b = 0; b < batch.size(); ++b) {
      const int32_t k = candidates[batch[b]];
      offer(batch[b], exactScore(k, cos[b]));
      if (cosinesOut) cosinesOut->emplace_back(rows[k], cos[b]);
    }
  }
  // The scored candidates in list order, so their positions break ties like
  // the list.
  std::vector<int32_t> kept;
  std::vector<double> keptScores;
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (!scored[c]) continue;
    kept.push_back(candidates[c]);
    keptScores.push_back(scores[c]);
  }
  std::vector<DenseHit> hits = topDense(keptScores, keep);
  for (DenseHit& h : hits) h.index = kept[h.index];
  return hits;
}

std::vector<int32_t> sortedSpecialRows(const VectorMatrix& m) {
  std::vector<int32_t> special = VectorMatrixAccess::special(m);
  std::sort(special.begin(), special.end());
  return special;
}

}  // namespace

// What a pass of topRecencyDense holds: the inputs, the pieces still to
// take, and what each part found.
struct RecencyHeadState {
  // A listed row that may reach the head as far as its piece could tell,
  // with the bounds of its score (equal when computed exactly).
  struct Candidate {
    int32_t k;
    double lower, upper;
    bool exact;
  };
  // Each part's own line: a part writes its records while the other reads
  // its own.
  struct alignas(64) Part {
    std::vector<double> largest;  // a heap of the keep largest lower bounds seen
    std::vector<Candidate> candidates;
    ExactCosines cosines;
  };

  const VectorMatrix* m = nullptr;
  std::span<const float> query;
  std::span<const int32_t> rows;
  std::span<const float> importance;
  std::span<const double> ageHours;
  ScoreWeights w;
  int32_t keep = 0;
  bool bounded = false;  // false: every listed row is scored exactly at the end
  CoarseDotBound bound;
  std::vector<int32_t> special;  // sorted
  // The listed positions by row (empty when the rows ascend: list order),
  // and where each piece's rows start among them: a piece is kPiece rows of
  // the matrix and the listed rows in it.
  std::vector<int32_t> byRow;
  std::vector<size_t> pieceFrom;
  std::atomic<int32_t> nextPiece{0};
  Part parts[2];

  int32_t listed(size_t at) const { return byRow.empty() ? static_cast<int32_t>(at) : byRow[at]; }
  double exactScore(size_t k, float c) const {
    return linearScore(c, w.arel, static_cast<double>(importance[k]) * w.ai, std::exp(-ageHours[k] / w.tau) * w.ar);
  }
};

namespace {

constexpr int32_t kPiece = 512;

// Takes a bounded row that may reach the head into a part: its lower bound
// into the heap, the row into the candidates.
void takeCandidate(RecencyHeadState& s, RecencyHeadState::Part& part, int32_t k, double lower, double upper,
                   bool exact) {
  std::vector<double>& largest = part.largest;
  part.candidates.push_back({k, lower, upper, exact});
  if (largest.size() < static_cast<size_t>(s.keep)) {
    largest.push_back(lower);
    std::push_heap(largest.begin(), largest.end(), std::greater<double>());
  } else if (lower > largest.front()) {
    std::pop_heap(largest.begin(), largest.end(), std::greater<double>());
    largest.back() = lower;
    std::push_heap(largest.begin(), largest.end(), std::greater<double>());
  }
}

// Offers a bounded row to a part: most rows are turned away here, their
// upper bound below the heap's least already (the keep-th largest lower
// bound so far can only rise).
inline void offerBounds(RecencyHeadState& s, RecencyHeadState::Part& part, int32_t k, double lower, double upper,
                        bool exact) {
  const std::vector<double>& largest = part.largest;
  if (largest.size() == static_cast<size_t>(s.keep) && !(upper >= largest.front())) return;
  takeCandidate(s, part, k, lower, upper, exact);
}

// Bounds for the listed rows at [from, to) by row, all in the piece of
// matrix rows from `first` on; approx[r - first] is row r's approximate
// cosine.
void boundPiece(RecencyHeadState& s, RecencyHeadState::Part& part, size_t from, size_t to, int32_t first,
                const float* approx) {
  // The error of an approximate score (approxScores: the exponential within
  // a relative kRecencyError, summed in another order), in three parts:
  // - the cosine's bound (see CoarseDotBound) times arel;
  // - the recency's error times ar, recency being at most 1 where it is
  //   approximated (below exp(-700) it counts 0);
  // - both evaluations' roundings, a few operations each, within 2^-46 of
  //   the largest magnitude that takes part.
  // Rows the high halves do not cover, or whose approximation is not a
  // number (a last read in the future, odd weights), are scored exactly.
  const ScoreWeights& w = s.w;
  const double recError = 2 * kRecencyError + 1e-300;
  const double arel = std::fabs(w.arel), ai = std::fabs(w.ai);
  const double recencyPart = std::fabs(w.ar) * recError, recencyScale = std::fabs(w.ar) * (1 + recError);
  const float* rowError = VectorMatrixAccess::coarseErrors(*s.m);
  float cos[kPiece], factor[kPiece], importance[kPiece];
  double ages[kPiece], approxScore[kPiece];
  for (size_t at = from; at < to; at += kPiece) {
    const size_t count = std::min(to - at, static_cast<size_t>(kPiece));
    for (size_t j = 0; j < count; ++j) {
      const int32_t k = s.listed(at + j), i = s.rows[k];
      const bool covered = s.special.empty() || !std::binary_search(s.special.begin(), s.special.end(), i);
      cos[j] = covered ? approx[i - first] : 0.0f;
      factor[j] = covered ? rowError[i] : std::numeric_limits<float>::infinity();
      importance[j] = s.importance[k];
      ages[j] = s.ageHours[k];
    }
    approxScores(cos, importance, ages, static_cast<int64_t>(count), w, approxScore);
    for (size_t j = 0; j < count; ++j) {
      const int32_t k = s.listed(at + j);
      const double cosError = s.bound.error(factor[j]);
      const double scale = ai * std::fabs(static_cast<double>(importance[j])) + recencyScale +
                           arel * (std::fabs(static_cast<double>(cos[j])) + cosError);
      const double err = (arel * cosError + recencyPart) * (1 + 0x1p-30) + scale * 0x1p-46 + 1e-300;
      if (!std::isfinite(approxScore[j]) || !(err < HUGE_VAL)) {
        const float c = s.m->dot(s.query, s.rows[k]);
        part.cosines.emplace_back(s.rows[k], c);
        const double exact = s.exactScore(k, c);
        offerBounds(s, part, k, exact, exact, true);
        continue;
      }
      offerBounds(s, part, k, approxScore[j] - err, approxScore[j] + err, false);
    }
  }
}

}  // namespace

RecencyHeadPass::RecencyHeadPass() = default;
RecencyHeadPass::~RecencyHeadPass() = default;
RecencyHeadPass::RecencyHeadPass(RecencyHeadPass&&) noexcept = default;
RecencyHeadPass& RecencyHeadPass::operator=(RecencyHeadPass&&) noexcept = default;

RecencyHeadPass startRecencyHead(const VectorMatrix& m, std::span<const float> query, std::span<const int32_t> rows,
                                 std::span<const float> importance, std::span<const double> ageHours,
                                 const ScoreWeights& w, int32_t keep) {
  RecencyHeadPass pass;
  pass.state = std::make_unique<RecencyHeadState>();
  RecencyHeadState& s = *pass.state;
  s.m = &m;
  s.query = query;
  s.rows = rows;
  s.importance = importance;
  s.ageHours = ageHours;
  s.w = w;
  s.keep = std::max(keep, 0);
  const int32_t width = m.width(), total = m.rows();
  // The bounds need a score that grows with the cosine.
  s.bounded = w.arel > 0 && std::isfinite(w.arel) && !query.empty() && static_cast<int32_t>(query.size()) == width &&
              static_cast<int64_t>(rows.size()) > s.keep && s.keep > 0;
  if (!s.bounded) return pass;
  s.bound = coarseDotBound(query.data(), width);
  s.special = sortedSpecialRows(m);
  if (!std::is_sorted(rows.begin(), rows.end())) {
    s.byRow.resize(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) s.byRow[k] = static_cast<int32_t>(k);
    std::stable_sort(s.byRow.begin(), s.byRow.end(), [&](int32_t x, int32_t y) { return rows[x] < rows[y]; });
  }
  // Rows outside the matrix (below 0 or past its end) take no piece; the
  // end scores them exactly.
  const int32_t pieces = (total + kPiece - 1) / kPiece;
  s.pieceFrom.resize(static_cast<size_t>(pieces) + 1);
  // The first listed position at or after `from` whose row is not below `end`.
  auto firstFrom = [&](size_t from, int64_t end) {
    size_t count = rows.size() - from;
    while (count > 0) {
      const size_t half = count / 2;
      if (rows[s.listed(from + half)] < end) {
        from += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return from;
  };
  size_t at = 0;
  for (int32_t p = 0; p <= pieces; ++p) {
    at = firstFrom(at, std::min<int64_t>(total, static_cast<int64_t>(p) * kPiece));
    s.pieceFrom[p] = at;
  }
  return pass;
}

void takeRecencyPieces(RecencyHeadPass& pass, int part) {
  RecencyHeadState& s = *pass.state;
  if (!s.bounded) return;
  RecencyHeadState::Part& mine = s.parts[part];
  const Word16* high = VectorMatrixAccess::high(*s.m);
  const int32_t width = s.m->width(), total = s.m->rows();
  const int32_t pieces = static_cast<int32_t>(s.pieceFrom.size()) - 1;
  float approx[kPiece];
  for (;;) {
    const int32_t p = s.nextPiece.fetch_add(1, std::memory_order_relaxed);
    if (p >= pieces) return;
    const size_t from = s.pieceFrom[p], to = s.pieceFrom[p + 1];
    if (from == to) continue;  // no listed row in it
    const int32_t first = p * kPiece, last = std::min(total, first + kPiece);
    approxRows(high, first, last, width, s.query.data(), approx);
    boundPiece(s, mine, from, to, first, approx);
  }
}

std::vector<DenseHit> finishRecencyHead(RecencyHeadPass& pass, ExactCosines* cosinesOut) {
  RecencyHeadState& s = *pass.state;
  const size_t n = s.rows.size();
  if (!s.bounded) {
    std::vector<float> cos(n);
    s.m->dotRows(s.query, s.rows, cos.data());
    std::vector<double> scores(n);
    for (size_t k = 0; k < n; ++k) scores[k] = s.exactScore(k, cos[k]);
    if (cosinesOut) {
      for (size_t k = 0; k < n; ++k) cosinesOut->emplace_back(s.rows[k], cos[k]);
    }
    return topDense(scores, s.keep);
  }
  // A part that took no piece (or never ran) adds nothing; the rows outside
  // the matrix are scored here.
  takeRecencyPieces(pass, 0);
  RecencyHeadState::Part& outside = s.parts[0];
  auto scoreOutside = [&](size_t at) {
    const int32_t k = s.listed(at);
    const float c = s.m->dot(s.query, s.rows[k]);
    outside.cosines.emplace_back(s.rows[k], c);
    const double exact = s.exactScore(k, c);
    offerBounds(s, outside, k, exact, exact, true);
  };
  for (size_t at = 0; at < s.pieceFrom.front(); ++at) scoreOutside(at);
  for (size_t at = s.pieceFrom.back(); at < n; ++at) scoreOutside(at);

  // The keep-th largest lower bound of all: at least keep rows score at or
  // above it, so a row whose upper bound is below it cannot be in the head.
  std::vector<double> lowers = s.parts[0].largest;
  lowers.insert(lowers.end(), s.parts[1].largest.begin(), s.parts[1].largest.end());
  std::nth_element(lowers.begin(), lowers.begin() + (s.keep - 1), lowers.end(), std::greater<double>());
  const double bar = lowers[s.keep - 1];
  std::vector<RecencyHeadState::Candidate> candidates;
  for (RecencyHeadState::Part& part : s.parts) {
    for (const RecencyHeadState::Candidate& c : part.candidates) {
      if (c.upper >= bar) candidates.push_back(c);
    }
    if (cosinesOut) cosinesOut->insert(cosinesOut->end(), part.cosines.begin(), part.cosines.end());
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const RecencyHeadState::Candidate& x, const RecencyHeadState::Candidate& y) { return x.k < y.k; });
  std::vector<int32_t> listed(candidates.size());
  std::vector<double> lower(candidates.size()), upper(candidates.size());
  std::vector<uint8_t> exact(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) {
    listed[c] = s.rows[candidates[c].k];
    lower[c] = candidates[c].lower;
    upper[c] = candidates[c].upper;
    exact[c] = candidates[c].exact;
  }
  std::vector<DenseHit> hits = headFromBounds(*s.m, s.query, listed, lower, upper, exact, s.keep, cosinesOut,
                                              [&](int32_t c, float cos) { return s.exactScore(candidates[c].k, cos); });
  for (DenseHit& h : hits) h.index = candidates[h.index].k;
  return hits;
}

std::vector<DenseHit> topRecencyDense(const VectorMatrix& m, std::span<const float> query,
                                      std::span<const int32_t> rows, std::span<const float> importance,
                                      std::span<const double> ageHours, const ScoreWeights& w, int32_t keep,
                                      ExactCosines* cosinesOut) {
  RecencyHeadPass pass = startRecencyHead(m, query, rows, importance, ageHours, w, keep);
  const bool both = m.rows() >= kParallelRows && hardwareThreads() > 1;
  runParts(both ? 2 : 1, [&](int part) { takeRecencyPieces(pass, part); });
  return finishRecencyHead(pass, cosinesOut);
}

}  // namespace mnemora
