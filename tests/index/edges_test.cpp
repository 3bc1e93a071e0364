/*
 * Checks how edges between memories are written, merged, decayed, relinked and deleted in the
 * index database. Each fixture test starts from a temporary database that already holds every
 * table, changes it through the edge functions or raw SQL, and reads the result back through
 * edges() or a scalar query. strengthenEdge keeps the pair as given, while upsertEdgeMax and
 * relinkEdges store it in byte order, so the expected rows differ between them. The last test does
 * without the fixture because it needs a database that has no edges table.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "index/index.h"
#include "index_support.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::scalar;
using test::TempDir;

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override { test::createAllTables(db); }

  std::vector<Edge> edges() {
    std::vector<Edge> out;
    EXPECT_TRUE(loadEdges(db, out));
    // Sorting by the joined pair lets the tests address rows by position, whatever order the load
    // returns them in.
    std::sort(out.begin(), out.end(), [](const Edge& x, const Edge& y) { return x.a + "|" + x.b < y.a + "|" + y.b; });
    return out;
  }

  TempDir dir;
  std::string db = dir / "index.db";
};

TEST_F(EdgesTest, HebbianRuleApproachesOne) {
  // A new edge starts at 0.5, and each later call closes a tenth of the gap to 1: 0.5 + 0.1 * 0.5
  // = 0.55, then 0.55 + 0.1 * 0.45 = 0.595, then 0.595 + 0.1 * 0.405 = 0.6355.
  const float expect[] = {0.5f, 0.55f, 0.595f, 0.6355f};
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(strengthenEdge(db, "a", "b", 1000 + k, k == 0 ? 0.9 : 0.1));  // the first rate is ignored
    auto e = edges();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FLOAT_EQ(e[0].w, expect[k]);
    EXPECT_EQ(e[0].last_co, 1000 + k);
  }
  EXPECT_EQ(formatG(edges()[0].w), "0.6355");
  // Each call at rate 0.5 halves the gap that is left, so thirty of them bring the weight so close
  // to 1 that rounding may reach it; hence the bound below includes 1.
  for (int k = 0; k < 30; ++k) strengthenEdge(db, "a", "b", 5, 0.5);
  EXPECT_LE(edges()[0].w, 1.0f);
}

TEST_F(EdgesTest, HebbianPairKeepsItsOrder) {
  ASSERT_TRUE(strengthenEdge(db, "a", "b", 10, 0.1));
  ASSERT_TRUE(strengthenEdge(db, "b", "a", 20, 0.1));
  auto e = edges();
  // The reversed pair is a row of its own. Had the two calls met in one row, there would be a
  // single edge at 0.55.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].a + e[0].b, "ab");
  EXPECT_EQ(e[1].a + e[1].b, "ba");
  EXPECT_FLOAT_EQ(e[0].w, 0.5f);
  EXPECT_FLOAT_EQ(e[1].w, 0.5f);
}

TEST_F(EdgesTest, UpsertMaxOrdersThePairAndKeepsTheHigherWeight) {
  ASSERT_TRUE(upsertEdgeMax(db, "y", "x", 0.7, 111));
  // The same pair the other way round meets the stored row; its lower weight changes neither the
  // weight nor last_co.
  ASSERT_TRUE(upsertEdgeMax(db, "x", "y", 0.4, 222));
  auto e = edges();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].a, "x");
  EXPECT_EQ(e[0].b, "y");
  EXPECT_FLOAT_EQ(e[0].w, 0.7f);
  EXPECT_EQ(e[0].last_co, 111);
  // A higher weight replaces the old one, rounded to six decimals, yet last_co stays at the 111 of
  // the first insert.
  ASSERT_TRUE(upsertEdgeMax(db, "y", "x", 0.91234567, 333));
  e = edges();
  EXPECT_EQ(scalar(db, "SELECT w FROM edges;"), "0.912346");
  EXPECT_EQ(e[0].last_co, 111);
  // Byte order: the shorter prefix first, bytes compared unsigned.
  ASSERT_TRUE(upsertEdgeMax(db, "ab", "a", 0.1, 1));
  // The first byte 0xc3 is 195, above 'z' at 122, so z comes first. Compared as signed chars it
  // would be -61 and the pair would be stored the other way round.
  ASSERT_TRUE(upsertEdgeMax(db, "\xc3\xa9", "z", 0.1, 1));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM edges WHERE (a='a' AND b='ab') OR (a='z' AND b=char(233));"), "2");
}

TEST_F(EdgesTest, UpsertMaxRefusesSelfAndEmptyPairs) {
  // A refused pair returns false and leaves no row, unlike a lower weight, which counts as
  // success.
  for (auto [x, y] : {std::pair{"x", "x"}, {"", "y"}, {"x", ""}, {"", ""}}) {
    EXPECT_FALSE(upsertEdgeMax(db, x, y, 0.5, 1)) << x << "," << y;
  }
  EXPECT_TRUE(edges().empty());
  EXPECT_FALSE(upsertEdgeMax(dir / "missing/index.db", "x", "y", 0.5, 1));
}

// Relinking a memory gives what deleting its edges and adding each link
// gives, in one step; a failure changes nothing.
TEST_F(EdgesTest, RelinkReplacesEveryEdgeOfTheMemoryAtOnce) {
  // The memory m stands on either side of an edge here, and b-c does not involve it, so b-c has to
  // survive each relink.
  test::execRaw(db, "INSERT INTO edges VALUES ('m','old',0.5,1),('first','m',0.4,1),('b','c',0.5,1);");
  const std::vector<std::pair<std::string, double>> links = {
      {"x", 0.8123456789}, {"a", 0.7}, {"x", 0.9}, {"m", 0.99}, {"", 0.5}};
  // The two links to x end as one row at 0.9, the link of m to itself and the empty id are
  // skipped, and a-m is stored in byte order although m is the memory being relinked.
  ASSERT_TRUE(relinkEdges(db, "m", links, 77));
  EXPECT_EQ(scalar(db, "SELECT group_concat(a||'-'||b||':'||w||'@'||last_co, ' ') FROM (SELECT * FROM edges ORDER BY a,b);"),
            "a-m:0.7@77 b-c:0.5@1 m-x:0.9@77");

  // With the memory's edges known, they go by their keys: the same table;
  // a listed pair without the memory is never touched.
  const std::vector<std::pair<std::string, std::string>> current = {{"a", "m"}, {"m", "x"}, {"b", "c"}};
  ASSERT_TRUE(relinkEdges(db, "m", {{"q", 0.6}}, 79, &current));
  EXPECT_EQ(scalar(db, "SELECT group_concat(a||'-'||b||':'||w||'@'||last_co, ' ') FROM (SELECT * FROM edges ORDER BY a,b);"),
            "b-c:0.5@1 m-q:0.6@79");

  // An empty list of links still clears the memory's old edges, which leaves just b-c.
  ASSERT_TRUE(relinkEdges(db, "m", {}, 78));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM edges;"), "1");
  EXPECT_FALSE(relinkEdges(dir / "missing/index.db", "m", links, 1));

  // A link that cannot be stored undoes the whole step: the old edges stay.
  test::execRaw(db, "INSERT INTO edges VALUES ('m','keep',0.5,1);"
                    "CREATE TRIGGER refuse BEFORE INSERT ON edges WHEN 'bad' IN (NEW.a, NEW.b) BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // The link to ok could be stored, but the trigger refuses bad. Finding m-keep and no m-ok
  // afterwards shows that neither the removal nor the earlier insert outlives the failure.
  EXPECT_FALSE(relinkEdges(db, "m", {{"ok", 0.6}, {"bad", 0.7}}, 80));
  EXPECT_EQ(scalar(db, "SELECT group_concat(a||'-'||b, ' ') FROM (SELECT * FROM edges ORDER BY a,b);"), "b-c m-keep");
}

TEST_F(EdgesTest, DecayOnlyOldCoActivations) {
  const int64_t day = 86400, now = 100 * day;
  test::execRaw(db,
                "INSERT INTO edges VALUES ('a','recent',0.5," + std::to_string(now - 29 * day) +
                    "),('a','old',0.5," + std::to_string(now - 31 * day) +
                    "),('a','similar',0.5,0),('a','edge',0.5," + std::to_string(now - 30 * day) + ");");
  // Only the edge 31 days old decays. The one at exactly 30 days is not yet past the cutoff, and a
  // last_co of 0 exempts an edge however old that makes it look.
  EXPECT_EQ(decayEdges(db, now, kDecayAgeSeconds, kDecayFactor), 1u);
  // Decay leaves last_co alone, so a second run at the same time hits the same edge again.
  EXPECT_EQ(decayEdges(db, now, kDecayAgeSeconds, kDecayFactor), 1u);
  for (const Edge& e : edges()) {
    if (e.b == "old") {
      EXPECT_FLOAT_EQ(e.w, 0.405f);  // compounds: 0.5 * 0.81
    } else {
      EXPECT_FLOAT_EQ(e.w, 0.5f) << e.b;
    }
  }
  // A negative cutoff decays nothing with a positive last_co.
  EXPECT_EQ(decayEdges(db, 10, 100, kDecayFactor), 0u);
}

TEST_F(EdgesTest, DeleteEdgesOfRemovesBothDirections) {
  // The doubled quote is SQL spelling for the id it's, which the call below passes unescaped.
  test::execRaw(db, "INSERT INTO edges VALUES ('it''s','b',0.5,1),('c','it''s',0.5,1),('b','c',0.5,1);");
  ASSERT_TRUE(deleteEdgesOf(db, "it's"));
  auto e = edges();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].a + e[0].b, "bc");
  EXPECT_FALSE(deleteEdgesOf(dir / "missing/index.db", "b"));
}

TEST_F(EdgesTest, LoadAppends) {
  ASSERT_TRUE(strengthenEdge(db, "a", "b", 1, 0.1));
  // Two default edges already in the list must stay in front, so the loaded row lands at index 2.
  std::vector<Edge> out(2);
  ASSERT_TRUE(loadEdges(db, out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].a, "a");
}

// Before the first rebuild there is no edges table.
TEST(EdgesPartial, WritesChangeNothingAndLoadsFail) {
  TempDir dir;
  std::string db = dir / "index.db";
  // Storing an entry creates the file and some tables but not edges, so the database opens and
  // only the edge statements have nothing to work on.
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("m1")));
  std::vector<Edge> out(1);
  EXPECT_FALSE(loadEdges(db, out));
  EXPECT_EQ(out.size(), 1u);
  // The writes below report success although nothing is stored; the count from sqlite_master
  // confirms that they do not create the table either.
  EXPECT_TRUE(strengthenEdge(db, "a", "b", 1, 0.1));
  EXPECT_TRUE(upsertEdgeMax(db, "a", "b", 0.5, 1));
  EXPECT_TRUE(deleteEdgesOf(db, "a"));
  EXPECT_EQ(decayEdges(db, 1LL << 40, 0, 0.9), 0u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='edges';"), "0");
  // Opening a missing directory fails for every edge operation.
  std::string missing = dir / "nope/index.db";
  EXPECT_FALSE(loadEdges(missing, out));
  EXPECT_FALSE(strengthenEdge(missing, "a", "b", 1, 0.1));
  EXPECT_EQ(decayEdges(missing, 1, 0, 0.9), 0u);
  EXPECT_FALSE(test::exists(dir / "nope"));
}

}  // namespace
}  // namespace mnemora
