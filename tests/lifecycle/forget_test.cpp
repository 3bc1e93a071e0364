/*
 * Checks the retention rule alone, then runs whole forgetting passes over small stores. Entry
 * files are put in place first, standard output is captured around forgetPass, and then counts,
 * files, logs and events are compared. The similarity threshold steers the outcome: 1.5 rejects
 * every short form, while 0.0 and -1.0 leave the decision to length and level.
 */
#include "maintenance_support.h"

namespace mnemora {
namespace {

using test::MaintenanceTest;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// The cases fit a retention of tauH hours times 1 + reads / 2, which the idle time must exceed.
// Two reads double 168 h to 336 h; one read at 0.01 h gives 36 s * 1.5 = 54 s, so 55 is due.
TEST(ForgetDue, RetentionGrowsWithReads) {
  const struct {
    int reads;
    int64_t idle;
    double tauH;
    bool due;
  } cases[] = {
      {0, 168 * kHour, 168, false}, {0, 168 * kHour + 1, 168, true},
      {2, 336 * kHour, 168, false}, {2, 336 * kHour + 1, 168, true},
      {2, 300 * kHour, 168, false}, {1, 54, 0.01, false},  // 54 seconds of retention
      {1, 55, 0.01, true},          {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    MemoryEntry e;
    e.reads = c.reads;
    e.last_read = 1000000000;
    EXPECT_EQ(isDueForForgetting(e, e.last_read + c.idle, c.tauH), c.due) << c.reads << " " << c.idle;
  }
}

using ForgetTest = MaintenanceTest;

TEST_F(ForgetTest, EmptyStoreCountsNothing) {
  capture();
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 0.6, 168);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(formatForgetSummary(c), "touched=0 exempt=0 compressed=0 archived=0\n");
  EXPECT_FALSE(test::exists(db()));
}

TEST_F(ForgetTest, CompressesDueMemoryOneLevel) {
  // Level 1 only drops the comma here, so the body shrinks from 54 to 53 bytes and the size text
  // reads 54->53.
  const std::string body = "tom repaired the office printer, who fixes the printer";
  // Three reads stretch 168 h to 420 h, far below 400 days, so c1 is due; fresh is touched but not
  // due.
  put("c1", body, 400 * kDay, "fact", 3, 0);
  put("fresh", "my dog is a puppy", kHour);
  capture();
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 0.6, 168);
  const std::string out = captured();
  EXPECT_EQ(formatForgetSummary(c), "touched=2 exempt=0 compressed=1 archived=0\n");

  const std::string shortBody = "tom repaired the office printer who fixes the printer";
  MemoryEntry e = readEntry(ltm("c1"));
  EXPECT_EQ(e.level, 1);
  EXPECT_EQ(e.body, shortBody);
  EXPECT_EQ(e.reads, 3);
  EXPECT_EQ(e.state, "ltm");
  const std::string sizes = std::to_string(body.size()) + "->" + std::to_string(shortBody.size());
  EXPECT_EQ(out.rfind("[compress] c1 -> L1 " + sizes + " sim=", 0), 0u) << out;

  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "compressed");
  EXPECT_EQ(ev[0].detail.rfind("L1 " + sizes + " sim=", 0), 0u) << ev[0].detail;
  const std::string log = test::readAll(dir / "meta/compress.log");
  EXPECT_NE(
      log.find(" | c1 | L1 | " + std::to_string(body.size()) + " -> " + std::to_string(shortBody.size()) + " | ratio="),
      std::string::npos)
      << log;
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(ForgetTest, ArchivesLossyShortAndLevelThree) {
  // lossy falls to the threshold, l3 has no further level to go to, and rule1 and user1 are exempt
  // by type although just as old.
  put("lossy", "tom repaired the office printer today", 400 * kDay);
  put("tiny", "tom, printer", 400 * kDay);  // level-1 form has 11 bytes
  put("l3", "my dog is a puppy and the cat is a pet", 400 * kDay, "fact", 0, 3);
  put("rule1", "always fix the printer", 400 * kDay, "rule");
  put("user1", "the user likes pasta", 400 * kDay, "user");
  capture();
  // theta above any similarity: every compression is judged too lossy.
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 1.5, 168);
  const std::string out = captured();
  EXPECT_EQ(formatForgetSummary(c), "touched=5 exempt=2 compressed=0 archived=3\n");
  EXPECT_NE(out.find("[archive] l3 (L3 unread)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[archive] lossy sim="), std::string::npos) << out;
  for (const char* id : {"lossy", "tiny", "l3"}) {
    EXPECT_FALSE(test::exists(ltm(id))) << id;
    MemoryEntry a = readEntry(archived(id));
    EXPECT_EQ(a.state, "archive");
  }
  // The archive keeps the body as it was, not the rejected short form.
  EXPECT_EQ(readEntry(archived("tiny")).body, "tom, printer");
  EXPECT_EQ(readEntry(archived("l3")).level, 3);
  EXPECT_TRUE(test::exists(ltm("rule1")));
  EXPECT_TRUE(test::exists(ltm("user1")));

  const std::string log = test::readAll(dir / "meta/deletions.log");
  EXPECT_NE(log.find(" | lossy | - | lossy too vague\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" | l3 | - | compressed to L3, still unread\n"), std::string::npos) << log;
  // The loop below would also pass with no l3 event at all, so the flag records that one was seen.
  bool l3Event = false;
  for (auto& ev : events()) {
    EXPECT_EQ(ev.type, "archived");
    if (ev.mem_id == "l3") l3Event = ev.detail == "compressed to L3 still unread";
    if (ev.mem_id == "lossy") {
      EXPECT_EQ(ev.detail.rfind("lossy vague sim=", 0), 0u);
    }
  }
  EXPECT_TRUE(l3Event);
}

// A threshold of 0.0 leaves the length rule to decide: without its comma the body is 11 bytes, one
// under the minimum of 12.
TEST_F(ForgetTest, ShortFormUnderTwelveBytesIsArchivedEvenWhenSimilar) {
  put("tiny", "tom, printer", 400 * kDay);
  capture();
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 0.0, 168);
  captured();
  EXPECT_EQ(c.archived, 1);
  EXPECT_EQ(c.compressed, 0);
}

// The threshold of -1.0 keeps similarity out of play. Passes 1 to 3 raise the level to 1, 2 and 3,
// and the fourth archives. Compression must leave last_read alone for this, or the next pass would
// not find the memory due.
TEST_F(ForgetTest, FourPassesTakeAnUnreadMemoryToTheArchive) {
  put("m", "第一句很长的句子内容在这里。用 API 写的。版本 2.1 printer", 400 * kDay);
  for (int pass = 1; pass <= 4; ++pass) {
    capture();
    ForgetCounts c = forgetPass(root(), db(), tok(), emb(), -1.0, 168);
    captured();
    ASSERT_EQ(c.compressed + c.archived, 1) << pass;
    if (pass < 4) {
      EXPECT_EQ(readEntry(ltm("m")).level, pass);
    }
  }
  EXPECT_FALSE(test::exists(ltm("m")));
  EXPECT_EQ(readEntry(archived("m")).level, 3);
}

// a1 is rejected as lossy and a2 is at level 3, so both routes into the archive meet the blocked
// directory. A failed move must leave no count, output line or event.
TEST_F(ForgetTest, UnwritableArchiveLosesNothing) {
  put("a1", "tom repaired the office printer today", 400 * kDay);
  put("a2", "my dog is a puppy and the cat is a pet", 400 * kDay, "fact", 0, 3);
  const std::string b1 = test::readAll(ltm("a1"));
  const std::string b2 = test::readAll(ltm("a2"));
  block("archive");
  capture();
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 1.5, 168);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(formatForgetSummary(c), "touched=2 exempt=0 compressed=0 archived=0\n");
  EXPECT_EQ(test::readAll(ltm("a1")), b1);
  EXPECT_EQ(test::readAll(ltm("a2")), b2);
  EXPECT_TRUE(events().empty());
}

// Level 3 and a last_read of 1 send the entry towards the archive, where ../x would name a file
// outside archive/. The entry counts as touched, and no x.md may appear in the store root.
TEST_F(ForgetTest, BadIdIsLeftInPlace) {
  // A hand-written file whose id could not name an archive file.
  const std::string bad = "---\nid: ../x\ndomain: work\nlevel: 3\nlast_read: 1\n---\n\nodd\n";
  test::writeAll(dir / "ltm/work/bad.md", bad);
  capture();
  ForgetCounts c = forgetPass(root(), db(), tok(), emb(), 0.6, 168);
  captured();
  EXPECT_EQ(c.touched, 1);
  EXPECT_EQ(c.archived, 0);
  EXPECT_EQ(test::readAll(dir / "ltm/work/bad.md"), bad);
  EXPECT_FALSE(test::exists(dir / "x.md"));
}

}  // namespace
}  // namespace mnemora
