// Every kernel set this processor runs (portable, AVX2, AVX-512) must give
// the same exact results; the approximations must stay inside their bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

class KernelLevels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (useKernelLevel(GetParam()) != GetParam()) GTEST_SKIP() << "kernel level not supported here";
  }
  void TearDown() override { useKernelLevel(2); }
};

INSTANTIATE_TEST_SUITE_P(Levels, KernelLevels, testing::Values(0, 1, 2));

TEST_P(KernelLevels, ExactDotsMatchThePlainLoop) {
  std::mt19937 rng(47);
  for (size_t width : {1u, 15u, 33u, 512u}) {
    std::vector<std::vector<float>> v;
    for (int i = 0; i < 37; ++i) {
      std::vector<float> x(width);
      for (float& f : x) f = std::uniform_real_distribution<float>(-1, 1)(rng) * std::pow(10.0f, std::uniform_int_distribution<int>(-4, 2)(rng));
      v.push_back(x);
    }
    const VectorMatrix m = VectorMatrix::fromVectors(v);
    std::vector<float> out(v.size());
    m.dotAll(v[3], out.data());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(ref::similarity(v[3], v[i]))) << width;
    const std::vector<std::string> ids(v.size(), "x");
    const auto expect = ref::similarityEdges(ids, v, -0.5f, 3);
    const auto got = similarityEdges(ids, v, -0.5f, 3);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t e = 0; e < got.size(); ++e) ASSERT_EQ(got[e].w, expect[e].w);
  }
}

// The pass over the high halves: from any block-aligned first row to any
// last one, each row's approximate product as a plain sum over its high
// halves gives it (up to the float rounding of a sum in another order), and
// the exact product within the bound the rankings rely on. One query per
// width points along the first row's rounding errors, so that row meets the
// bound's main term with equality.
TEST_P(KernelLevels, CoarseRowsStayInsideTheirBound) {
  std::mt19937 rng(53);
  for (int32_t width : {1, 7, 16, 33, 384, 512}) {
    std::vector<std::vector<float>> v;
    for (int i = 0; i < 70; ++i) {
      std::vector<float> x(width);
      for (float& f : x) {
        const int pick = std::uniform_int_distribution<int>(0, 19)(rng);
        // Subnormal and large values too; a row past the largest norm with a
        // bound (2^60) has none.
        const float scale = pick == 0 ? 0x1p-140f : pick == 1 ? 0x1p40f : pick == 2 && i == 5 ? 0x1p100f : 1.0f;
        f = std::uniform_real_distribution<float>(-1, 1)(rng) * scale;
      }
      // Low halves just short of half a unit of the high half: the largest
      // rounding errors.
      if (i == 0) {
        for (float& f : x) {
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          bits = (bits & 0xFFFF0000u) | 0x7FFFu;
          std::memcpy(&f, &bits, 4);
        }
      }
      v.push_back(x);
    }
    const VectorMatrix m = VectorMatrix::fromVectors(v);
    const float* rowError = VectorMatrixAccess::coarseErrors(m);
    std::vector<float> random(width), aligned(width);
    for (float& f : random) f = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (int32_t d = 0; d < width; ++d) aligned[d] = (v[0][d] - highHalfValue(v[0][d])) * 0x1p10f;
    for (const std::vector<float>& q : {random, aligned}) {
      const CoarseDotBound bound = coarseDotBound(q.data(), width);
      const double g = (width + 1) * 0x1p-24 / (1 - (width + 1) * 0x1p-24);
      for (const auto& [first, last] : {std::pair<int, int>{0, 70}, {16, 33}, {48, 64}, {64, 70}}) {
        std::vector<float> approx(last - first + 1, -7.0f);
        approxRows(VectorMatrixAccess::high(m), first, last, width, q.data(), approx.data());
        ASSERT_EQ(approx[last - first], -7.0f);  // nothing written past the last row
        for (int r = first; r < last; ++r) {
          double sum = 0, mag = 0;
          for (int32_t d = 0; d < width; ++d) {
            sum += static_cast<double>(q[d]) * highHalfValue(v[r][d]);
            mag += std::fabs(static_cast<double>(q[d]) * highHalfValue(v[r][d]));
          }
          const float exact = plainDot(q.data(), v[r].data(), width);
          const double err = bound.error(rowError[r]);
          if (r == 5 && width >= 384) {
            EXPECT_EQ(err, HUGE_VAL) << width;  // a norm past 2^60
          }
          if (err == HUGE_VAL) continue;  // no bound: the sums may even overflow
          const double slack = g * mag * 1.01 + width * 0x1p-149;  // products below the normal range
          ASSERT_NEAR(approx[r - first], sum, slack) << width << " row " << r;
          ASSERT_LE(std::fabs(static_cast<double>(exact) - approx[r - first]), err) << width << " row " << r;
          if (r == 0) {  // still a bound that bounds: within 2^-7 of the row's size
            double norm = 0;
            for (float x : v[0]) norm += static_cast<double>(x) * x;
            EXPECT_LT(err, 0x1p-7 * bound.norm * std::sqrt(norm)) << width;
          }
        }
      }
    }
  }
}

TEST_P(KernelLevels, BoundedRankingMatchesExactScores) {
  std::mt19937 rng(53);
  for (size_t width : {9u, 64u, 512u}) {
    const int n = 600;
    std::vector<IndexEntry> rows(n);
    std::vector<std::vector<float>> vectors(n);
    std::vector<float> importance(n);
    std::vector<double> ages(n);
    const std::vector<float> centre = ref::randomUnit(rng, width);
    for (int i = 0; i < n; ++i) {
      vectors[i] = centre;
      for (float& f : vectors[i]) f += 1e-4f * std::normal_distribution<float>(0, 1)(rng);
      rows[i].vector = vectors[i];
      importance[i] = rows[i].importance = std::uniform_int_distribution<int>(0, 2)(rng) / 2.0f;
      ages[i] = std::uniform_int_distribution<int>(0, 3)(rng) * 10.0;
    }
    const VectorMatrix m = VectorMatrix::fromEntries(rows);
    const ScoreWeights w;
    const std::vector<DenseHit> expect = ref::rankDense(centre, vectors, importance, ages, w);
    DenseRanking dense(m, centre, importance, ages, w);
    // Every row's bounds hold its exact score before anything is resolved.
    for (const DenseHit& h : expect) {
      ASSERT_LE(dense.lower(h.index), h.score) << width << " row " << h.index;
      ASSERT_GE(dense.upper(h.index), h.score) << width << " row " << h.index;
    }
    const auto got = dense.top(50);
    for (size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].index, expect[r].index) << width << " #" << r;
      ASSERT_EQ(got[r].score, expect[r].score);
    }
    std::vector<int64_t> rankOf(n);
    for (int r = 0; r < n; ++r) rankOf[expect[r].index] = r + 1;
    for (int32_t i : {0, 7, 599, 300}) {
      const auto [lo, hi] = dense.rankRange(i);
      ASSERT_LE(lo, rankOf[i]);
      ASSERT_GE(hi, rankOf[i]);
      ASSERT_EQ(dense.rank(i), rankOf[i]);
    }
    // Fusion counts lexical positions with the same kernels.
    std::vector<LexicalHit> hits;
    for (int i = 0; i < n; i += 2) hits.push_back({i, static_cast<double>(i % 7)});
    std::vector<LexicalHit> lexOrder = hits;
    std::stable_sort(lexOrder.begin(), lexOrder.end(), [](auto& x, auto& y) { return x.score > y.score; });
    std::vector<int32_t> a, b;
    for (const DenseHit& h : expect) a.push_back(h.index);
    for (const LexicalHit& h : lexOrder) b.push_back(h.index);
    DenseRanking fresh(m, centre, importance, ages, w);
    EXPECT_EQ(fuseDenseLexical(fresh, hits, 10, 60), ref::fuseRrf(a, b, 10, 60));
  }
}

TEST_P(KernelLevels, RecencyApproximationStaysInBound) {
  std::vector<double> ages = {0.0, 1e-300, 0.5, 1.0, 167.9, 168.0, 10000.0, 117599.0, 117600.0, 117601.0, 1e9, -1.0, -0.0};
  std::mt19937 rng(59);
  for (int i = 0; i < 2000; ++i) ages.push_back(std::uniform_real_distribution<double>(0, 120000)(rng));
  const ScoreWeights w{1.0, 0.0, 0.0, 168.0};
  std::vector<float> zeros(ages.size(), 0.0f);
  std::vector<double> out(ages.size());
  approxScores(zeros.data(), zeros.data(), ages.data(), static_cast<int64_t>(ages.size()), w, out.data());
  for (size_t i = 0; i < ages.size(); ++i) {
    const double exact = std::exp(-ages[i] / w.tau);
    if (ages[i] < 0) {
      EXPECT_TRUE(std::isnan(out[i])) << ages[i];  // left to the exact path
    } else if (-ages[i] / w.tau < -700) {
      EXPECT_EQ(out[i], 0.0);
      EXPECT_LT(exact, 1e-300);
    } else {
      EXPECT_LE(std::fabs(out[i] - exact), kRecencyError * exact) << ages[i];
    }
  }
}

}  // namespace
}  // namespace mnemora
