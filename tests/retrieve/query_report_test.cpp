#include <gtest/gtest.h>

#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

constexpr int64_t kNow = 1700000000;

IndexEntry row(const std::string& id, std::vector<float> v, float importance = 0.5f, int64_t lastRead = kNow) {
  IndexEntry e;
  e.id = id;
  e.vector = std::move(v);
  e.importance = importance;
  e.last_read = lastRead;
  return e;
}

std::string report(const std::vector<IndexEntry>& rows, const std::vector<Edge>& edges,
                   const std::vector<std::string>& texts, const std::string& query, const std::vector<float>& qv,
                   const ScoreWeights& w = {}) {
  return formatQueryReport(buildRetrievalSnapshot(rows, edges, texts, nullptr), query, qv, w, kNow);
}

TEST(QueryReport, EmptyIndex) {
  EXPECT_EQ(report({}, {}, {}, "anything", {1.0f, 0.0f}), "Q: anything\nfused top5:\nactivation(top5):\n");
}

TEST(QueryReport, RankLinesFusionAndActivation) {
  // Read just now: recency 1. A: cos 1, s = 0.5*0.2 + 0.05 + 1 = 1.15.
  const std::vector<IndexEntry> rows = {row("A", {1.0f, 0.0f}), row("B", {0.0f, 1.0f}, 0.9f)};
  const std::vector<Edge> edges = {{"A", "B", 0.5f, 0}};
  EXPECT_EQ(report(rows, edges, {"", ""}, "q", {1.0f, 0.0f}),
            "Q: q\n"
            "  #0 A s=1.15 cos=1 imp=0.5\n"
            "  #1 B s=0.23 cos=0 imp=0.9\n"
            "fused top5: A B\n"
            "activation(top5):\n");  // B is a seed itself
}

TEST(QueryReport, SingleSeedGivesTheWorkedValue) {
  // The first five rows are seeds: four pads score 0 (weight 0, no edges),
  // so B is no seed and the walk is the single-edge example.
  const std::vector<IndexEntry> rows = {row("A", {1.0f, 0.0f}, 0.0f), row("p1", {}, 0.0f, kNow - 1000000 * 3600LL),
                                        row("p2", {}, 0.0f, kNow - 1000000 * 3600LL),
                                        row("p3", {}, 0.0f, kNow - 1000000 * 3600LL),
                                        row("p4", {}, 0.0f, kNow - 1000000 * 3600LL),
                                        row("B", {}, 0.0f, kNow - 2000000 * 3600LL)};
  const ScoreWeights w{0.05, 0.2, 1.0, 168.0};
  const std::string out =
      report(rows, {{"A", "B", 0.5f, 0}}, std::vector<std::string>(rows.size()), "q", {1.0f, 0.0f}, w);
  EXPECT_EQ(out.substr(out.rfind("activation")), "activation(top5): B:0.369004\n");
}

TEST(QueryReport, NoPositiveBestScoreSkipsTheWalk) {
  const ScoreWeights w{0.0, 0.0, 1.0, 168.0};
  const std::vector<IndexEntry> rows = {row("A", {-1.0f, 0.0f}), row("B", {0.0f, 1.0f}), row("C", {0.0f, 1.0f})};
  const std::string out = report(rows, {{"A", "B", 1.0f, 0}, {"B", "C", 1.0f, 0}}, {"", "", ""}, "q", {1.0f, 0.0f}, w);
  EXPECT_EQ(out,
            "Q: q\n"
            "  #0 B s=0 cos=0 imp=0.5\n"
            "  #1 C s=0 cos=0 imp=0.5\n"
            "  #2 A s=-1 cos=-1 imp=0.5\n"
            "fused top5: B C A\n"
            "activation(top5):\n");
}

TEST(QueryReport, LexicalHitsJoinTheFusedList) {
  // Ten rows ranked by importance; the lexical match is the last of them.
  std::vector<IndexEntry> rows;
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) {
    rows.push_back(row("r" + std::to_string(i), {1.0f, 0.0f}, 1.0f - 0.05f * i));
    texts.push_back(i == 11 ? "espresso machine" : "other words");
  }
  const std::string out = report(rows, {}, texts, "Espresso", {1.0f, 0.0f});
  EXPECT_NE(out.find("fused top5: r11 r0 r1 r2 r3\n"), std::string::npos) << out;
  // Exactly ten rank lines.
  EXPECT_NE(out.find("  #9 r9 "), std::string::npos);
  EXPECT_EQ(out.find("  #10 "), std::string::npos);
  // A one-letter query has no lexical terms: the fused list is the dense head.
  const std::string plain = report(rows, {}, texts, "e", {1.0f, 0.0f});
  EXPECT_NE(plain.find("fused top5: r0 r1 r2 r3 r4\n"), std::string::npos) << plain;
}

TEST(QueryReport, FutureReadAndFailedEmbedding) {
  // A last read in the future gives recency 1, not more; an empty query
  // vector makes every cosine 0.
  const std::vector<IndexEntry> rows = {row("F", {1.0f, 0.0f}, 0.5f, kNow + 86400)};
  EXPECT_EQ(report(rows, {}, {""}, "q", {}),
            "Q: q\n  #0 F s=0.15 cos=0 imp=0.5\nfused top5: F\nactivation(top5):\n");
}

TEST(RowTexts, BodiesByIdLaterFileWins) {
  std::vector<MemoryEntry> scanned(3);
  scanned[0].id = "a";
  scanned[0].body = "first";
  scanned[1].id = "b";
  scanned[1].body = "bee";
  scanned[2].id = "a";
  scanned[2].body = "second";
  std::vector<IndexEntry> rows = {row("a", {}), row("missing", {}), row("b", {})};
  EXPECT_EQ(rowTexts(rows, scanned), (std::vector<std::string>{"second", "", "bee"}));
}

}  // namespace
}  // namespace mnemora
