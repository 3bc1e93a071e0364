#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "embed/embed.h"
#include "retrieve/reference.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

// Every entry point's form of the ranking against the plain formulas: full
// sorts of both lists and the plain fusion.
struct Fixture {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  VectorMatrix matrix;
  LexicalIndex lexical;
  HybridIndex hybrid;
  std::vector<float> query;
  std::vector<double> scores;  // the dense side, one score per row
  std::string text = "garden tomato harvest";

  Fixture() {
    const std::vector<std::string> words = {"garden", "tomato", "harvest", "river", "paint", "violin", "coffee"};
    std::mt19937 rng(17);
    for (int i = 0; i < 40; ++i) {
      std::string t = "entry";
      for (int w = 0; w < 4; ++w) t += " " + words[rng() % words.size()];
      texts.push_back(t);
      vectors.push_back(ref::randomUnit(rng, 8));
    }
    matrix = VectorMatrix::fromVectors(vectors);
    lexical.build(texts, Tokenizer::normalize);
    hybrid = buildHybridIndex(texts, {}, matrix, Tokenizer::normalize);
    query = ref::randomUnit(rng, 8);
    for (const auto& v : vectors) scores.push_back(ref::similarity(query, v));
  }

  std::vector<int32_t> denseOrder() const {
    std::vector<int32_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return scores[a] > scores[b]; });
    return order;
  }
  std::vector<int32_t> lexicalOrder(const std::function<bool(int32_t)>& keep = {}) const {
    std::vector<int32_t> order;
    for (const LexicalHit& h : ref::Bm25(texts).search(text, 1.5, 0.75)) {
      if (!keep || keep(h.index)) order.push_back(h.index);
    }
    return order;
  }
  RankingSources sources() const { return {matrix, lexical, &hybrid, Tokenizer::normalize}; }
};

TEST(RankQuery, EachEntryPointsRankFusionIsThePlainFusion) {
  Fixture f;
  ASSERT_GT(f.lexicalOrder().size(), 5u);

  // The query report: the whole dense ranking, drawn lazily, five fused.
  DenseRanking ranking(f.scores);
  RankingRequest report;
  report.text = f.text;
  report.vector = f.query;
  report.dense = &ranking;
  EXPECT_EQ(rankQuery(f.sources(), report), ref::fuseRrf(f.denseOrder(), f.lexicalOrder(), 5, 60));

  // verify: the whole ranking as scores, fused to 2K and trimmed to K.
  RankingRequest verify;
  verify.text = f.text;
  verify.vector = f.query;
  verify.count = 4;
  verify.denseScores = &f.scores;
  verify.fusedCount = 8;
  verify.mmrLambda = 0.5;
  const std::vector<int32_t> trimmed =
      selectMmr(f.query, f.matrix, ref::fuseRrf(f.denseOrder(), f.lexicalOrder(), 8, 60), 4, 0.5);
  // (The pool size shows: trimming a pool of 4 gives another list.)
  ASSERT_NE(trimmed, selectMmr(f.query, f.matrix, ref::fuseRrf(f.denseOrder(), f.lexicalOrder(), 4, 60), 4, 0.5));
  EXPECT_EQ(rankQuery(f.sources(), verify), trimmed);
  // ... with fusion off, the dense head alone.
  verify.fusion = false;
  const std::vector<int32_t> order = f.denseOrder();
  EXPECT_EQ(rankQuery(f.sources(), verify), std::vector<int32_t>(order.begin(), order.begin() + 4));

  // serve: a kept head of the live rows, hits of other domains dropped; the
  // fused list is as long as the head.
  std::vector<int32_t> head;
  for (int32_t i : order) {
    if (i % 3 != 0 && head.size() < 10) head.push_back(i);
  }
  auto keep = [](int32_t row) { return row % 5 != 0; };
  RankingRequest serve;
  serve.text = f.text;
  serve.vector = f.query;
  serve.count = 64;
  serve.denseHead = &head;
  serve.keepHit = keep;
  const std::vector<int32_t> fused = ref::fuseRrf(head, f.lexicalOrder(keep), 10, 60);
  ASSERT_NE(fused, ref::fuseRrf(head, f.lexicalOrder(), 10, 60));  // the filter shows
  EXPECT_EQ(rankQuery(f.sources(), serve), fused);
}

TEST(RankQuery, HybridRanksTheCandidatesWhateverTheRankFusionForm) {
  Fixture f;
  std::vector<uint8_t> candidates(f.texts.size(), 1);
  candidates[0] = candidates[7] = 0;
  std::vector<int32_t> expect;
  for (const HybridHit& h :
       rankHybrid(f.hybrid, f.matrix, f.text, f.query, candidates, 6, Tokenizer::normalize)) {
    expect.push_back(h.index);
  }
  ASSERT_EQ(expect.size(), 6u);

  RankingRequest r;
  r.mode = RankingMode::Hybrid;
  r.text = f.text;
  r.vector = f.query;
  r.count = 6;
  r.candidates = candidates;
  r.denseScores = &f.scores;  // the rank-fusion settings play no part
  r.fusion = false;
  r.mmrLambda = 0.5;
  EXPECT_EQ(rankQuery(f.sources(), r), expect);

  // Nothing asked for, nothing to rank.
  r.count = 0;
  EXPECT_TRUE(rankQuery(f.sources(), r).empty());
  r.count = 6;

  // Without a hybrid index there is nothing to rank by.
  RankingSources none{f.matrix, f.lexical, nullptr, Tokenizer::normalize};
  EXPECT_TRUE(rankQuery(none, r).empty());
}

}  // namespace
}  // namespace mnemora
