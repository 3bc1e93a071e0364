#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "reference.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

TEST(DenseScore, TermsAndAges) {
  const ScoreWeights w;
  EXPECT_EQ(w.ar, 0.05);
  EXPECT_EQ(w.ai, 0.2);
  EXPECT_EQ(w.arel, 1.0);
  EXPECT_EQ(w.tau, 168.0);
  // Ages run from the last read; a last read in the future counts as now.
  EXPECT_EQ(ageHoursSince(1000, 1000 + 7200), 2.0);
  EXPECT_EQ(ageHoursSince(1000 + 7200, 1000), 0.0);
  EXPECT_EQ(recencyOf(0.0, 168.0), 1.0);
  EXPECT_NEAR(recencyOf(168.0, 168.0), 0.367879, 1e-6);
  // A negative age (taken unchanged from a record) gives a recency above 1.
  EXPECT_GT(recencyOf(-10.0, 168.0), 1.0);
  EXPECT_EQ(denseScore(0.9f, 1.0, 0.5, w), static_cast<double>(0.9f) * 0.2 + 1.0 * 0.05 + 0.5 * 1.0);
}

TEST(RankDense, CosineRulesAndOrder) {
  const std::vector<float> q = {1.0f, 0.0f};
  const std::vector<float> same = {1.0f, 0.0f}, other = {0.0f, 1.0f}, wide = {1.0f, 0.0f, 0.0f};
  std::vector<DenseCandidate> c = {
      {0.5f, 0.0, other},  // cosine 0
      {0.5f, 0.0, same},   // cosine 1
      {0.5f, 0.0, wide},   // other length: cosine 0
      {0.5f, 0.0, {}},     // no vector: cosine 0
  };
  std::vector<DenseHit> hits = rankDense(q, c, ScoreWeights{});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].index, 1);
  // The three equal scores keep their list order.
  EXPECT_EQ(hits[1].index, 0);
  EXPECT_EQ(hits[2].index, 2);
  EXPECT_EQ(hits[3].index, 3);
  EXPECT_EQ(hits[1].score, hits[3].score);

  // An empty query vector leaves importance and recency to decide.
  c[0].importance = 0.9f;
  hits = rankDense({}, c, ScoreWeights{});
  EXPECT_EQ(hits[0].index, 0);
  EXPECT_EQ(hits[1].index, 1);
}

TEST(VectorMatrix, MixedWidthsCompareLikePlainDots) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 37; ++i) {
    int kind = i % 5;
    vectors.push_back(kind == 0 ? std::vector<float>{} : ref::randomUnit(rng, kind == 1 ? 8 : 24));
  }
  VectorMatrix m = VectorMatrix::fromVectors(vectors);
  EXPECT_EQ(m.rows(), 37);
  EXPECT_EQ(m.width(), 24);  // the most common length
  for (size_t width : {24u, 8u, 5u, 0u}) {
    std::vector<float> q = width ? ref::randomUnit(rng, width) : std::vector<float>{};
    std::vector<float> out(m.rows(), -1.0f);
    m.dotAll(q, out.data());
    for (int i = 0; i < m.rows(); ++i) {
      SCOPED_TRACE(testing::Message() << "width " << width << " row " << i);
      const float expect = static_cast<float>(ref::similarity(q, vectors[i]));
      EXPECT_EQ(out[i], expect);
      EXPECT_EQ(m.dot(q, i), expect);
      EXPECT_EQ(m.row(i), vectors[i]);
    }
  }
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.rows(); ++j) EXPECT_EQ(m.dotRows(i, j), static_cast<float>(ref::similarity(vectors[i], vectors[j])));
  }
  EXPECT_EQ(m.dotRows(0, 99), 0.0f);
}

// Enough rows for the pass to be split between threads (and a last block
// that is not full), with rows outside the matrix: every product as the
// plain dot gives it, for all rows and for a listed few (repeats, rows
// sharing a block, rows out of range).
TEST(VectorMatrix, LargeMatricesCompareLikePlainDots) {
  std::mt19937 rng(23);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 4109; ++i) vectors.push_back(ref::randomUnit(rng, 16));
  vectors[5].clear();
  vectors[4100] = ref::randomUnit(rng, 9);
  vectors[17].assign(16, 1e6f);
  vectors[17][3] = 3.4e38f;  // a high half that is not finite
  vectors[18].assign(16, 1e6f);
  const VectorMatrix m = VectorMatrix::fromVectors(vectors);
  const std::vector<float> q = ref::randomUnit(rng, 16);
  std::vector<float> out(m.rows(), -1.0f);
  m.dotAll(q, out.data());
  for (int i = 0; i < m.rows(); ++i) {
    ASSERT_EQ(out[i], static_cast<float>(ref::similarity(q, vectors[i]))) << i;
  }
  const std::vector<int32_t> listed = {4108, 0, 1, 4100, 5, 17, 3000, 1, -1, 4109, 15, 16, 2048};
  std::vector<float> some(listed.size(), -1.0f);
  m.dotRows(q, listed, some.data());
  for (size_t k = 0; k < listed.size(); ++k) {
    const int32_t i = listed[k];
    const float expect = i < 0 || i >= m.rows() ? 0.0f : static_cast<float>(ref::similarity(q, vectors[i]));
    EXPECT_EQ(some[k], expect) << i;
  }
}

TEST(VectorMatrix, EmptyAndSingleRow) {
  VectorMatrix empty = VectorMatrix::fromVectors({});
  EXPECT_EQ(empty.rows(), 0);
  empty.dotAll(std::vector<float>{1.0f}, nullptr);
  VectorMatrix one = VectorMatrix::fromVectors({{0.6f, 0.8f}});
  float out = 0;
  one.dotAll(std::vector<float>{0.6f, 0.8f}, &out);
  EXPECT_EQ(out, 0.6f * 0.6f + 0.8f * 0.8f);
}

// The fast dense path against the plain formula on random stores, with many
// exact ties (repeated vectors, importances and ages).
TEST(DenseFastPath, SameRankingAsPlainFormula) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 300)(rng);
    const size_t width = round % 3 == 0 ? 7 : 64;
    std::vector<std::vector<float>> pool;
    for (int k = 0; k < 6; ++k) pool.push_back(ref::randomUnit(rng, width));
    std::vector<IndexEntry> rows(n);
    std::vector<std::vector<float>> vectors(n);
    std::vector<float> importance(n);
    std::vector<double> ages(n);
    const int64_t now = 1700000000;
    for (int i = 0; i < n; ++i) {
      int pick = std::uniform_int_distribution<int>(0, 7)(rng);
      vectors[i] = pick < 6 ? pool[pick] : pick == 6 ? std::vector<float>{} : ref::randomUnit(rng, width + 1);
      importance[i] = static_cast<float>(std::uniform_int_distribution<int>(0, 3)(rng)) / 4.0f;
      rows[i].vector = vectors[i];
      rows[i].importance = importance[i];
      rows[i].last_read = now - std::uniform_int_distribution<int>(-2, 3)(rng) * 3600;
      ages[i] = ageHoursSince(rows[i].last_read, now);
    }
    const std::vector<float> q = round % 4 == 0 ? pool[0] : ref::randomUnit(rng, width);
    const ScoreWeights w{0.1, 0.3, 1.0, 24.0};
    const std::vector<DenseHit> expect = ref::rankDense(q, vectors, importance, ages, w);

    const VectorMatrix m = VectorMatrix::fromEntries(rows);
    const std::vector<double> scores = denseScores(m, q, importance, ages, w);
    for (int top : {0, 1, 5, 10, n, n + 3}) {
      const std::vector<DenseHit> got = topDense(scores, top);
      ASSERT_EQ(static_cast<int>(got.size()), std::min(std::max(top, 0), n));
      for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].index, expect[r].index) << "round " << round << " rank " << r;
        ASSERT_EQ(got[r].score, expect[r].score);
      }
    }
    std::vector<DenseCandidate> cands;
    for (int i = 0; i < n; ++i) cands.push_back({importance[i], ages[i], vectors[i]});
    const std::vector<DenseHit> plain = rankDense(q, cands, w);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(plain[i].index, expect[i].index);
      ASSERT_EQ(plain[i].score, expect[i].score);
    }
  }
}

TEST(DenseFastPath, WideVectorsSumInDimensionOrder) {
  // Values chosen so that any reordering or fused multiply-add of the float
  // sum shows up in the last bits.
  std::mt19937 rng(3);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 50; ++i) {
    std::vector<float> v(512);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng) * std::pow(10.0f, std::uniform_int_distribution<int>(-3, 3)(rng));
    vectors.push_back(v);
  }
  VectorMatrix m = VectorMatrix::fromVectors(vectors);
  std::vector<float> out(50);
  for (int i = 0; i < 50; ++i) {
    m.dotAll(vectors[i], out.data());
    for (int j = 0; j < 50; ++j) ASSERT_EQ(out[j], static_cast<float>(ref::similarity(vectors[i], vectors[j])));
  }
}

}  // namespace
}  // namespace mnemora

namespace mnemora {
namespace {

TEST(TopDense, InfinitiesAndNanKeepATotalOrder) {
  const double nan = std::nan(""), inf = INFINITY;
  const std::vector<double> scores = {nan, 1.0, -inf, 1.0, nan, inf, 0.5, 1.0};
  std::vector<int32_t> order;
  for (const DenseHit& h : topDense(scores, 8)) order.push_back(h.index);
  EXPECT_EQ(order, (std::vector<int32_t>{5, 1, 3, 7, 6, 2, 0, 4}));
  for (int n = 1; n <= 8; ++n) {
    std::vector<int32_t> head;
    for (const DenseHit& h : topDense(scores, n)) head.push_back(h.index);
    EXPECT_EQ(head, std::vector<int32_t>(order.begin(), order.begin() + n)) << n;
  }
}

}  // namespace
}  // namespace mnemora
