// Rows inserted into and removed from a built matrix or lexical index leave
// it equal to one built afresh from the changed list.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

std::vector<float> randomVector(std::mt19937& rng, int width) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(width);
  for (float& x : v) x = d(rng);
  return v;
}

void expectSameMatrix(const VectorMatrix& a, const std::vector<std::vector<float>>& vectors) {
  const VectorMatrix b = VectorMatrix::fromVectors(vectors);
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.width(), b.width());
  for (int32_t i = 0; i < a.rows(); ++i) {
    EXPECT_EQ(a.row(i), b.row(i)) << i;
    EXPECT_EQ(a.rowWidth(i), b.rowWidth(i)) << i;
    // The coarse pass's bound follows its row.
    EXPECT_EQ(VectorMatrixAccess::coarseErrors(a)[i], VectorMatrixAccess::coarseErrors(b)[i]) << i;
  }
  // The block scan sees the moved rows (and zero padding) too.
  std::vector<float> q = vectors.empty() ? std::vector<float>() : vectors.back();
  std::vector<float> x(a.rows()), y(b.rows());
  a.dotAll(q, x.data());
  b.dotAll(q, y.data());
  EXPECT_EQ(x, y);
}

struct MatrixStep {
  bool insert;
  int at;  // from the end when negative
  int width;
};

TEST(VectorMatrixChanges, InsertAndEraseMatchAFreshBuild) {
  // Block boundaries (16 rows), the first and the last row, and rows of
  // another width (kept aside) or without a vector.
  const std::vector<std::vector<MatrixStep>> cases = {
      {{true, -1, 8}, {true, 0, 8}, {false, 0, 8}, {false, -1, 8}},
      {{true, 15, 8}, {true, 16, 8}, {true, 17, 8}, {false, 16, 8}, {false, 15, 8}, {false, 0, 8}},
      {{true, 5, 3}, {true, 9, 8}, {false, 5, 8}, {true, 2, 0}, {false, 2, 8}},
      {{false, 31, 8}, {false, 30, 8}, {false, 0, 8}, {true, 0, 8}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::mt19937 rng(static_cast<unsigned>(c + 1));
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 33; ++i) vectors.push_back(randomVector(rng, 8));
    VectorMatrix m = VectorMatrix::fromVectors(vectors);
    for (const MatrixStep& s : cases[c]) {
      const int n = static_cast<int>(vectors.size());
      if (s.insert) {
        const int at = s.at < 0 ? n : std::min(s.at, n);
        std::vector<float> v = randomVector(rng, s.width);
        vectors.insert(vectors.begin() + at, v);
        m.insertRow(at, v);
      } else {
        const int at = s.at < 0 ? n - 1 : std::min(s.at, n - 1);
        vectors.erase(vectors.begin() + at);
        m.eraseRow(at);
      }
      expectSameMatrix(m, vectors);
    }
  }
}

// Rows streamed in one by one (as a loader hands them over) against the
// plain rules: the width is the most common length, the earliest wins a
// tie; other lengths and empty rows are kept aside; each matrix row is held
// as its split halves (zero lanes for rows kept aside), and a row with a high
// half that is not finite is marked for exact comparison.
TEST(VectorMatrixStream, AppendedRowsFollowThePlainRules) {
  struct Case {
    const char* name;
    std::vector<int> widths;  // per row; -1: a row of width 8 holding a float that rounds up to infinity
    int32_t expected;         // the count given to beginRows
    int32_t width;
  };
  const std::vector<Case> cases = {
      {"one width", std::vector<int>(40, 8), 40, 8},
      {"count given too low", std::vector<int>(40, 8), 3, 8},
      {"leading empty rows past a block", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8}, 20, 8},
      {"leading empty rows filling a block", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8}, 18, 8},
      {"first width a minority", {3, 8, 8, 3, 8, 0, 8}, 7, 8},
      {"tie: the earlier length", {3, 8, 8, 3}, 0, 3},
      {"nothing but empty rows", {0, 0, 0}, 3, 0},
      {"no rows", {}, 0, 0},
      {"a row with a high half not finite", {8, -1, 8, 8}, 4, 8},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> vectors;
    for (int w : c.widths) {
      vectors.push_back(randomVector(rng, w < 0 ? 8 : w));
      if (w < 0) vectors.back()[2] = 3.4e38f;
    }
    VectorMatrix m;
    m.beginRows(c.expected);
    for (const auto& v : vectors) m.appendRow(v);
    m.endRows();
    ASSERT_EQ(m.rows(), static_cast<int32_t>(vectors.size()));
    ASSERT_EQ(m.width(), c.width);
    const Word16* high = VectorMatrixAccess::high(m);
    const Word16* low = VectorMatrixAccess::low(m);
    for (int32_t i = 0; i < m.rows(); ++i) {
      EXPECT_EQ(m.row(i), vectors[i]) << i;
      const bool inMatrix = !vectors[i].empty() && static_cast<int32_t>(vectors[i].size()) == c.width;
      const bool plain = inMatrix && c.widths[i] >= 0;
      EXPECT_EQ(VectorMatrixAccess::inMatrix(m, i), inMatrix) << i;
      const auto& special = VectorMatrixAccess::special(m);
      EXPECT_EQ(std::count(special.begin(), special.end(), i), plain ? 0 : 1) << i;
      for (int32_t d = 0; d < m.width(); ++d) {
        const size_t at = static_cast<size_t>(i / kLanes) * m.width() + d;
        uint32_t bits = 0;
        if (inMatrix) std::memcpy(&bits, &vectors[i][d], 4);
        EXPECT_EQ(high[at].v[i % kLanes], highHalf(bits)) << i << " " << d;
        EXPECT_EQ(low[at].v[i % kLanes], lowHalf(bits)) << i << " " << d;
      }
    }
    for (const auto& q : vectors) {
      std::vector<float> out(m.rows());
      m.dotAll(q, out.data());
      for (int32_t i = 0; i < m.rows(); ++i) EXPECT_EQ(out[i], static_cast<float>(ref::similarity(q, vectors[i])));
    }
  }
}

TEST(VectorMatrixChanges, RandomSequenceKeepsRankingsExact) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 40; ++i) vectors.push_back(randomVector(rng, 12));
  VectorMatrix m = VectorMatrix::fromVectors(vectors);
  for (int step = 0; step < 200; ++step) {
    const int n = static_cast<int>(vectors.size());
    if (n == 0 || rng() % 2 == 0) {
      const int at = static_cast<int>(rng() % (n + 1));
      std::vector<float> v = randomVector(rng, 12);
      vectors.insert(vectors.begin() + at, v);
      m.insertRow(at, v);
    } else {
      const int at = static_cast<int>(rng() % n);
      vectors.erase(vectors.begin() + at);
      m.eraseRow(at);
    }
  }
  expectSameMatrix(m, vectors);
  // The moved high halves still bound every score soundly.
  std::vector<float> importance(vectors.size(), 0.5f);
  std::vector<double> ages(vectors.size(), 1.0);
  const std::vector<float> q = randomVector(rng, 12);
  DenseRanking ranking(m, q, importance, ages, ScoreWeights{});
  const std::vector<DenseHit> top = ranking.top(5), expected = ref::rankDense(q, vectors, importance, ages, {});
  ASSERT_EQ(top.size(), 5u);
  for (size_t k = 0; k < top.size(); ++k) {
    EXPECT_EQ(top[k].index, expected[k].index);
    EXPECT_EQ(top[k].score, expected[k].score);
  }
}

void expectSameLexical(const LexicalIndex& a, const std::vector<std::string>& texts) {
  LexicalIndex b;
  b.build(texts, nullptr);
  ASSERT_EQ(a.documentCount(), b.documentCount());
  EXPECT_EQ(a.distinctTerms(), b.distinctTerms());
  EXPECT_EQ(a.averageLength(), b.averageLength());
  for (int32_t d = 0; d < a.documentCount(); ++d) EXPECT_EQ(a.documentLength(d), b.documentLength(d));
  for (const char* q : {"alpha beta", "gamma", "delta alpha alpha", "咖啡豆", "zeta eta theta"}) {
    const std::vector<LexicalHit> x = a.search(q, 1.5, 0.75), y = b.search(q, 1.5, 0.75);
    ASSERT_EQ(x.size(), y.size()) << q;
    for (size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].index, y[k].index) << q;
      EXPECT_EQ(x[k].score, y[k].score) << q;
    }
    for (const std::string& term : lexicalTokens(q)) {
      EXPECT_EQ(a.documentFrequency(term), b.documentFrequency(term)) << term;
      for (int32_t d = 0; d < a.documentCount(); ++d) EXPECT_EQ(a.termCount(d, term), b.termCount(d, term));
    }
  }
}

TEST(LexicalIndexChanges, RandomInsertsAndRemovalsMatchAFreshBuild) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "咖啡豆", "zeta", "eta", "theta"};
  std::mt19937 rng(11);
  auto sentence = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 6);  // empty texts too
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(sentence());
  LexicalIndex index;
  index.build(texts, nullptr);
  for (int step = 0; step < 120; ++step) {
    const int n = static_cast<int>(texts.size());
    if (n == 0 || rng() % 2 == 0) {
      const int at = static_cast<int>(rng() % (n + 1));
      const std::string t = sentence();
      texts.insert(texts.begin() + at, t);
      index.insertDocument(at, t);
    } else {
      const int at = static_cast<int>(rng() % n);
      index.eraseDocument(at, texts[at]);
      texts.erase(texts.begin() + at);
    }
    if (step % 10 == 0) expectSameLexical(index, texts);
  }
  expectSameLexical(index, texts);
  // Down to nothing and back.
  while (!texts.empty()) {
    index.eraseDocument(0, texts[0]);
    texts.erase(texts.begin());
  }
  expectSameLexical(index, texts);
  texts.push_back("alpha gamma");
  index.insertDocument(0, texts[0]);
  expectSameLexical(index, texts);
}

}  // namespace
}  // namespace mnemora
