/*
 * Covers both ways out of the archive: revival into long-term memory when a query matches, and
 * permanent deletion once a file is too old. A query revives on similarity at or above theta, on a
 * second near miss just below it, or on a shared term whatever the similarity. Near misses are
 * counted in the index database, so they carry over from one revive() call to the next within a
 * test. The tests measure the real similarity first and place theta around it, so they do not
 * depend on the embedder's exact numbers.
 */
#include "maintenance_support.h"

namespace mnemora {
namespace {

using test::MaintenanceTest;

constexpr int64_t kDay = 86400;

class ReviveTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    // The near-miss counters live in the statistics table a rebuild creates.
    ASSERT_TRUE(rebuildIndex(db(), {}, {}));
  }
  // Uses the same tokenizer and embedder that are handed to reviveArchived, so a theta derived
  // from this value lies where intended.
  double sim(const std::string& a, const std::string& b) {
    return similarity(embedText(tok(), emb(), a), embedText(tok(), emb(), b));
  }
  // `delta` is the width of the near-miss band below theta. What the call printed is left in
  // `out`, replaced on each call.
  ReviveCounts revive(const std::string& text, double theta, double delta = 0.1) {
    capture();
    ReviveCounts c = reviveArchived(root(), db(), text, tok(), emb(), theta, delta);
    out = captured();
    return c;
  }
  std::string out;
};

const char* const kBody = "tom repaired the office printer";
// "print" is only the start of "printer", not the same term. A shared term would revive the memory
// at any theta and hide what the similarity tests check.
const char* const kQuery = "fix print";  // no term of 3+ letters in common with kBody

TEST_F(ReviveTest, SimilarityAtOrAboveThetaRevivesAtOnce) {
  // Archived with 3 reads at level 2. Revival adds 5 reads and takes one level off, hence the 8
  // and L1 below.
  putArchived("p1", kBody, 30 * kDay, 3, 2);
  const double s = sim(kQuery, kBody);
  ASSERT_GT(s, 0.5);
  const int64_t before = nowSeconds();
  ReviveCounts c = revive(kQuery, s - 0.01);
  EXPECT_EQ(c.revived, 1);
  EXPECT_EQ(c.low_hits, 0);
  EXPECT_EQ(out.rfind("[revive] p1 L1 reads=8 sim=", 0), 0u) << out;
  EXPECT_FALSE(test::exists(archived("p1")));
  MemoryEntry e = readEntry(ltm("p1"));
  EXPECT_EQ(e.state, "ltm");
  EXPECT_EQ(e.level, 1);
  EXPECT_EQ(e.reads, 8);
  EXPECT_GE(e.last_read, before);
  EXPECT_EQ(e.body, kBody);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "p1");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "revived");
  EXPECT_EQ(ev[0].detail.rfind("L1 reads=8 sim=0.", 0), 0u) << ev[0].detail;
  EXPECT_NE(test::readAll(dir / "meta/deletions.log").find(" | p1 | - | revived\n"), std::string::npos);
}

TEST_F(ReviveTest, LevelZeroStaysAtZero) {
  // From 0 reads at level 0, the reads rise to 5 but the level must not drop to -1.
  putArchived("p1", kBody, kDay, 0, 0);
  EXPECT_EQ(revive(kBody, 0.7).revived, 1);
  EXPECT_EQ(readEntry(ltm("p1")).level, 0);
  EXPECT_EQ(readEntry(ltm("p1")).reads, 5);
}

TEST_F(ReviveTest, SecondNearMissRevives) {
  putArchived("p1", kBody, kDay);
  putArchived("d1", "my dog is a puppy", kDay);
  const double s = sim(kQuery, kBody);
  // For example, with s = 0.60 theta is 0.65 and the band runs from 0.55 up to 0.65, so s is a
  // near miss.
  const double theta = s + 0.05;  // s lies inside [theta - 0.1, theta)
  ReviveCounts c = revive(kQuery, theta);
  EXPECT_EQ(c.revived, 0);
  EXPECT_EQ(c.low_hits, 1);
  EXPECT_EQ(getStat(db(), "revive_hit:p1"), "1");
  // An empty string means no counter was stored: d1 falls below the band and gathers no hits.
  EXPECT_EQ(getStat(db(), "revive_hit:d1"), "");
  EXPECT_TRUE(test::exists(archived("p1")));

  c = revive(kQuery, theta);
  EXPECT_EQ(c.revived, 1);
  // The second near miss is counted as a low hit too, although it also revives the memory.
  EXPECT_EQ(c.low_hits, 1);
  EXPECT_TRUE(test::exists(ltm("p1")));
  EXPECT_TRUE(test::exists(archived("d1")));
}

TEST_F(ReviveTest, BelowTheBandIsLeftUncounted) {
  putArchived("p1", kBody, kDay);
  const double s = sim(kQuery, kBody);
  // The band starts at theta - 0.1, which is s + 0.1 here, so s lies below it.
  ReviveCounts c = revive(kQuery, s + 0.2);
  EXPECT_EQ(c.revived, 0);
  EXPECT_EQ(c.low_hits, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(getStat(db(), "revive_hit:p1"), "");
}

TEST_F(ReviveTest, SharedTermRevivesWhateverTheSimilarity) {
  putArchived("s1", "the sqlite file of my dog", kDay);
  putArchived("a1", "ab pasta", kDay);
  // Case is ignored, so "SQLite" meets "sqlite". Theta is set high so that the term, not the
  // similarity, brings s1 back.
  ReviveCounts c = revive("SQLite weather ab", 0.99);
  EXPECT_EQ(c.revived, 1);
  EXPECT_TRUE(test::exists(ltm("s1")));
  EXPECT_TRUE(test::exists(archived("a1")));  // two letters are never a term
}

TEST_F(ReviveTest, EmptyArchiveDoesNothing) {
  // Theta 0 would let nearly anything through, so the zero counts come from the archive being
  // empty.
  ReviveCounts c = revive(kQuery, 0.0);
  EXPECT_EQ(c.revived, 0);
  EXPECT_EQ(c.low_hits, 0);
  EXPECT_EQ(out, "");
}

TEST_F(ReviveTest, BlockedTreeKeepsTheArchivedCopy) {
  putArchived("p1", kBody, kDay);
  putArchived("p2", "tom fixes the printer", kDay);
  const std::string bytes = test::readAll(archived("p1"));
  block("ltm/work");
  // Both memories qualify at theta 0, but their long-term directory cannot be written. The
  // archived files are then the only copies and must survive, with no event claiming a revival.
  ReviveCounts c = revive(kQuery, 0.0);
  EXPECT_EQ(c.revived, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(test::readAll(archived("p1")), bytes);
  EXPECT_TRUE(test::exists(archived("p2")));
  EXPECT_TRUE(events().empty());
}

TEST_F(ReviveTest, UnsafeIdStaysArchived) {
  // The body equals the query, so only the id, which would climb out of the long-term tree, can
  // keep this file archived.
  test::writeAll(dir / "archive/odd.md", "---\nid: ../../x\ndomain: work\n---\n\n" + std::string(kBody) + "\n");
  ReviveCounts c = revive(kBody, 0.0);
  EXPECT_EQ(c.revived, 0);
  EXPECT_TRUE(test::exists(dir / "archive/odd.md"));
}

using PurgeTest = MaintenanceTest;

TEST_F(PurgeTest, DeletesOnlyPastTheLimit) {
  putArchived("old", "old text", 180 * kDay + kDay / 2);
  putArchived("edge", "edge text", 180 * kDay - 60);
  // Last read at second 1 and so far past the limit, but without an id it is neither deleted nor
  // counted.
  test::writeAll(dir / "archive/noid.md", "---\ndomain: work\nlast_read: 1\n---\n\nno id\n");
  capture();
  EXPECT_EQ(purgeArchive(root(), 180), 1);
  EXPECT_EQ(captured(), "[ttl] deleted old (180d)\n");
  EXPECT_FALSE(test::exists(archived("old")));
  EXPECT_TRUE(test::exists(archived("edge")));
  EXPECT_TRUE(test::exists(dir / "archive/noid.md"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "deleted");
  EXPECT_EQ(ev[0].detail, "ttl 180 days");
  EXPECT_NE(test::readAll(dir / "meta/deletions.log").find(" | old | - | ttl deleted permanently\n"),
            std::string::npos);
}

TEST_F(PurgeTest, NoArchiveDirectory) {
  capture();
  // A limit of 0 days is the strictest there is; a missing archive still gives 0 and prints
  // nothing.
  EXPECT_EQ(purgeArchive(root(), 0), 0);
  EXPECT_EQ(captured(), "");
}

}  // namespace
}  // namespace mnemora
