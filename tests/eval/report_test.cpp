/*
 * Checks the scoring of search results and the exact text of the report lines. Each query is
 * reduced to the position of its first expected id, or -1 for a miss; positions are added to a
 * tally, and recall, mean reciprocal rank and the summary lines are computed from it. Association
 * checks are counted separately in the same tally.
 */
#include <gtest/gtest.h>

#include "eval/eval.h"

namespace mnemora {
namespace {

using Ids = std::vector<std::string>;

TEST(Judge, FirstExpectedPosition) {
  const struct {
    Ids top, expect;
    int32_t want;
  } cases[] = {
      {{"a", "b", "c"}, {"a"}, 0},
      {{"a", "b", "c"}, {"c", "b"}, 1},  // smallest position, not first expected id
      {{"a", "b", "c"}, {"x"}, -1},
      {{"a", "b", "c"}, {}, -1},  // nothing expected is always a miss
      {{}, {"a"}, -1},
      {{"A"}, {"a"}, -1},  // ids compare exactly
  };
  for (const auto& c : cases) EXPECT_EQ(firstExpectedPosition(c.top, c.expect), c.want);
}

TEST(Judge, RecallAndMrrOfFourQueries) {
  EvalTally t;
  // Positions count from 0, so they score 1, 1/3, 0 and 1/2. The sum 1.8333 over 4 queries gives
  // the 0.458333 printed below.
  for (int32_t p : {0, 2, -1, 1}) addJudgement(t, p);
  EXPECT_EQ(t.queries, 4);
  EXPECT_EQ(t.hits, 3);
  EXPECT_DOUBLE_EQ(recallAtK(t), 0.75);
  EXPECT_NEAR(meanReciprocalRank(t), (1 + 1.0 / 3 + 0.5) / 4, 1e-12);
  EXPECT_EQ(formatBenchSummary(t, 5), "queries=4 recall@5=0.75 MRR=0.458333\n");
}

TEST(Judge, NoQueriesPrintZero) {
  EvalTally t;
  // With no queries the ratios must come out as 0, not as a division by zero.
  EXPECT_EQ(formatBenchSummary(t, 5), "queries=0 recall@5=0 MRR=0\n");
  EXPECT_EQ(formatVerifySummary(0, 0, t, 5, true), "[store] entries=0 edges=0 queries=0 recall@5=0 MRR=0 fusion=RRF\n");
  EXPECT_EQ(assocAt3(t), 0.0);
}

TEST(Judge, Association) {
  EXPECT_TRUE(assocHit({"x", "m3"}, {"m3"}));
  EXPECT_FALSE(assocHit({"x", "y"}, {"m3"}));
  EXPECT_FALSE(assocHit({}, {"m3"}));
  // An empty list of wanted ids is a miss, as it is for firstExpectedPosition.
  EXPECT_FALSE(assocHit({"m3"}, {}));
  EvalTally t;
  addAssocCheck(t, true);
  addAssocCheck(t, false);
  addAssocCheck(t, false);
  EXPECT_EQ(t.assocQueries, 3);
  EXPECT_EQ(formatAssocSummary(t), "[assoc] queries=3 assoc@3=0.333333\n");
}

TEST(Report, Lines) {
  EvalTally t;
  for (int32_t p : {0, -1}) addJudgement(t, p);
  // K and the fusion flag only change the labels here; the scores come from the tally.
  EXPECT_EQ(formatVerifySummary(120, 37, t, 3, false),
            "[store] entries=120 edges=37 queries=2 recall@3=0.5 MRR=0.5 fusion=OFF\n");
  EXPECT_EQ(formatMissLine("who fixes the printer", 3, {"m1", "m2", "m3"}), "MISS [who fixes the printer] top3: m1 m2 m3");
  EXPECT_EQ(formatMissLine("", 5, {}), "MISS [] top5:");
  // The association label says top5 whatever K is.
  EXPECT_EQ(formatAssocMissLine("q", "m1", {"m7", "m8"}, {"m4", "m5"}, {"m1", "m2", "m3"}),
            "ASSOC_MISS [q] seed=m1 want= m7 m8 got: m4 m5 | top5: m1 m2 m3");
  // Each id brings its own leading space, so an empty list leaves nothing after its label.
  EXPECT_EQ(formatAssocMissLine("q", "m1", {"m7"}, {}, {"m1"}), "ASSOC_MISS [q] seed=m1 want= m7 got: | top5: m1");
}

TEST(Report, TopCount) {
  EXPECT_EQ(topCount(5, 3), 3u);
  EXPECT_EQ(topCount(5, 10), 5u);
  EXPECT_EQ(topCount(0, 10), 0u);
  // The result is unsigned, so a negative count must become 0 before conversion or it would turn
  // into a huge number.
  EXPECT_EQ(topCount(-2, 10), 0u);
}

}  // namespace
}  // namespace mnemora
