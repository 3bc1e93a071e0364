#include <algorithm>
#include <cmath>

#include "retrieve/internal.h"

namespace mnemora {

double ageHoursSince(int64_t lastRead, int64_t now) {
  int64_t diff = 0;
  double seconds = __builtin_sub_overflow(now, lastRead, &diff) ? static_cast<double>(now) - static_cast<double>(lastRead)
                                                                 : static_cast<double>(diff);
  return std::max(0.0, seconds / 3600.0);
}

double recencyOf(double ageHours, double tau) { return std::exp(-ageHours / tau); }

double denseScore(float importance, double recency, double cosine, const ScoreWeights& w) {
  return static_cast<double>(importance) * w.ai + recency * w.ar + cosine * w.arel;
}

std::vector<DenseHit> rankDense(std::span<const float> query, const std::vector<DenseCandidate>& candidates,
                                const ScoreWeights& w) {
  std::vector<DenseHit> hits;
  hits.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const DenseCandidate& c = candidates[i];
    double cosine = 0.0;
    if (!query.empty() && c.vector.size() == query.size()) cosine = plainDot(query.data(), c.vector.data(), query.size());
    hits.push_back({static_cast<int32_t>(i), denseScore(c.importance, recencyOf(c.ageHours, w.tau), cosine, w)});
  }
  std::sort(hits.begin(), hits.end(),
            [](const DenseHit& x, const DenseHit& y) { return ranksBefore(x.score, x.index, y.score, y.index); });
  return hits;
}

std::vector<double> denseScores(const VectorMatrix& vectors, std::span<const float> query,
                                std::span<const float> importance, std::span<const double> ageHours,
                                const ScoreWeights& w, std::vector<float>* cosines) {
  const int32_t n = vectors.rows();
  std::vector<float> localCos;
  std::vector<float>& cos = cosines ? *cosines : localCos;
  cos.resize(n);
  vectors.dotAll(query, cos.data());
  std::vector<double> scores(n);
  for (int32_t i = 0; i < n; ++i) {
    scores[i] = denseScore(importance[i], recencyOf(ageHours[i], w.tau), static_cast<double>(cos[i]), w);
  }
  return scores;
}

std::vector<DenseHit> topDense(std::span<const double> scores, int32_t n) {
  const int32_t size = static_cast<int32_t>(scores.size());
  n = std::clamp(n, 0, size);
  std::vector<DenseHit> top;
  if (n == 0) return top;
  // NaN scores never enter the buffer, so the plain order is enough here.
  auto before = [](const DenseHit& x, const DenseHit& y) {
    return x.score > y.score || (x.score == y.score && x.index < y.index);
  };
  // One pass with a rising bar: candidates collect in a buffer, and whenever
  // it holds 2n they are cut back to the best n and the bar becomes the n-th
  // score. A later row that only equals the bar loses the tie on its index,
  // so only scores strictly above it can still enter.
  const size_t cap = 2 * static_cast<size_t>(n);
  top.reserve(cap);
  double bar = 0;
  bool barSet = false, sawNan = false;
  auto take = [&](int32_t i) {
    const double s = scores[i];
    if (std::isnan(s)) {
      sawNan = true;
      return;
    }
    if (barSet && !(s > bar)) return;
    top.push_back({i, s});
    if (top.size() == cap) {
      std::nth_element(top.begin(), top.begin() + (n - 1), top.end(), before);
      top.resize(n);
      bar = top[n - 1].score;  // the n-th best
      barSet = true;
    }
  };
  // Once the bar is set most rows fall below it: test them 16 at a time with
  // a loop the compiler vectorises and look closer only at a chunk with a
  // row above the bar (or a NaN).
  constexpr int32_t kChunk = 16;
  int32_t i = 0;
  for (; i < size; ++i) {
    if (barSet && i % kChunk == 0) break;
    take(i);
  }
  for (; i + kChunk <= size; i += kChunk) {
    bool any = false;
    for (int32_t j = 0; j < kChunk; ++j) any |= !(scores[i + j] <= bar);
    if (!any) continue;
    for (int32_t j = 0; j < kChunk; ++j) {
      if (!(scores[i + j] <= bar)) take(i + j);  // the bar may rise inside the chunk
    }
  }
  for (; i < size; ++i) take(i);
  if (sawNan && static_cast<int32_t>(top.size()) < n) {
    // Too few numbers to fill the head: NaN scores come last, by index.
    for (int32_t i = 0; i < size && static_cast<int32_t>(top.size()) < n; ++i) {
      if (std::isnan(scores[i])) top.push_back({i, scores[i]});
    }
  }
  if (static_cast<int32_t>(top.size()) > n) {
    std::nth_element(top.begin(), top.begin() + (n - 1), top.end(), before);
    top.resize(n);
  }
  std::sort(top.begin(), top.end(), before);
  return top;
}

}  // namespace mnemora
