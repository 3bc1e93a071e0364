#include <algorithm>
#include <cmath>

#include "retrieve/internal.h"

namespace mnemora {

DenseRanking::DenseRanking(std::vector<double> scores) {
  approx_ = std::move(scores);
  exact_.assign(approx_.size(), 1);
  cosine_.reset(new float[approx_.size()]());
}

DenseRanking::DenseRanking(const VectorMatrix& vectors, std::span<const float> query,
                           std::span<const float> importance, std::span<const double> ageHours,
                           const ScoreWeights& w)
    : vectors_(&vectors), importance_(importance), ages_(ageHours), weights_(w), query_(query.begin(), query.end()) {
  const int32_t n = vectors.rows();
  approx_.resize(n);
  exact_.assign(n, 0);
  cosine_.reset(new float[n]);  // written when a row becomes exact
  unresolved_ = n;
  const int32_t width = vectors.width();
  if (query.empty() || static_cast<int32_t>(query.size()) != width) {
    // No row of the matrix can be compared with the query: cosines of 0
    // (rows of another length are handled below).
    resolveAll();
    return;
  }

  // The error of an approximate score, in three parts:
  // - cosine: the exact float sum S over v and the approximate sum A over
  //   the high halves of v differ by at most the coarse bound (see
  //   CoarseDotBound), taken here at the largest factor of any row;
  // - recency: the approximate exp is within kRecencyError (relative) of
  //   the library's, recency being at most 1 where it is approximated;
  // - rounding: both evaluations round each of their few operations.
  const CoarseDotBound bound = coarseDotBound(query.data(), width);
  constexpr int32_t kChunk = 2048;
  std::vector<float> approxCos(kChunk);
  const Word16* high = VectorMatrixAccess::high(vectors);
  const float* rowError = VectorMatrixAccess::coarseErrors(vectors);
  // Rows the high halves do not bound count 0 here; they are made exact
  // below.
  std::vector<int32_t> special = VectorMatrixAccess::special(vectors);
  std::sort(special.begin(), special.end());
  auto nextSpecial = special.begin();
  float maxRowError = 0.0f, maxCos = 0.0f, maxImportance = 0.0f;
  for (int32_t first = 0; first < n; first += kChunk) {
    const int32_t last = std::min(n, first + kChunk);
    approxRows(high, first, last, width, query_.data(), approxCos.data());
    int32_t k = first;
    for (; nextSpecial != special.end() && *nextSpecial < last; ++nextSpecial) {
      approxCos[*nextSpecial - first] = 0.0f;
      for (; k < *nextSpecial; ++k) maxRowError = std::max(maxRowError, rowError[k]);
      k = *nextSpecial + 1;
    }
    for (; k < last; ++k) maxRowError = std::max(maxRowError, rowError[k]);
    maxCos = std::max(maxCos, approxScores(approxCos.data(), importance.data() + first, ageHours.data() + first,
                                           last - first, w, approx_.data() + first));
  }
  for (int32_t i = 0; i < n; ++i) maxImportance = std::max(maxImportance, std::fabs(importance[i]));
  const double cosError = bound.error(maxRowError);  // infinite: no bound, all exact below
  const double recError = 2 * kRecencyError + 1e-300;
  const double scale = std::fabs(w.ai) * maxImportance + std::fabs(w.ar) * (1 + recError) +
                       std::fabs(w.arel) * (maxCos + cosError);
  width_ = (std::fabs(w.arel) * cosError + std::fabs(w.ar) * recError) * (1 + std::ldexp(1.0, -30)) +
           scale * std::ldexp(1.0, -46) + 1e-300;

  // Rows the approximation does not cover, and rows outside the matrix (few),
  // are made exact right away.
  std::vector<int32_t> now = std::move(special);
  if (!std::isfinite(width_)) {
    resolveAll();
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(approx_[i])) now.push_back(i);
  }
  resolve(now);
}

void DenseRanking::resolve(const std::vector<int32_t>& rows) {
  std::vector<int32_t> todo;
  for (int32_t i : rows) {
    if (!exact_[i]) todo.push_back(i);
  }
  if (todo.empty()) return;
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  std::vector<float> dots(todo.size());
  vectors_->dotRows(query_, todo, dots.data());
  for (size_t k = 0; k < todo.size(); ++k) {
    const int32_t i = todo[k];
    cosine_[i] = dots[k];
    approx_[i] = denseScore(importance_[i], recencyOf(ages_[i], weights_.tau), dots[k], weights_);
    exact_[i] = 1;
    --unresolved_;
  }
}

void DenseRanking::resolveAll() {
  if (unresolved_ == 0) return;
  std::vector<int32_t> all;
  for (int32_t i = 0; i < size(); ++i) {
    if (!exact_[i]) all.push_back(i);
  }
  resolve(all);
}

double DenseRanking::score(int32_t i) {
  if (!exact_[i]) resolve({i});
  return approx_[i];
}

float DenseRanking::cosine(int32_t i) {
  if (!exact_[i]) resolve({i});
  return cosine_[i];
}

const std::vector<double>& DenseRanking::allScores() {
  resolveAll();
  return approx_;
}

std::vector<DenseHit> DenseRanking::top(int32_t n) {
  n = std::clamp(n, 0, size());
  if (n == 0) return {};
  if (unresolved_ == 0) return topDense(approx_, n);
  // The n best approximations each score at least bar - width, so a row
  // whose approximation is below bar - 2 width cannot be among the first n.
  const double bar = topDense(approx_, n).back().score;
  if (std::isnan(bar)) return topDense(allScores(), n);
  const double floor = bar - 2 * width_;
  std::vector<int32_t> candidates;
  for (int32_t i = 0; i < size(); ++i) {
    if (approx_[i] >= floor) candidates.push_back(i);
  }
  resolve(candidates);
  std::vector<double> exact(candidates.size());
  for (size_t k = 0; k < candidates.size(); ++k) exact[k] = approx_[candidates[k]];
  // Candidates are in row order, so their positions break ties like rows.
  std::vector<DenseHit> hits = topDense(exact, n);
  for (DenseHit& h : hits) h.index = candidates[h.index];
  return hits;
}

std::pair<int64_t, int64_t> DenseRanking::rankRange(int32_t x) {
  std::pair<int64_t, int64_t> out;
  rankRanges(std::span<const int32_t>(&x, 1), &out);
  return out;
}

void DenseRanking::rankRanges(std::span<const int32_t> rows, std::pair<int64_t, int64_t>* out) {
  resolve(std::vector<int32_t>(rows.begin(), rows.end()));
  // Exact rows are held to the same width here; that only widens a range.
  // Rows are counted in blocks that stay in cache while every target passes
  // over them.
  std::vector<double> above, below;
  std::vector<size_t> slots;
  for (size_t k = 0; k < rows.size(); ++k) {
    const double s = approx_[rows[k]];
    if (std::isnan(s) || unresolved_ == 0) {
      out[k].first = out[k].second = rank(rows[k]);
      continue;
    }
    above.push_back(s + width_);
    below.push_back(s - width_);
    slots.push_back(k);
  }
  if (slots.empty()) return;
  const size_t t = slots.size();
  std::vector<int64_t> surely(t, 0), possibly(t, 0);
  const double* a = approx_.data();
  const int32_t n = size();
  constexpr int32_t kBlock = 2048;
  for (int32_t first = 0; first < n; first += kBlock) {
    countBeyond(a, first, std::min(n, first + kBlock), above.data(), below.data(), t, surely.data(), possibly.data());
  }
  for (size_t j = 0; j < t; ++j) out[slots[j]] = {1 + surely[j], possibly[j]};  // x itself counted once in possibly
}

int64_t DenseRanking::rank(int32_t x) {
  const double s = score(x);
  const int32_t n = size();
  if (std::isnan(s)) {
    // NaN goes after every number and after earlier NaNs.
    const std::vector<double>& all = allScores();
    int64_t before = 0;
    for (int32_t y = 0; y < n; ++y) before += !std::isnan(all[y]) || y < x;
    return before + 1;
  }
  // Rows within the width of s must be exact; the others are on the same
  // side of s as their approximation.
  if (unresolved_ > 0) {
    std::vector<int32_t> unsure;
    const double above = s + width_, below = s - width_;
    for (int32_t y = 0; y < n; ++y) {
      if (!exact_[y] && approx_[y] >= below && approx_[y] <= above) unsure.push_back(y);
    }
    resolve(unsure);
  }
  int64_t before = 0;
  const double* a = approx_.data();
  for (int32_t y = 0; y < x; ++y) before += a[y] >= s;
  for (int32_t y = x + 1; y < n; ++y) before += a[y] > s;
  return before + 1;
}

}  // namespace mnemora
