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
  auto before = [](const DenseHit& x, const DenseHit& y) { return ranksBefore(x.score, x.index, y.score, y.index); };
  top.reserve(n);
  // Max-heap under `before`: the front is the hit that ranks last so far.
  for (int32_t i = 0; i < size; ++i) {
    const double s = scores[i];
    if (static_cast<int32_t>(top.size()) < n) {
      top.push_back({i, s});
      std::push_heap(top.begin(), top.end(), before);
      continue;
    }
    // Later indices lose ties, so only a strictly better score can enter.
    if (s <= top.front().score) continue;
    if (!ranksBefore(s, i, top.front().score, top.front().index)) continue;
    std::pop_heap(top.begin(), top.end(), before);
    top.back() = {i, s};
    std::push_heap(top.begin(), top.end(), before);
  }
  std::sort_heap(top.begin(), top.end(), before);
  return top;
}

}  // namespace mnemora
