// The head of a dense ranking whose score is linear in the cosine: a pass
// over the high halves of the rows bounds every listed row's score, and exact
// cosines are computed only for the rows that may reach the head.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <queue>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

constexpr int32_t kChunk = 2048;

double linearScore(double cosine, double arel, double first, double second) {
  const double s = cosine * arel + first + second;
  return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s;
}

// Approximate cosines (see approxRows) for matrix rows [first, last), in
// chunks; `first` is a multiple of the block size.
void approximate(const VectorMatrix& m, int32_t first, int32_t last, const float* q, float* approx) {
  const Word16* high = VectorMatrixAccess::high(m);
  for (int32_t at = first; at < last; at += kChunk) {
    const int32_t end = std::min(last, at + kChunk);
    approxRows(high, at, end, m.width(), q, approx + at);
  }
}

std::vector<DenseHit> exactTop(const VectorMatrix& m, std::span<const float> query, std::span<const int32_t> rows,
                               std::span<const double> first, std::span<const double> second, double arel,
                               int32_t keep, ExactCosines* cosinesOut) {
  std::vector<float> cos(rows.size());
  m.dotRows(query, rows, cos.data());
  std::vector<double> scores(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) scores[k] = linearScore(cos[k], arel, first[k], second[k]);
  if (cosinesOut) {
    for (size_t k = 0; k < rows.size(); ++k) cosinesOut->emplace_back(rows[k], cos[k]);
  }
  return topDense(scores, keep);
}

// Where the second of two parts of the rows starts, on a block boundary:
// both cores for large matrices; `total` (one part) otherwise.
int32_t secondPart(int32_t total) {
  return total >= kParallelRows && hardwareThreads() > 1 ? (total / 2 / kLanes) * kLanes : total;
}

void approximateAll(const VectorMatrix& m, const float* q, float* approx) {
  const int32_t total = m.rows(), half = secondPart(total);
  runParts(half < total ? 2 : 1,
           [&](int part) { part == 0 ? approximate(m, 0, half, q, approx) : approximate(m, half, total, q, approx); });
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
  constexpr size_t kBatch = 32;
  std::vector<int32_t> batch, batchRows;
  std::vector<float> cos;
  for (size_t at = 0; at < byUpper.size();) {
    if (static_cast<int32_t>(best.size()) == keep && upper[candidates[byUpper[at]]] < best.top()) break;
    batch.clear();
    batchRows.clear();
    for (; at < byUpper.size() && batch.size() < kBatch; ++at) {
      if (scored[byUpper[at]]) continue;
      batch.push_back(byUpper[at]);
      batchRows.push_back(rows[candidates[byUpper[at]]]);
    }
    cos.resize(batch.size());
    m.dotRows(query, batchRows, cos.data());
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

// Whether row i of the matrix is bounded by the pass over the high halves
// (`special` sorted): in the matrix, with finite high halves and norms.
bool coveredRow(const VectorMatrix& m, const std::vector<int32_t>& special, int32_t i) {
  return i >= 0 && i < m.rows() && (special.empty() || !std::binary_search(special.begin(), special.end(), i));
}

std::vector<int32_t> sortedSpecialRows(const VectorMatrix& m) {
  std::vector<int32_t> special = VectorMatrixAccess::special(m);
  std::sort(special.begin(), special.end());
  return special;
}

}  // namespace

std::vector<DenseHit> topLinearDense(const VectorMatrix& m, std::span<const float> query,
                                     std::span<const int32_t> rows, std::span<const double> first,
                                     std::span<const double> second, double arel, int32_t keep,
                                     ExactCosines* cosinesOut) {
  const int32_t width = m.width();
  const size_t n = rows.size();
  // The bounds below need a score that grows with the cosine; otherwise
  // every listed row is scored exactly.
  if (!(arel > 0) || !std::isfinite(arel) || query.empty() ||
      static_cast<int32_t>(query.size()) != width || static_cast<int64_t>(n) <= keep) {
    return exactTop(m, query, rows, first, second, arel, keep, cosinesOut);
  }

  // The cosine bound per row (see CoarseDotBound).
  const CoarseDotBound bound = coarseDotBound(query.data(), width);
  const float* rowError = VectorMatrixAccess::coarseErrors(m);
  std::vector<float> approx(m.rows());
  approximateAll(m, query.data(), approx.data());

  // Bounds of every listed row's score; rows the high halves do not cover
  // (not in the matrix, high halves not finite, norms too large) are bounded
  // by their exact score.
  std::vector<double> lower(n), upper(n);
  std::vector<uint8_t> exact(n, 0);
  const std::vector<int32_t> special = sortedSpecialRows(m);
  for (size_t k = 0; k < n; ++k) {
    const int32_t i = rows[k];
    const bool covered = coveredRow(m, special, i);
    const double err = covered ? bound.error(rowError[i]) : 0.0;
    if (!covered || !std::isfinite(approx[i]) || !(err < HUGE_VAL)) {
      // Also a row whose sums overflowed: a bound that is not finite would
      // pass for minus infinity in the score.
      const float c = m.dot(query, i);
      if (cosinesOut) cosinesOut->emplace_back(i, c);
      lower[k] = upper[k] = linearScore(c, arel, first[k], second[k]);
      exact[k] = 1;
      continue;
    }
    lower[k] = linearScore(approx[i] - err, arel, first[k], second[k]);
    upper[k] = linearScore(approx[i] + err, arel, first[k], second[k]);
  }
  return headFromBounds(m, query, rows, lower, upper, exact, keep, cosinesOut,
                        [&](int32_t k, float c) { return linearScore(c, arel, first[k], second[k]); });
}

std::vector<DenseHit> topRecencyDense(const VectorMatrix& m, std::span<const float> query,
                                      std::span<const int32_t> rows, std::span<const float> importance,
                                      std::span<const double> ageHours, const ScoreWeights& w, int32_t keep,
                                      ExactCosines* cosinesOut) {
  const int32_t width = m.width();
  const size_t n = rows.size();
  auto exactScore = [&](size_t k, float c) {
    return linearScore(c, w.arel, static_cast<double>(importance[k]) * w.ai, std::exp(-ageHours[k] / w.tau) * w.ar);
  };
  if (!(w.arel > 0) || !std::isfinite(w.arel) || query.empty() ||
      static_cast<int32_t>(query.size()) != width || static_cast<int64_t>(n) <= keep) {
    std::vector<float> cos(n);
    m.dotRows(query, rows, cos.data());
    std::vector<double> scores(n);
    for (size_t k = 0; k < n; ++k) scores[k] = exactScore(k, cos[k]);
    if (cosinesOut) {
      for (size_t k = 0; k < n; ++k) cosinesOut->emplace_back(rows[k], cos[k]);
    }
    return topDense(scores, keep);
  }

  const CoarseDotBound bound = coarseDotBound(query.data(), width);
  const float* rowError = VectorMatrixAccess::coarseErrors(m);
  std::vector<float> approx(m.rows());
  approximateAll(m, query.data(), approx.data());

  // Approximate scores (approxScores: the exponential within a relative
  // kRecencyError, summed in another order) a chunk of listed rows at a
  // time. A row's score is within its width of the exact one, the width
  // made of
  // - the cosine's bound (see CoarseDotBound) times arel;
  // - the recency's error times ar, recency being at most 1 where it is
  //   approximated (below exp(-700) it counts 0);
  // - both evaluations' roundings, a few operations each, within 2^-46 of
  //   the largest magnitude that takes part.
  // Rows the high halves do not cover, or whose approximation is not a
  // number (a last read in the future, odd weights), are scored exactly.
  std::vector<double> lower(n), upper(n);
  std::vector<uint8_t> exact(n, 0);
  const std::vector<int32_t> special = sortedSpecialRows(m);
  const double recError = 2 * kRecencyError + 1e-300;
  std::vector<float> chunkCos(kChunk), chunkError(kChunk);
  std::vector<double> chunkScore(kChunk);
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t count = std::min(n - at, static_cast<size_t>(kChunk));
    for (size_t j = 0; j < count; ++j) {
      const int32_t i = rows[at + j];
      const bool covered = coveredRow(m, special, i);
      chunkCos[j] = covered ? approx[i] : 0.0f;
      chunkError[j] = covered ? rowError[i] : std::numeric_limits<float>::infinity();
    }
    approxScores(chunkCos.data(), importance.data() + at, ageHours.data() + at, static_cast<int64_t>(count), w,
                 chunkScore.data());
    for (size_t j = 0; j < count; ++j) {
      const size_t k = at + j;
      const double cosError = bound.error(chunkError[j]);
      const double scale = std::fabs(w.ai) * std::fabs(static_cast<double>(importance[k])) +
                           std::fabs(w.ar) * (1 + recError) +
                           std::fabs(w.arel) * (std::fabs(static_cast<double>(chunkCos[j])) + cosError);
      const double err = (std::fabs(w.arel) * cosError + std::fabs(w.ar) * recError) * (1 + std::ldexp(1.0, -30)) +
                         scale * std::ldexp(1.0, -46) + 1e-300;
      if (!std::isfinite(chunkScore[j]) || !(err < HUGE_VAL)) {
        const float c = m.dot(query, rows[k]);
        if (cosinesOut) cosinesOut->emplace_back(rows[k], c);
        lower[k] = upper[k] = exactScore(k, c);
        exact[k] = 1;
        continue;
      }
      lower[k] = chunkScore[j] - err;
      upper[k] = chunkScore[j] + err;
    }
  }
  return headFromBounds(m, query, rows, lower, upper, exact, keep, cosinesOut, exactScore);
}

}  // namespace mnemora
