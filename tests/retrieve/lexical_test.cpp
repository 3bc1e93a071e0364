#include <gtest/gtest.h>

#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

struct TokenCase {
  const char* text;
  std::vector<std::string> terms;
};

TEST(LexicalTokens, Table) {
  const TokenCase cases[] = {
      {"咖啡豆 coffee", {"咖啡", "啡豆", "coffee"}},
      {"a b c", {}},
      {"", {}},
      {"中", {}},
      {"x", {}},
      {"Hello, World42", {"hello", "world42"}},
      {"ab中文cd", {"ab", "中文", "cd"}},
      // A run is broken by anything that is not an ideograph.
      {"中文，中文", {"中文", "中文"}},
      {"中a文", {}},
      // Extension A counts; kana and hangul do not.
      {"\xE3\x90\x80\xE3\x90\x81", {"\xE3\x90\x80\xE3\x90\x81"}},
      {"かな한국", {}},
      // Accented letters split words; a cut-off sequence is one byte.
      {"naïve", {"na", "ve"}},
      {"ab\xE4\xB8", {"ab"}},
      {"ab\xF0", {"ab"}},
      {"tab\tsep", {"tab", "sep"}},
      {"dup dup", {"dup", "dup"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(lexicalTokens(c.text), c.terms) << c.text;
    std::vector<std::string> streamed;
    forEachLexicalToken(c.text, [&](std::string_view t) { streamed.emplace_back(t); });
    EXPECT_EQ(streamed, c.terms) << c.text;
  }
}

TEST(LexicalIndex, BuildStatistics) {
  LexicalIndex idx;
  EXPECT_EQ(idx.averageLength(), 1.0);
  idx.build({"alpha beta alpha", "", "beta gamma"}, nullptr);
  EXPECT_EQ(idx.documentCount(), 3);
  EXPECT_EQ(idx.documentLength(0), 3);
  EXPECT_EQ(idx.documentLength(1), 0);
  EXPECT_EQ(idx.averageLength(), 5.0 / 3.0);
  EXPECT_EQ(idx.documentFrequency("alpha"), 1);
  EXPECT_EQ(idx.documentFrequency("beta"), 2);
  EXPECT_EQ(idx.documentFrequency("delta"), 0);
  EXPECT_EQ(idx.termCount(0, "alpha"), 2);
  EXPECT_EQ(idx.termCount(2, "alpha"), 0);
  EXPECT_EQ(idx.distinctTerms(), 3);

  // A rebuild replaces everything.
  idx.build({}, nullptr);
  EXPECT_EQ(idx.documentCount(), 0);
  EXPECT_EQ(idx.averageLength(), 1.0);
  EXPECT_EQ(idx.documentFrequency("alpha"), 0);
  EXPECT_TRUE(idx.search("alpha", 1.5, 0.75).empty());
}

TEST(LexicalIndex, NormalizerAppliesToDocumentsAndQueries) {
  // Stand-in normaliser: joins hyphenated words, as dropping a character would.
  auto dropHyphens = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c != '-') out.push_back(c);
    }
    return out;
  };
  LexicalIndex idx;
  idx.build({"e-mail setup", "mail box"}, dropHyphens);
  EXPECT_EQ(idx.documentFrequency("email"), 1);
  auto hits = idx.search("E-MAIL", 1.5, 0.75);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, 0);
}

TEST(LexicalIndex, SearchRules) {
  LexicalIndex idx;
  idx.build({"coffee beans roast", "tea leaves", "coffee coffee", "咖啡豆 coffee"}, nullptr);
  // No lexical terms: nothing, even though documents exist.
  EXPECT_TRUE(idx.search("x", 1.5, 0.75).empty());
  EXPECT_TRUE(idx.search("中", 1.5, 0.75).empty());
  // Documents sharing no term never come back.
  auto hits = idx.search("tea", 1.5, 0.75);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, 1);
  EXPECT_TRUE(idx.search("unknown words", 1.5, 0.75).empty());
  // A repeated query term counts twice.
  auto once = idx.search("tea", 1.5, 0.75), twice = idx.search("tea tea", 1.5, 0.75);
  EXPECT_EQ(twice[0].score, once[0].score + once[0].score);
  // Ideograph pairs match.
  hits = idx.search("咖啡", 1.5, 0.75);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].index, 3);
  // Worked score: N 4, df 1, a document of length 3, average length 10/4.
  hits = idx.search("roast", 1.5, 0.75);
  ASSERT_EQ(hits.size(), 1u);
  const double idf = std::log((4 - 1 + 0.5) / (1 + 0.5) + 1);
  EXPECT_DOUBLE_EQ(hits[0].score, 1 * idf * 2.5 / (1 + 1.5 * (1 - 0.75 + 0.75 * 3 / 2.5)));
}

void expectSameAsFormula(const LexicalIndex& idx, const std::vector<std::string>& docs,
                         const std::vector<std::string>& queries) {
  const ref::Bm25 plain(docs);
  ASSERT_EQ(idx.documentCount(), static_cast<int32_t>(docs.size()));
  EXPECT_EQ(idx.averageLength(), plain.avg);
  for (const std::string& query : queries) {
    const auto expect = plain.search(query, 1.5, 0.75);
    const auto got = idx.search(query, 1.5, 0.75);
    ASSERT_EQ(got.size(), expect.size()) << query;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].index, expect[i].index) << query << " #" << i;
      ASSERT_EQ(got[i].score, expect[i].score) << query;
    }
    for (const std::string& term : lexicalTokens(query)) {
      auto f = plain.df.find(term);
      EXPECT_EQ(idx.documentFrequency(term), f == plain.df.end() ? 0 : f->second) << term;
    }
  }
}

// A list long enough to be read in two halves at once: terms met first in
// the second half, in both halves or in one alone must score exactly as in
// one pass, and the index must stay sound for later changes.
TEST(LexicalIndex, LongListReadInTwoHalves) {
  const size_t n = static_cast<size_t>(kParallelRows) + 37;
  std::vector<std::string> docs(n);
  for (size_t i = 0; i < n; ++i) {
    docs[i] = "common w" + std::to_string(i % 97) + " doc" + std::to_string(i);
    if (i < n / 2) docs[i] += " early";
    if (i >= n / 2) docs[i] += " late late";
    if (i % 500 == 3) docs[i] += " rare 中文";
  }
  docs[n - 1] += " only last";
  LexicalIndex idx;
  idx.build(docs, nullptr);
  const std::vector<std::string> queries = {"common",     "early late", "late",      "rare 中文", "w5 doc4000",
                                            "only last", "doc0",       "doc" + std::to_string(n - 1)};
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.distinctTerms(), static_cast<int32_t>(ref::Bm25(docs).df.size()));
  EXPECT_EQ(idx.termCount(static_cast<int32_t>(n - 1), "late"), 2);

  // Changes after the merge: a term of the second half alone leaves and
  // comes back; a new document joins between the halves.
  idx.eraseDocument(static_cast<int32_t>(n - 1), docs[n - 1]);
  docs.pop_back();
  idx.insertDocument(static_cast<int32_t>(n / 2), "only late newcomer");
  docs.insert(docs.begin() + static_cast<std::ptrdiff_t>(n / 2), "only late newcomer");
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.termCount(static_cast<int32_t>(n / 2), "newcomer"), 1);
}

// Counts of a term in one document past what a posting holds in place:
// scores and counts stay exact, through renumbering and removal.
TEST(LexicalIndex, LargeCountsStayExact) {
  auto repeated = [](const std::string& word, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += word + " ";
    return s;
  };
  std::vector<std::string> docs = {repeated("echo", 300), repeated("echo", 255) + "delta", repeated("echo", 254),
                                   "echo delta"};
  LexicalIndex idx;
  idx.build(docs, nullptr);
  const std::vector<std::string> queries = {"echo", "delta echo", "echo echo"};
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.termCount(0, "echo"), 300);
  EXPECT_EQ(idx.termCount(1, "echo"), 255);
  EXPECT_EQ(idx.termCount(2, "echo"), 254);

  idx.insertDocument(0, repeated("echo", 1000));
  docs.insert(docs.begin(), repeated("echo", 1000));
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.termCount(0, "echo"), 1000);
  EXPECT_EQ(idx.termCount(1, "echo"), 300);
  idx.eraseDocument(1, docs[1]);
  docs.erase(docs.begin() + 1);
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.termCount(1, "echo"), 255);
  idx.insertDocument(1, repeated("echo", 256));
  docs.insert(docs.begin() + 1, repeated("echo", 256));
  expectSameAsFormula(idx, docs, queries);
  EXPECT_EQ(idx.termCount(1, "echo"), 256);
  EXPECT_EQ(idx.termCount(2, "echo"), 255);
  // Documents longer than the search's table of lengths, then removed again.
  for (int words : {4096, 4097, 6000}) {
    idx.insertDocument(2, repeated("delta", words));
    docs.insert(docs.begin() + 2, repeated("delta", words));
  }
  expectSameAsFormula(idx, docs, queries);
  for (int k = 0; k < 3; ++k) {
    idx.eraseDocument(2, docs[2]);
    docs.erase(docs.begin() + 2);
  }
  expectSameAsFormula(idx, docs, queries);
}

// Random corpora from a small vocabulary: the inverted index must give the
// per-document formula's scores bit for bit and the same order, ties included.
TEST(LexicalIndex, SameHitsAsPerDocumentFormula) {
  std::mt19937 rng(5);
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "omega", "x", "中文", "文字", "42", "Q7"};
  auto text = [&](int words) {
    std::string s;
    for (int w = 0; w < words; ++w) {
      s += vocab[std::uniform_int_distribution<size_t>(0, vocab.size() - 1)(rng)];
      s += std::uniform_int_distribution<int>(0, 4)(rng) ? " " : "";
    }
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    // Every other corpus is large enough that its common terms have the
    // contributions of small counts tabled.
    const int n = std::uniform_int_distribution<int>(0, round % 2 ? 120 : 600)(rng);
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) docs.push_back(text(std::uniform_int_distribution<int>(0, 12)(rng)));
    LexicalIndex idx;
    idx.build(docs, nullptr);
    ref::Bm25 plain(docs);
    EXPECT_EQ(idx.averageLength(), plain.avg);
    for (int qn = 0; qn < 10; ++qn) {
      const std::string query = text(std::uniform_int_distribution<int>(0, 4)(rng));
      const auto expect = plain.search(query, 1.5, 0.75);
      const auto got = idx.search(query, 1.5, 0.75);
      ASSERT_EQ(got.size(), expect.size()) << query;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].index, expect[i].index) << query << " #" << i;
        ASSERT_EQ(got[i].score, expect[i].score);
      }
      const auto unordered = idx.searchUnordered(query, 1.5, 0.75);
      ASSERT_EQ(unordered.size(), got.size());
      for (size_t i = 1; i < unordered.size(); ++i) ASSERT_LT(unordered[i - 1].index, unordered[i].index);
    }
  }
}

}  // namespace
}  // namespace mnemora
