#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

TEST(FuseRrf, BothListsBeatOneList) {
  // Index 7 is first in both lists (2/61); 3 is first in A only (1/61).
  EXPECT_EQ(fuseRrf({3, 7}, {7}, 5, 60), (std::vector<int32_t>{7, 3}));
  EXPECT_EQ(fuseRrf({7, 3}, {7}, 5, 60), (std::vector<int32_t>{7, 3}));
  // Equal fused scores keep the first appearance first.
  EXPECT_EQ(fuseRrf({1, 2}, {2, 1}, 5, 60), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(fuseRrf({}, {4, 9}, 5, 60), (std::vector<int32_t>{4, 9}));
  EXPECT_EQ(fuseRrf({1, 2, 3}, {}, 2, 60), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(fuseRrf({1, 2, 3}, {}, 0, 60).empty());
  // An index listed twice in one list gets both terms.
  EXPECT_EQ(fuseRrf({1, 2, 2}, {}, 5, 60), (std::vector<int32_t>{2, 1}));
}

// The shape the service fuses: a first list cut to exactly `count` entries and
// a second list far longer, sharing some items deep down; the long tail of the
// second list must not change the result. Duplicates in the first list (fewer
// distinct items than `count`) let deep items of the second one in.
TEST(FuseRrf, LongSecondListBehindAFullFirstList) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const int count = 1 + static_cast<int>(rng() % 12);
    const int universe = 3 * count + 20;
    std::vector<int32_t> a, b;
    const bool duplicates = round % 4 == 0;
    std::vector<int32_t> pool(universe);
    for (int i = 0; i < universe; ++i) pool[i] = i;
    std::shuffle(pool.begin(), pool.end(), rng);
    for (int i = 0; i < count; ++i) a.push_back(duplicates ? pool[rng() % 3] : pool[i]);
    std::shuffle(pool.begin(), pool.end(), rng);
    b.assign(pool.begin(), pool.begin() + universe / 2 + static_cast<int>(rng() % (universe / 2)));
    if (round % 5 == 0) b.push_back(b.front());  // one item listed twice
    SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
    EXPECT_EQ(fuseRrf(a, b, count, 60), ref::fuseRrf(a, b, count, 60));
    EXPECT_EQ(fuseRrf(a, b, count - 1, 60), ref::fuseRrf(a, b, count - 1, 60));
  }
  // Two items only, both lists repeating the first: the second item, deep in
  // the second list, still gets the last place.
  EXPECT_EQ(fuseRrf({1, 1}, {1, 1, 2}, 2, 60), (std::vector<int32_t>{1, 2}));
}

// The hits ranked in full and fused by the plain reference.
std::vector<int32_t> fuseWholeRanking(const std::vector<int32_t>& a, std::vector<LexicalHit> hits, int32_t count) {
  std::sort(hits.begin(), hits.end(), [](const LexicalHit& x, const LexicalHit& y) {
    return ranksBefore(x.score, x.index, y.score, y.index);
  });
  std::vector<int32_t> b;
  for (const LexicalHit& h : hits) b.push_back(h.index);
  return ref::fuseRrf(a, b, count, 60);
}

// Hits in document order with few distinct scores (ties everywhere), a first
// list that shares some of them; the hits ranked in full and fused by the
// plain reference must give the same result as the partly sorted fusion.
TEST(FuseRrfHits, SameAsFusingTheWholeRanking) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int count = 1 + static_cast<int>(rng() % 16);
    const int universe = 2 * count + static_cast<int>(rng() % 400);
    const int distinct = 1 + static_cast<int>(rng() % 6);
    // Every fifth round mixes in values whose order is easy to get wrong:
    // NaN (last), both zeros (equal), negatives and infinities.
    const std::vector<double> odd = {std::nan(""), -0.0, 0.0, -1.5, std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(), 1e-300};
    std::vector<LexicalHit> hits;
    for (int doc = 0; doc < universe; ++doc) {
      if (rng() % 3 == 0) continue;
      const bool special = round % 5 == 0 && rng() % 4 == 0;
      hits.push_back({doc, special ? odd[rng() % odd.size()] : 0.5 * static_cast<double>(rng() % distinct)});
    }
    std::vector<int32_t> a;
    const bool duplicates = round % 7 == 0;
    for (int i = 0; i < count + static_cast<int>(rng() % 3); ++i)
      a.push_back(static_cast<int32_t>(rng() % (duplicates ? 3 : universe)));
    std::shuffle(hits.begin(), hits.end(), rng);  // any order is accepted
    SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
    EXPECT_EQ(fuseRrfHits(a, hits, count, 60), fuseWholeRanking(a, hits, count));
    EXPECT_EQ(fuseRrfHits(a, hits, count - 1, 60), fuseWholeRanking(a, hits, count - 1));
  }
}

// Thousands of hits with scores of every kind of spread: most of them far
// from the first list's items in the ranking, some in the same narrow band
// as them, a few far outside it. Every hit must still count before exactly
// the items it ranks before.
TEST(FuseRrfHits, ManyDistinctScores) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<std::function<double()>> spreads = {
      [&] { return 20.0 * unit(rng); },                                          // even
      [&] { return unit(rng) < 0.98 ? 5.0 + 1e-9 * unit(rng) : 1e6 * unit(rng); },  // a band and far outliers
      [&] { return std::ldexp(unit(rng), static_cast<int>(rng() % 2000) - 1000); },    // every binade
      [&] { return unit(rng) < 0.9 ? 3.0 + unit(rng) : (rng() % 2 ? std::nan("") : -0.0); },
  };
  for (int round = 0; round < 40; ++round) {
    const auto& score = spreads[round % spreads.size()];
    const int universe = 2000 + static_cast<int>(rng() % 20000);
    std::vector<LexicalHit> hits;
    for (int doc = 0; doc < universe; ++doc) {
      if (rng() % 4 == 0) continue;
      hits.push_back({doc, score()});
    }
    // Ties with a tracked item now and then: a hit copies another's score.
    for (int t = 0; t < 50; ++t) hits[rng() % hits.size()].score = hits[rng() % hits.size()].score;
    const int count = 8 + static_cast<int>(rng() % 120);
    std::vector<int32_t> a;
    for (int i = 0; i < count; ++i) a.push_back(static_cast<int32_t>(rng() % universe));
    std::shuffle(hits.begin(), hits.end(), rng);
    SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
    EXPECT_EQ(fuseRrfHits(a, hits, count, 60), fuseWholeRanking(a, hits, count));
  }
}

// Dense scores and lexical hits drawn from few distinct values, so ties are
// everywhere; sizes large enough to leave both exact heads.
struct FuseCase {
  int n;
  int hits;
  int distinctScores;
  int count;
};

// Items far apart or negative in the first list (not row numbers): the
// fusion still finds them among the hits.
TEST(FuseRrfHits, FirstListOfAnyNumbers) {
  const int32_t big = std::numeric_limits<int32_t>::max(), small = std::numeric_limits<int32_t>::min();
  std::vector<LexicalHit> hits;
  for (int32_t doc = 0; doc < 40; ++doc) hits.push_back({doc, 1.0 + (doc % 5)});
  hits.push_back({big, 2.0});
  hits.push_back({-7, 6.0});
  for (const std::vector<int32_t>& a : {std::vector<int32_t>{big, 3, 0, 12}, std::vector<int32_t>{small, -7, 30, 2},
                                        std::vector<int32_t>{-7, -8, 39, 38}}) {
    EXPECT_EQ(fuseRrfHits(a, hits, 3, 60), fuseWholeRanking(a, hits, 3));
  }
}

TEST(FuseDenseLexical, SameAsFusingFullRankings) {
  const FuseCase cases[] = {
      {0, 0, 1, 5},     {1, 0, 1, 5},      {3, 3, 2, 5},       {10, 0, 5, 5},     {50, 50, 3, 5},
      {2000, 1500, 7, 5}, {3000, 40, 1000, 5}, {3000, 2500, 2, 10}, {5000, 4000, 50000, 5}, {4000, 3900, 1, 5},
      {2500, 2000, 5000, 200}, {1500, 100, 3, 1},
  };
  std::mt19937 rng(17);
  for (const FuseCase& fc : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "n " << fc.n << " hits " << fc.hits << " round " << round);
      std::vector<double> dense(fc.n);
      for (double& s : dense) s = std::uniform_int_distribution<int>(0, fc.distinctScores - 1)(rng) / 7.0;
      std::vector<int32_t> docs(fc.n);
      for (int i = 0; i < fc.n; ++i) docs[i] = i;
      std::shuffle(docs.begin(), docs.end(), rng);
      docs.resize(fc.hits);
      std::sort(docs.begin(), docs.end());
      std::vector<LexicalHit> hits;
      for (int32_t d : docs) hits.push_back({d, 1 + std::uniform_int_distribution<int>(0, fc.distinctScores - 1)(rng) / 3.0});

      std::vector<DenseHit> denseOrder;
      for (int i = 0; i < fc.n; ++i) denseOrder.push_back({i, dense[i]});
      std::stable_sort(denseOrder.begin(), denseOrder.end(), [](auto& x, auto& y) { return x.score > y.score; });
      std::vector<LexicalHit> lexOrder = hits;
      std::stable_sort(lexOrder.begin(), lexOrder.end(), [](auto& x, auto& y) { return x.score > y.score; });
      std::vector<int32_t> a, b;
      for (auto& h : denseOrder) a.push_back(h.index);
      for (auto& h : lexOrder) b.push_back(h.index);

      const std::vector<int32_t> expect = ref::fuseRrf(a, b, fc.count, 60);
      EXPECT_EQ(fuseRrf(a, b, fc.count, 60), expect);
      EXPECT_EQ(fuseDenseLexical(dense, hits, fc.count, 60), expect);
      std::shuffle(hits.begin(), hits.end(), rng);  // any order of hits is accepted
      EXPECT_EQ(fuseDenseLexical(dense, hits, fc.count, 60), expect);
    }
  }
}

TEST(FuseDenseLexical, HitOutsideTheDenseListStillFuses) {
  const std::vector<double> dense = {0.5, 0.9};
  const std::vector<LexicalHit> hits = {{5, 2.0}};
  EXPECT_EQ(fuseDenseLexical(dense, hits, 5, 60), ref::fuseRrf({1, 0}, {5}, 5, 60));
}

TEST(SelectMmr, LambdaExtremes) {
  const std::vector<float> q = {1.0f, 0.0f};
  // Rows: close to the query, a duplicate of row 0, orthogonal, opposite.
  const std::vector<std::vector<float>> v = {{0.8f, 0.6f}, {0.8f, 0.6f}, {0.0f, 1.0f}, {-1.0f, 0.0f}, {0.6f, -0.8f}};
  const VectorMatrix m = VectorMatrix::fromVectors(v);
  // lambda 1: by similarity to the query, earlier candidate first on ties.
  EXPECT_EQ(selectMmr(q, m, {2, 1, 0, 3, 4}, 5, 1.0), (std::vector<int32_t>{1, 0, 4, 2, 3}));
  // lambda 0: first candidate, then the least redundant each time (negative
  // similarities count as 0, ties to the earlier candidate).
  EXPECT_EQ(selectMmr(q, m, {0, 1, 2, 3, 4}, 5, 0.0), (std::vector<int32_t>{0, 3, 4, 2, 1}));
  // Repeated candidates are taken once; count trims.
  EXPECT_EQ(selectMmr(q, m, {0, 0, 2}, 5, 0.7), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(selectMmr(q, m, {0, 2, 3}, 1, 0.7), (std::vector<int32_t>{0}));
  EXPECT_TRUE(selectMmr(q, m, {}, 3, 0.7).empty());
  // The redundancy penalty moves the duplicate behind a different row.
  EXPECT_EQ(selectMmr(q, m, {0, 1, 4}, 2, 0.5), (std::vector<int32_t>{0, 4}));
}

}  // namespace
}  // namespace mnemora
