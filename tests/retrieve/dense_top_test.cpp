// topRecencyDense and rowsAtLeast against the plain reference: every listed row scored
// exactly and stably sorted. The pass over the high halves may only save work,
// never change the head (values, order or ties).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "reference.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

struct TopCase {
  const char* name;
  int rows;
  int width;
  int keep;
  double arel;
  int distinct;       // > 0: vectors drawn from this many, so many ties
  bool subset;        // list every third row only
  bool odd;           // rows of another width, empty, large and with high halves not finite
  bool nanWeights;    // the second term NaN for some rows
  bool shuffled = false;  // rows listed out of order, some twice, some outside the matrix
};

std::vector<DenseHit> reference(const std::vector<std::vector<float>>& vectors, const std::vector<float>& q,
                                const std::vector<int32_t>& rows, const std::vector<double>& first,
                                const std::vector<double>& second, double arel, int keep) {
  std::vector<DenseHit> all;
  for (size_t k = 0; k < rows.size(); ++k) {
    const bool inside = rows[k] >= 0 && static_cast<size_t>(rows[k]) < vectors.size();
    const double c = inside ? ref::similarity(q, vectors[rows[k]]) : 0.0;
    double s = c * arel + first[k] + second[k];
    if (std::isnan(s)) s = -std::numeric_limits<double>::infinity();
    all.push_back({static_cast<int32_t>(k), s});
  }
  std::stable_sort(all.begin(), all.end(), [](const DenseHit& a, const DenseHit& b) { return a.score > b.score; });
  if (static_cast<int>(all.size()) > keep) all.resize(keep);
  return all;
}

TEST(TopRecencyDense, EqualsExactScoringOfEveryRow) {
  const TopCase cases[] = {
      {"small, exact path", 50, 16, 64, 1.0, 0, false, false, false},
      {"many rows", 3000, 24, 64, 1.0, 0, false, false, false},
      {"both threads", 20000, 16, 20, 1.0, 0, false, false, false},
      {"ties everywhere", 4000, 16, 64, 1.0, 7, false, false, false},
      {"listed subset", 4000, 16, 10, 0.5, 0, true, false, false},
      {"odd rows", 2000, 16, 64, 1.0, 0, false, true, false},
      {"odd rows on both threads", 20000, 16, 20, 1.0, 0, false, true, false},
      {"NaN scores", 2000, 16, 64, 1.0, 0, false, false, true},
      {"weight zero", 2000, 16, 8, 0.0, 0, false, false, false},
      {"negative weight", 2000, 16, 8, -1.0, 0, false, false, false},
      {"rows out of order", 3000, 16, 64, 1.0, 0, false, false, false, true},
      {"rows out of order on both threads", 20000, 16, 20, 1.0, 5, false, true, false, true},
  };
  for (const TopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto draw = [&](int width) {
      std::vector<float> v(width);
      float norm = 0;
      for (float& x : v) {
        x = nd(rng);
        norm += x * x;
      }
      for (float& x : v) x /= std::sqrt(norm);
      return v;
    };
    std::vector<std::vector<float>> pool;
    for (int i = 0; i < c.distinct; ++i) pool.push_back(draw(c.width));
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < c.rows; ++i) vectors.push_back(c.distinct > 0 ? pool[rng() % c.distinct] : draw(c.width));
    if (c.odd) {
      vectors[3] = draw(c.width + 1);
      vectors[7].clear();
      vectors[11].assign(c.width, 1e6f);
      vectors[11][0] = 3.4e38f;
      vectors[13].assign(c.width, 1e6f);
      vectors[12] = vectors[0];
      // In the second thread's half too: a row whose first value's high half
      // rounds to infinity (no bound rules it out, so it is scored exactly)
      // and that reaches every threshold.
      if (c.rows > 10000) {
        std::vector<float> far = vectors[0];
        far[0] = std::copysign(3.4e38f, far[0]);
        vectors[c.rows - 5] = far;
      }
    }
    const VectorMatrix m = VectorMatrix::fromVectors(vectors);
    std::vector<float> q = c.distinct > 0 ? pool[0] : vectors[5];
    if (c.odd) q = vectors[0];
    std::vector<int32_t> rows;
    for (int i = 0; i < c.rows; ++i) {
      if (!c.subset || i % 3 == 0) rows.push_back(i);
    }
    if (c.shuffled) {
      std::shuffle(rows.begin(), rows.end(), rng);
      for (int i = 0; i < 40; ++i) rows.push_back(rows[rng() % rows.size()]);
      for (int32_t outside : {-1, c.rows, c.rows + 100}) rows.insert(rows.begin() + rng() % rows.size(), outside);
    }
    // Importance and age (hours) per listed row, the terms taken from them.
    // Few distinct values, so equal scores happen; odd rows add last reads
    // in the future and recencies below exp(-700).
    const ScoreWeights w{0.05, 0.2, c.arel, 168.0};
    std::vector<float> importance;
    std::vector<double> ages, first, second;
    for (size_t k = 0; k < rows.size(); ++k) {
      importance.push_back(static_cast<float>(rng() % 4) / 4.0f);
      if (rows[k] < 0 || rows[k] >= c.rows) importance.back() = 8.0f;  // in the head
      ages.push_back(168.0 * static_cast<double>(rng() % 3));
      if (c.odd && k % 9 == 1) ages.back() = k % 2 ? -3.5 : 168.0 * 800;
      if (c.nanWeights && k % 5 == 0) ages.back() = std::nan("");
      first.push_back(static_cast<double>(importance.back()) * w.ai);
      second.push_back(std::exp(-ages.back() / w.tau) * w.ar);
    }
    const std::vector<DenseHit> want = reference(vectors, q, rows, first, second, c.arel, c.keep);
    ExactCosines cosines;
    const std::vector<DenseHit> got = topRecencyDense(m, q, rows, importance, ages, w, c.keep, &cosines);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].index, want[k].index) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
    // The cosines handed back are the exact ones, and the head's rows are
    // among them.
    for (const auto& [row, cos] : cosines) {
      const bool inside = row >= 0 && static_cast<size_t>(row) < vectors.size();
      ASSERT_EQ(cos, inside ? static_cast<float>(ref::similarity(q, vectors[row])) : 0.0f) << row;
    }
    for (const DenseHit& h : got) {
      EXPECT_TRUE(std::any_of(cosines.begin(), cosines.end(), [&](const auto& x) { return x.first == rows[h.index]; }))
          << rows[h.index];
    }
    // From every row's cosine computed beforehand: the same head.
    std::vector<float> all(m.rows());
    m.dotAll(q, all.data());
    const std::vector<DenseHit> fromCosines = topLinearDense(all, rows, first, second, c.arel, c.keep);
    ASSERT_EQ(fromCosines.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(fromCosines[k].index, want[k].index) << k;
      EXPECT_EQ(fromCosines[k].score, want[k].score) << k;
    }

    // The rows at or above a threshold: the same rows and products as
    // comparing every row exactly, the boundary row (equal) included.
    std::vector<float> plain(vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) plain[i] = static_cast<float>(ref::similarity(q, vectors[i]));
    for (double t : {static_cast<double>(plain[c.rows / 2]), 0.45, 0.9, -1.0, 2.0}) {
      std::vector<std::pair<int32_t, float>> expect;
      for (int32_t i = 0; i < c.rows; ++i) {
        if (plain[i] >= t) expect.emplace_back(i, plain[i]);
      }
      EXPECT_EQ(rowsAtLeast(m, q, t), expect) << t;
    }
  }
}

// Rows whose values are far beyond any embedding's but finite, so their
// high halves are finite too: sums that overflow in the approximate pass (a
// row alternating +-3e38: +inf and -inf in its partial sums, NaN in all,
// exactly 0 in order), and a row whose exact sum overflows while the
// approximate one stays just below the largest float. Neither may be ruled
// out by a bound.
TEST(TopRecencyDense, RowsWithOverflowingSumsAreScoredExactly) {
  const int32_t width = 16;
  std::mt19937 rng(8);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 120; ++i) {
    std::vector<float> v(width);
    for (float& x : v) x = -std::uniform_real_distribution<float>(0.01f, 1.0f)(rng);  // negative products
    vectors.push_back(v);
  }
  std::vector<float> alternating(width);
  for (int32_t d = 0; d < width; ++d) alternating[d] = d % 2 ? -3e38f : 3e38f;
  vectors[40] = alternating;
  uint32_t nearMaxBits = 0x7F7F7FFFu;
  float nearMax;
  std::memcpy(&nearMax, &nearMaxBits, 4);
  vectors[70].assign(width, 0.0f);
  vectors[70][0] = nearMax;
  vectors[70][1] = 6.97e35f;
  const VectorMatrix m = VectorMatrix::fromVectors(vectors);
  for (float qv : {0.25f, 1.0f}) {
    SCOPED_TRACE(qv);
    const std::vector<float> q(width, qv);
    std::vector<int32_t> rows(vectors.size());
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<int32_t>(k);
    const std::vector<double> zero(rows.size(), 0.0);
    const std::vector<float> noImportance(rows.size(), 0.0f);
    // Weights that leave the cosine alone: the terms add exact zeros.
    const ScoreWeights cosineAlone{0.0, 0.0, 1.0, 168.0};
    const std::vector<DenseHit> got = topRecencyDense(m, q, rows, noImportance, zero, cosineAlone, 5);
    const std::vector<DenseHit> want = reference(vectors, q, rows, zero, zero, 1.0, 5);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].index, want[k].index) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
    for (double t : {-1.0, 0.0, std::numeric_limits<double>::infinity()}) {
      std::vector<std::pair<int32_t, float>> expect;
      for (size_t i = 0; i < vectors.size(); ++i) {
        const float p = static_cast<float>(ref::similarity(q, vectors[i]));
        if (p >= t) expect.emplace_back(static_cast<int32_t>(i), p);
      }
      EXPECT_EQ(rowsAtLeast(m, q, t), expect) << t;
    }
    const std::vector<float> importance(vectors.size(), 0.5f);
    const std::vector<double> ages(vectors.size(), 1.0);
    DenseRanking ranking(m, q, importance, ages, ScoreWeights{});
    const std::vector<DenseHit> top = ranking.top(5), expected = ref::rankDense(q, vectors, importance, ages, {});
    for (size_t k = 0; k < top.size(); ++k) {
      EXPECT_EQ(top[k].index, expected[k].index) << k;
      EXPECT_EQ(top[k].score, expected[k].score) << k;
    }
  }
}

// A query with an infinity: a row whose value there is tiny has an infinite
// product, and one whose value there is zero a bound that is not a number;
// neither may be ruled out.
TEST(RowsAtLeast, InfiniteProductsAreKept) {
  std::vector<std::vector<float>> vectors(40, std::vector<float>(16, 0.25f));
  vectors[9][0] = 1e-10f;
  vectors[20][0] = 0.0f;
  const VectorMatrix m = VectorMatrix::fromVectors(vectors);
  std::vector<float> q(16, 0.0f);
  q[0] = std::numeric_limits<float>::infinity();
  std::vector<std::pair<int32_t, float>> expect;
  for (int32_t i = 0; i < 40; ++i) {
    const float p = static_cast<float>(ref::similarity(q, vectors[i]));
    if (p >= 0.5) expect.emplace_back(i, p);
  }
  ASSERT_FALSE(expect.empty());
  EXPECT_EQ(rowsAtLeast(m, q, 0.5), expect);
}

}  // namespace
}  // namespace mnemora
