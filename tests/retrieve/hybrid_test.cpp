#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "embed/embed.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

TEST(RankingMode, ParsesOnlyTheTwoNames) {
  const struct {
    const char* text;
    bool ok;
    RankingMode mode;
  } cases[] = {{"rrf", true, RankingMode::Rrf},      {"hybrid", true, RankingMode::Hybrid},
               {"", false, RankingMode::Rrf},        {"Hybrid", false, RankingMode::Rrf},
               {"bm25", false, RankingMode::Rrf},    {"hybrid ", false, RankingMode::Rrf}};
  for (const auto& c : cases) {
    RankingMode mode = RankingMode::Rrf;
    EXPECT_EQ(parseRankingMode(c.text, mode), c.ok) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
}

TEST(RankingMode, FlagIsRemovedWhereverItStands) {
  std::vector<std::string> args = {"mnemora", "query", "--ranking=hybrid", "hello", "/r"};
  RankingMode mode = RankingMode::Rrf;
  std::string bad;
  ASSERT_TRUE(takeRankingFlag(args, mode, bad));
  EXPECT_EQ(mode, RankingMode::Hybrid);
  EXPECT_EQ(args, (std::vector<std::string>{"mnemora", "query", "hello", "/r"}));

  args = {"mnemora", "verify", "q.json", "--ranking=fast", "/r"};
  EXPECT_FALSE(takeRankingFlag(args, mode, bad));
  EXPECT_EQ(bad, "fast");
  EXPECT_EQ(args, (std::vector<std::string>{"mnemora", "verify", "q.json", "/r"}));

  // Without the flag nothing changes; a look-alike positional stays.
  args = {"mnemora", "query", "--ranking", "x"};
  mode = RankingMode::Rrf;
  EXPECT_TRUE(takeRankingFlag(args, mode, bad));
  EXPECT_EQ(mode, RankingMode::Rrf);
  EXPECT_EQ(args.size(), 4u);
}

TEST(HybridTerms, StemsDropsStopWordsKeepsIdeographPairs) {
  EXPECT_EQ(hybridTerms("she was painting the sunrises"), (std::vector<std::string>{"paint", "sunris"}));
  EXPECT_EQ(hybridTerms("running conversations"), (std::vector<std::string>{"run", "convers"}));
  EXPECT_EQ(hybridTerms("咖啡豆 coffee"), (std::vector<std::string>{"咖啡", "啡豆", "coffe"}));
  EXPECT_TRUE(hybridTerms("what is it a b").empty());
}

// Unit vectors in `dims` dimensions.
std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// A slow random walk on the sphere: each vector close to the one before.
std::vector<std::vector<float>> drifting(int n, int dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(dims);
  for (float& x : v) x = g(rng);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < n; ++i) {
    for (float& x : v) x += 0.35f * g(rng);
    out.push_back(unit(v));
  }
  return out;
}

TEST(ConversationStrength, TellsALogFromAPile) {
  const std::vector<std::vector<float>> log = drifting(200, 16, 1);
  std::vector<int32_t> order(log.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  EXPECT_EQ(conversationStrength(VectorMatrix::fromVectors(log), order), 1.0);

  std::vector<std::vector<float>> pile = log;
  std::shuffle(pile.begin(), pile.end(), std::mt19937(3));
  EXPECT_EQ(conversationStrength(VectorMatrix::fromVectors(pile), order), 0.0);

  // Too few memories to tell.
  std::vector<int32_t> few = {0, 1, 2, 3, 4};
  EXPECT_EQ(conversationStrength(VectorMatrix::fromVectors(log), few), 0.0);
}

struct Store {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
  VectorMatrix matrix;
  HybridIndex index;
};

Store makeStore(std::vector<std::string> texts, std::vector<std::vector<float>> vectors) {
  Store s;
  s.texts = std::move(texts);
  s.vectors = std::move(vectors);
  s.matrix = VectorMatrix::fromVectors(s.vectors);
  s.index = buildHybridIndex(s.texts, {}, s.matrix, Tokenizer::normalize);
  return s;
}

std::vector<int32_t> top(const Store& s, const std::string& q, std::span<const float> qv, int32_t k,
                         std::span<const uint8_t> candidates = {}) {
  std::vector<int32_t> out;
  for (const HybridHit& h : rankHybrid(s.index, s.matrix, q, qv, candidates, k, Tokenizer::normalize)) {
    out.push_back(h.index);
  }
  return out;
}

TEST(RankHybrid, StemmedWordsFindTheMemoryAndCandidatesLimitIt) {
  // Unrelated vectors: a pile, so no conversation rules.
  std::vector<std::vector<float>> v = drifting(40, 8, 5);
  std::shuffle(v.begin(), v.end(), std::mt19937(9));
  std::vector<std::string> texts(40, "nothing to see here");
  texts[17] = "Melanie painted a sunrise last year";
  texts[23] = "The sunrise over the lake was painted in oils";
  Store s = makeStore(texts, v);
  EXPECT_EQ(s.index.conversation, 0.0);
  const std::vector<float> q = v[3];
  const std::vector<int32_t> hits = top(s, "When did Melanie paint a sunrise?", q, 2);
  EXPECT_EQ(hits, (std::vector<int32_t>{17, 23}));

  std::vector<uint8_t> only(40, 1);
  only[17] = 0;
  EXPECT_EQ(top(s, "When did Melanie paint a sunrise?", q, 1, only), (std::vector<int32_t>{23}));
  // No terms in common and no vector: nothing ranks above the rest by words.
  EXPECT_EQ(top(s, "when", {}, 3).size(), 3u);
}

TEST(RankHybrid, InAConversationTheAnswerAfterTheQuestionRanks) {
  // Turns of one chat; turn 31 answers the question in turn 30 without
  // repeating its words.
  std::vector<std::vector<float>> v = drifting(60, 16, 11);
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back("turn number " + std::to_string(i) + " about the weekend");
  texts[30] = "Which instrument do you play?";
  texts[31] = "Mostly the violin, since I was eight.";
  texts[45] = "What instrument would you like to learn?";
  Store s = makeStore(texts, v);
  EXPECT_EQ(s.index.conversation, 1.0);
  const std::vector<int32_t> hits = top(s, "What instrument does she play?", {}, 3);
  ASSERT_GE(hits.size(), 3u);
  // The answer is found beside the questions though it shares no word.
  EXPECT_NE(std::find(hits.begin(), hits.end(), 31), hits.end());

  // The same texts as a pile: the answer has nothing to be found by.
  std::vector<std::vector<float>> shuffled = v;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));
  Store pile = makeStore(texts, shuffled);
  EXPECT_EQ(pile.index.conversation, 0.0);
  const std::vector<int32_t> pileHits = top(pile, "What instrument does she play?", {}, 3);
  EXPECT_EQ(std::find(pileHits.begin(), pileHits.end(), 31), pileHits.end());
}

TEST(OpeningSentence, EndsAtTheFirstSentenceMarkWithMoreToFollow) {
  struct Case {
    std::string text;
    size_t end;
  };
  const std::vector<Case> cases = {
      {"Title of a paper. The abstract follows.", 17},
      {"Really? Yes!", 7},
      {"Wow! That is it.", 4},
      {"One sentence only.", 0},             // nothing follows
      {"Trailing space after it.  \n", 0},  // only white space follows
      {"version 1.2 is out", 0},             // a point inside a number ends nothing
      {"no mark at all", 0},
      {"", 0},
      {"\xE6\xA0\x87\xE9\xA2\x98\xE3\x80\x82\xE6\xAD\xA3\xE6\x96\x87", 9},  // ideographic full stop, no space
      {"\xE5\xA5\xBD\xEF\xBC\x9F\xE5\xA5\xBD", 6},                          // full-width question mark
      {"\xE5\xA5\xBD\xEF\xBC\x9F", 0},
      {"# Groceries\n\nmilk, eggs and bread", 11},  // a heading line
      {"\n\n  Title line\r\nbody text", 14},         // leading blank lines skipped
      {"only line\n", 0},
      {"a.b c. d", 6},                                  // a point inside a word ends nothing
      {"cut short \xE3\x80", 0},                          // a truncated character is no mark
  };
  for (const Case& c : cases) EXPECT_EQ(openingSentenceEnd(c.text), c.end) << c.text;
}

TEST(RankHybrid, OpeningSentenceWeighsMoreOnlyOutsideAConversation) {
  // Two memories mention the query's words once each: one in its opening
  // sentence, one in passing further on. Same length, same vectors.
  const std::string filler = " Other words follow here about a different matter entirely.";
  auto texts = [&](int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back("entry " + std::to_string(i + 10) + " about the weekend" + filler);
    t[10] = "Enzyme kinetics in yeast." + filler + " Nothing else.";
    t[20] = "Nothing else." + filler + " Enzyme kinetics in yeast.";
    return t;
  };
  std::vector<std::vector<float>> v = drifting(60, 16, 11);
  std::vector<std::vector<float>> shuffled = v;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));
  shuffled[20] = shuffled[10];
  Store pile = makeStore(texts(60), shuffled);
  ASSERT_EQ(pile.index.conversation, 0.0);
  EXPECT_EQ(top(pile, "yeast enzyme kinetics", {}, 2), (std::vector<int32_t>{10, 20}));
  // Moved to the back, the same text still wins: the order is the opening's doing.
  std::vector<std::string> swapped = texts(60);
  std::swap(swapped[10], swapped[20]);
  Store pile2 = makeStore(swapped, shuffled);
  EXPECT_EQ(top(pile2, "yeast enzyme kinetics", {}, 2), (std::vector<int32_t>{20, 10}));

  // In a conversation the first sentence is often a greeting: no extra weight,
  // so equal scores keep row order.
  v[20] = v[10];
  Store log = makeStore(swapped, v);
  ASSERT_EQ(log.index.conversation, 1.0);
  const std::vector<HybridHit> hits =
      rankHybrid(log.index, log.matrix, "yeast enzyme kinetics", {}, {}, 60, Tokenizer::normalize);
  double at10 = 0, at20 = 0;
  for (const HybridHit& h : hits) {
    if (h.index == 10) at10 = h.score;
    if (h.index == 20) at20 = h.score;
  }
  EXPECT_GT(at10, 0.0);
  EXPECT_NEAR(at10, at20, 1e-6);
}

TEST(RankHybrid, ChineseMemoriesAreFoundByIdeographPairs) {
  // The model gives Chinese text a zero vector; the words still find it.
  std::vector<std::vector<float>> v(12, std::vector<float>(8, 0.0f));
  for (int i = 0; i < 6; ++i) v[i] = drifting(6, 8, 4)[i];
  std::vector<std::string> texts = {"deploy on fridays", "coffee beans",  "tea",           "port 8080", "lunch",
                                    "music",             "帮我把模型配置改一下", "咖啡豆要中度烘焙", "会议在周三", "天气",
                                    "书",                "路"};
  Store s = makeStore(texts, v);
  EXPECT_EQ(top(s, "咖啡豆", {}, 1), (std::vector<int32_t>{7}));
  EXPECT_EQ(top(s, "模型配置", {}, 1), (std::vector<int32_t>{6}));
}

TEST(RankHybrid, EmptyStoreAndZeroCount) {
  Store s = makeStore({}, {});
  EXPECT_TRUE(top(s, "anything", {}, 5).empty());
  Store one = makeStore({"alpha beta"}, {unit({1, 0})});
  EXPECT_TRUE(top(one, "alpha", {}, 0).empty());
  EXPECT_EQ(top(one, "alpha", std::vector<float>{1, 0}, 5), (std::vector<int32_t>{0}));
}

}  // namespace
}  // namespace mnemora
