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

// The half-precision copy of a row: every float as toHalf gives it (ties
// to even, below-normal values, overflow to infinity, NaN), and a row with
// an infinity or a NaN reported.
TEST_P(KernelLevels, HalfRowsMatchTheScalarConversion) {
  std::mt19937 rng(53);
  std::uniform_int_distribution<uint32_t> bits;
  const float edge[] = {0.0f, -0.0f, 65504.0f, 65519.99f, 65520.0f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-14f,
                        1.0f + 0x1p-11f, 1.0f + 0x3p-11f, -0x1.ffcp-15f, 3.0e-8f, 1e-45f};
  for (int round = 0; round < 400; ++round) {
    const int32_t n = std::uniform_int_distribution<int32_t>(0, 41)(rng);
    std::vector<float> in(n);
    for (float& f : in) {
      const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
      if (pick == 0) {
        f = edge[bits(rng) % (sizeof(edge) / sizeof(edge[0]))];
      } else if (pick == 1 && round % 4 == 1) {
        // Infinities and NaNs with other payloads than the one toHalf makes.
        const uint32_t special[] = {0x7F800000u, 0xFF800000u, 0x7FFFFFFFu, 0xFFC00001u, 0x7F800001u, 0x7FC00000u};
        std::memcpy(&f, &special[bits(rng) % 6], 4);
      } else if (pick == 1 && round % 4 == 0) {
        uint32_t b = bits(rng);  // any pattern: infinities and NaNs included
        std::memcpy(&f, &b, 4);
      } else {
        f = std::uniform_real_distribution<float>(-1, 1)(rng) * std::pow(2.0f, std::uniform_int_distribution<int>(-30, 17)(rng));
      }
    }
    std::vector<uint16_t> got(n + 1, 0xABCD), expect(n);
    bool special = false;
    for (int32_t d = 0; d < n; ++d) {
      expect[d] = toHalf(in[d]);
      special = special || (expect[d] & 0x7C00u) == 0x7C00u;
    }
    ASSERT_EQ(halfRow(in.data(), n, got.data()), !special) << round;
    for (int32_t d = 0; d < n; ++d) ASSERT_EQ(got[d], expect[d]) << round << " " << d << " " << in[d];
    ASSERT_EQ(got[n], 0xABCD);  // nothing written past the row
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
