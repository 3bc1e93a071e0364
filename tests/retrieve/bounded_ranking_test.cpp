// The bounded dense ranking (bounds from the high halves, exact scores on demand)
// and everything built on it against plain exact scoring, on stores made to
// stress the bounds: near-identical vectors, exact ties, rows outside the
// matrix or with high halves that are not finite, extreme ages and weights.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

// Every float splits into halves that join back bit for bit, and a finite
// high half lies within its stated distance of the float.
TEST(SplitHalves, JoinBackAndBoundTheFloat) {
  std::mt19937 rng(3);
  // The low halves sit on both sides of 0x8000, the halfway point at which the high half rounds up
  // instead of down. The outer loop takes all 65536 upper patterns, so both signs, every exponent,
  // infinities and NaNs occur.
  const uint16_t lows[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  for (uint32_t top = 0; top < 0x10000; ++top) {
    for (int k = 0; k < 7; ++k) {
      const uint32_t bits = top << 16 | (k < 6 ? lows[k] : rng() & 0xFFFFu);
      const uint16_t high = highHalf(bits), low = lowHalf(bits);
      ASSERT_EQ(joinHalves(high, low), bits) << std::hex << bits;
      // Joining must hold for NaN and infinity too, so it is checked before this skip. The
      // distance below has a meaning only for finite halves.
      if (!highHalfFinite(bits)) continue;
      float v, h;
      const uint32_t highBits = static_cast<uint32_t>(high) << 16;
      std::memcpy(&v, &bits, 4);
      std::memcpy(&h, &highBits, 4);
      ASSERT_TRUE(std::isfinite(v) && std::isfinite(h)) << std::hex << bits;
      // A high half keeps 7 fraction bits, so rounding moves a normal float by at most 2^-8 of its
      // size: 0x3F808000 is 1 + 2^-8, exactly that far from both neighbouring halves. Subnormals
      // need the absolute term: 0x00000001 has the high half 0, which makes the relative term 0
      // although the float is 2^-149.
      ASSERT_LE(std::fabs(static_cast<double>(v) - h), std::ldexp(std::fabs(h), -8) + std::ldexp(1.0, -134))
          << std::hex << bits;
    }
  }
  const struct {
    uint32_t bits;
    bool finite;
  } cases[] = {
      {0x3F800000u, true},   // 1
      {0x7F7F7FFFu, true},   // rounds down below the largest float
      {0x7F7F8000u, false},  // rounds up to infinity
      {0x7F800000u, false},  // infinity
      {0xFF800000u, false},
      {0x7FC00000u, false},  // NaN
      {0xFFFF8000u, false},  // a NaN whose rounding wraps around
      {0x00000001u, true},   // the smallest subnormal
      {0x80000000u, true},   // -0
  };
  for (const auto& c : cases) EXPECT_EQ(highHalfFinite(c.bits), c.finite) << std::hex << c.bits;
}

// Parallel arrays, one element per row. The matrix is built from rows, while the reference reads
// the separate vectors, importances and ages, so both sides must describe the same row at the same
// index.
struct Store {
  std::vector<IndexEntry> rows;
  std::vector<std::vector<float>> vectors;
  std::vector<float> importance;
  std::vector<double> ages;
};

// Vectors drawn around a few centres with perturbations down to 1e-6, so
// many scores lie closer together than any bound; some exact duplicates.
Store makeStore(std::mt19937& rng, int n, size_t width, bool oddRows) {
  Store s;
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 3; ++c) centres.push_back(ref::randomUnit(rng, width));
  for (int i = 0; i < n; ++i) {
    std::vector<float> v;
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
    if (oddRows && kind == 0) {
      v = {};
    } else if (oddRows && kind == 1) {
      v = ref::randomUnit(rng, width + 3);
    } else if (oddRows && kind == 2) {
      v = centres[0];
      v[0] = rng() % 2 ? 3.4e38f : 70000.0f;  // a high half not finite, or a large value
    } else if (kind < 6 && !s.vectors.empty()) {
      // The copied row may itself be an odd one. Copies tie exactly only when importance and age
      // agree as well, which is why both are often drawn from a few fixed values.
      v = s.vectors[std::uniform_int_distribution<size_t>(0, s.vectors.size() - 1)(rng)];
    } else {
      v = centres[kind % 3];
      const float scale = std::pow(10.0f, -std::uniform_int_distribution<int>(1, 6)(rng));
      // The result is not normalised again, so these products are not confined to -1 to 1.
      for (float& x : v) x += scale * std::normal_distribution<float>(0.0f, 1.0f)(rng);
    }
    s.vectors.push_back(v);
    IndexEntry e;
    e.id = "r" + std::to_string(i);
    e.vector = v;
    e.importance = std::uniform_int_distribution<int>(0, 4)(rng) / 4.0f;
    s.rows.push_back(e);
    s.importance.push_back(e.importance);
    const int ageKind = std::uniform_int_distribution<int>(0, 9)(rng);
    s.ages.push_back(ageKind == 0 ? 0.0 : ageKind == 1 ? 1e7 : ageKind == 2 ? 3.0 : std::uniform_real_distribution<double>(0, 500)(rng));
  }
  return s;
}

struct WeightCase {
  ScoreWeights w;
  bool negativeAges;
};

TEST(DenseRanking, SameAnswersAsExactScores) {
  // The weights are recency, importance, cosine and time constant. The cases switch terms off,
  // shorten the time constant to one hour or make it negative, and use a cosine weight of -1,
  // under which an upper bound on the cosine becomes a lower bound on the score.
  const WeightCase weights[] = {
      {{0.05, 0.2, 1.0, 168.0}, false}, {{0.3, 0.0, 1.0, 1.0}, false},  {{0.0, 0.0, 1.0, 168.0}, false},
      {{0.05, 0.2, -1.0, 168.0}, false}, {{0.05, 0.2, 0.0, 168.0}, false}, {{0.05, 0.2, 1.0, 168.0}, true},
      {{0.05, 0.2, 1.0, -5.0}, false},
  };
  std::mt19937 rng(31);
  int round = 0;
  for (const WeightCase& wc : weights) {
    for (size_t width : {7u, 16u, 40u, 512u}) {
      ++round;
      const int n = std::uniform_int_distribution<int>(1, width == 512 ? 400 : 1500)(rng);
      // With four widths per weight case the parity of round follows the width: 16 and 512 always
      // get odd rows, 7 and 40 never do. Adding or removing a width changes this pairing.
      Store s = makeStore(rng, n, width, round % 2 == 0);
      if (wc.negativeAges) {
        for (double& a : s.ages) a = -a;
      }
      const VectorMatrix m = VectorMatrix::fromEntries(s.rows);
      for (int qn = 0; qn < 3; ++qn) {
        SCOPED_TRACE(testing::Message() << "round " << round << " width " << width << " n " << n << " query " << qn);
        // Row 0 as the query puts many scores close together. In a store with odd rows it may be
        // empty or too wide, and then a random query of the right width replaces it.
        std::vector<float> q = qn == 0 ? s.vectors[0] : ref::randomUnit(rng, width);
        if (q.size() != width) q = ref::randomUnit(rng, width);
        const std::vector<DenseHit> expect = ref::rankDense(q, s.vectors, s.importance, s.ages, wc.w);
        // Turns the full reference ranking round, from rank to row into row to rank, counting from
        // 1 as rank and rankRange do.
        std::vector<int64_t> rankOf(n);
        for (int r = 0; r < n; ++r) rankOf[expect[r].index] = r + 1;

        // One object answers all the calls below, so they also check that what an earlier call
        // leaves behind does not change a later answer.
        DenseRanking dense(m, q, s.importance, s.ages, wc.w);
        for (int32_t top : {1, 5, 10, 300}) {
          const std::vector<DenseHit> got = dense.top(top);
          ASSERT_EQ(static_cast<int>(got.size()), std::min(top, n));
          for (size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r].index, expect[r].index) << "top " << top << " #" << r;
            ASSERT_EQ(got[r].score, expect[r].score);
          }
        }
        for (int probe = 0; probe < 12; ++probe) {
          const int32_t i = std::uniform_int_distribution<int32_t>(0, n - 1)(rng);
          // The range only has to contain the true rank; how narrow it is goes unchecked. It is
          // asked for before rank, which must settle the exact position.
          const auto [lo, hi] = dense.rankRange(i);
          ASSERT_LE(lo, rankOf[i]) << "row " << i;
          ASSERT_GE(hi, rankOf[i]) << "row " << i;
          ASSERT_EQ(dense.rank(i), rankOf[i]) << "row " << i;
          ASSERT_EQ(dense.cosine(i), static_cast<float>(ref::similarity(q, s.vectors[i])));
        }
        const std::vector<double>& all = dense.allScores();
        for (int r = 0; r < n; ++r) ASSERT_EQ(all[expect[r].index], expect[r].score);
      }
    }
  }
}

TEST(DenseRanking, QueryOfAnotherWidthOrEmpty) {
  std::mt19937 rng(37);
  Store s = makeStore(rng, 50, 16, true);
  const VectorMatrix m = VectorMatrix::fromEntries(s.rows);
  const ScoreWeights w;
  // Width 19 is the length of the odd rows makeStore adds to a store of width 16. Those rows can
  // therefore have a real cosine here, while the 16-wide ones count as 0; for the empty query
  // every cosine is 0.
  for (const std::vector<float>& q : {std::vector<float>{}, ref::randomUnit(rng, 19)}) {
    const std::vector<DenseHit> expect = ref::rankDense(q, s.vectors, s.importance, s.ages, w);
    DenseRanking dense(m, q, s.importance, s.ages, w);
    const std::vector<DenseHit> got = dense.top(50);
    for (size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].index, expect[r].index);
      ASSERT_EQ(got[r].score, expect[r].score);
    }
  }
}

// Fusion over the bounded ranking against fusing the full exact rankings.
TEST(FuseDenseLexical, BoundedRankingGivesThePlainFusion) {
  std::mt19937 rng(41);
  for (int round = 0; round < 24; ++round) {
    const size_t width = round % 3 == 0 ? 512 : 24;
    const int n = std::uniform_int_distribution<int>(1, width == 512 ? 700 : 2500)(rng);
    Store s = makeStore(rng, n, width, round % 2 == 1);
    const VectorMatrix m = VectorMatrix::fromEntries(s.rows);
    const ScoreWeights w{0.05, 0.2, 1.0, 168.0};
    const std::vector<float> q = ref::randomUnit(rng, width);
    const std::vector<DenseHit> dense = ref::rankDense(q, s.vectors, s.importance, s.ages, w);
    // Lexical scores from few values: ties, and hits spread over the dense
    // ranking (some at its very end).
    const int hits = std::uniform_int_distribution<int>(0, n)(rng);
    std::vector<int32_t> docs(n);
    for (int i = 0; i < n; ++i) docs[i] = i;
    std::shuffle(docs.begin(), docs.end(), rng);
    docs.resize(hits);
    // Shuffling, cutting and sorting leaves a random set of distinct rows in ascending order. The
    // stable sort below then puts the lower row first among equal lexical scores.
    std::sort(docs.begin(), docs.end());
    std::vector<LexicalHit> lexical;
    // Scores run from 1 to 6 in steps of 1/8, which a double holds exactly, so ties are exact.
    for (int32_t d : docs) lexical.push_back({d, 1 + std::uniform_int_distribution<int>(0, 40)(rng) / 8.0});
    std::vector<LexicalHit> lexOrder = lexical;
    std::stable_sort(lexOrder.begin(), lexOrder.end(), [](auto& x, auto& y) { return x.score > y.score; });
    std::vector<int32_t> a, b;
    for (const DenseHit& h : dense) a.push_back(h.index);
    for (const LexicalHit& h : lexOrder) b.push_back(h.index);
    for (int count : {1, 5, 20, 200}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " hits " << hits << " count " << count);
      // A new ranking for each count, so that a larger count cannot profit from scores worked out
      // for a smaller one.
      DenseRanking bounded(m, q, s.importance, s.ages, w);
      EXPECT_EQ(fuseDenseLexical(bounded, lexical, count, 60), ref::fuseRrf(a, b, count, 60));
    }
  }
}

// The whole `query` output against the formulas, on random stores with
// texts, edges and near-tied scores.
TEST(QueryReport, SameAsThePlainComputation) {
  std::mt19937 rng(43);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "咖啡", "豆子", "x", "Q7", "omega"};
  // Draws from the shared generator, so moving a call changes all data drawn after it. A count of
  // 0 gives an empty text.
  auto text = [&](int count) {
    std::string t;
    for (int i = 0; i < count; ++i) t += words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)] + " ";
    return t;
  };
  for (int round = 0; round < 16; ++round) {
    const size_t width = round % 4 == 0 ? 512 : 12;
    const int n = std::uniform_int_distribution<int>(0, width == 512 ? 500 : 1500)(rng);
    Store s = makeStore(rng, n, width, round % 2 == 0);
    const int64_t now = 1700000000;
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      // The report takes ages from last_read, so they are turned back into whole seconds here.
      // Every ninth row is moved two hours later: an age of 3 hours becomes 1, and an age of 0
      // becomes a read in the future.
      s.rows[i].last_read = now - static_cast<int64_t>(s.ages[i] * 3600) + (i % 9 == 0 ? 7200 : 0);
      texts.push_back(text(std::uniform_int_distribution<int>(0, 8)(rng)));
    }
    std::vector<Edge> edges;
    // The test on n keeps the distributions from getting an empty range when the store has no
    // rows. Ends lie at most five rows apart, so edges cluster, and loops and repeated pairs
    // occur.
    for (int e = 0; n > 1 && e < 3 * n; ++e) {
      const int x = std::uniform_int_distribution<int>(0, n - 1)(rng);
      const int y = std::clamp(x + std::uniform_int_distribution<int>(-5, 5)(rng), 0, n - 1);
      edges.push_back({s.rows[x].id, s.rows[y].id, std::uniform_int_distribution<int>(1, 10)(rng) / 10.0f, 0});
    }
    const RetrievalSnapshot snapshot = buildRetrievalSnapshot(s.rows, edges, texts, nullptr);
    for (int qn = 0; qn < 3; ++qn) {
      const std::string query = text(std::uniform_int_distribution<int>(1, 3)(rng));
      // The check for n == 0 must come first, since rows[0] does not exist in an empty store.
      const std::vector<float> qv = qn == 2 || n == 0 ? ref::randomUnit(rng, width) : s.rows[0].vector.size() == width ? s.rows[0].vector : ref::randomUnit(rng, width);
      // Without importance and recency the cosine alone decides, so copied vectors tie exactly.
      const ScoreWeights w = qn == 1 ? ScoreWeights{0.0, 0.0, 1.0, 168.0} : ScoreWeights{};
      EXPECT_EQ(formatQueryReport(snapshot, query, qv, w, now), ref::queryReport(s.rows, edges, texts, query, qv, w, now))
          << "round " << round << " query " << qn;
    }
  }
}

}  // namespace
}  // namespace mnemora
