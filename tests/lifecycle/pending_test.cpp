/*
 * Walks a memory through its pending stage: written below pending/, then either confirmed into the
 * long-term tree or expired into the archive. Each test drives the real files under the fixture's
 * root and afterwards compares what is on disk, what was printed and which events were logged.
 * Output is caught between capture() and captured(), so capture() has to come just before the call
 * under test. The failure tests all hold one rule: when the target cannot be written, the pending
 * file stays and success is not reported.
 */
#include "maintenance_support.h"

namespace mnemora {
namespace {

using test::MaintenanceTest;

constexpr int64_t kDay = 86400;

class PendingTest : public MaintenanceTest {
 protected:
  // A pending file created `age` seconds ago.
  std::string putPending(const std::string& id, const std::string& text, int64_t age) {
    // Written directly instead of through addPending, which stamps `created` with the current time
    // and so cannot make an old file.
    MemoryEntry e;
    e.id = id;
    e.domain = e.cluster = "work";
    e.state = "pending";
    e.created = e.last_read = nowSeconds() - age;
    EXPECT_TRUE(writeEntryFileAt(pendingPath(root(), id), e, text));
    // The bytes as they stand on disk, so that a test can later prove the file was kept or moved
    // without being rewritten.
    return test::readAll(pendingPath(root(), id));
  }
};

TEST_F(PendingTest, AddWritesTheEntryFile) {
  // The clock is read on both sides of the call, so `created` can be bounded without knowing the
  // exact second.
  const int64_t before = nowSeconds();
  ASSERT_TRUE(addPending(root(), "p1", "work", "fact", 0.7f, "my dog is a puppy"));
  const int64_t after = nowSeconds();
  const std::string bytes = test::readAll(dir / "pending/p1.md");
  MemoryEntry e = readEntry(dir / "pending/p1.md");
  ASSERT_GE(e.created, before);
  ASSERT_LE(e.created, after);
  // The whole file is compared, which fixes the field order, the blank line before the body, the
  // final newline and 0.7f being written as 0.7, not 0.699999988.
  EXPECT_EQ(bytes, "---\nid: p1\ndomain: work\ntype: fact\ncluster: work\nstate: pending\nimportance: 0.7\ncreated: " +
                       std::to_string(e.created) + "\nlast_read: " + std::to_string(e.created) +
                       "\nreads: 0\nlevel: 0\n---\n\nmy dog is a puppy\n");
  // The same id again replaces the file.
  ASSERT_TRUE(addPending(root(), "p1", "work", "fact", 0.7f, "the cat is a pet"));
  EXPECT_EQ(readEntry(dir / "pending/p1.md").body, "the cat is a pet");
}

TEST_F(PendingTest, AddRefusesWhatCannotBeAFileOrIsBlocked) {
  // An empty id would give pending/.md, and "../escape" would land beside pending/ as escape.md;
  // the two existence checks below look for exactly these files.
  EXPECT_FALSE(addPending(root(), "", "work", "fact", 0.5f, "text"));
  EXPECT_FALSE(addPending(root(), "../escape", "work", "fact", 0.5f, "text"));
  EXPECT_FALSE(addPending(root(), "p1", "bad domain", "fact", 0.5f, "text"));
  EXPECT_FALSE(test::exists(dir / "escape.md"));
  EXPECT_FALSE(test::exists(dir / "pending/.md"));
  block("other/pending");
  EXPECT_FALSE(addPending(dir / "other", "p2", "work", "fact", 0.5f, "text"));
}

TEST_F(PendingTest, ConfirmWritesLongTermAndRemovesPending) {
  ASSERT_TRUE(addPending(root(), "p1", "work", "fact", 0.7f, "my dog is a puppy"));
  capture();
  EXPECT_TRUE(confirmPending(root(), db(), "p1", tok(), emb()));
  EXPECT_EQ(captured(), "[pend] confirmed p1\n");
  EXPECT_FALSE(test::exists(dir / "pending/p1.md"));
  MemoryEntry e = readEntry(ltm("p1"));
  EXPECT_EQ(e.state, "ltm");
  EXPECT_FLOAT_EQ(e.importance, 0.7f);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 1u);
  // The order counts: the confirmation is logged ahead of the creation, and its detail joins
  // domain and type.
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "pend_confirmed");
  EXPECT_EQ(ev[0].detail, "work/fact");
  EXPECT_EQ(ev[1].type, "created");
}

TEST_F(PendingTest, ConfirmOfExistingIdCountsAsConfirmed) {
  // The id is already taken in long-term memory. Confirming still returns true and clears the
  // pending file, but the older long-term text stays and the pending text is dropped.
  put("p1", "tom repaired the office printer", 60);
  ASSERT_TRUE(addPending(root(), "p1", "work", "fact", 0.7f, "my dog is a puppy"));
  capture();
  EXPECT_TRUE(confirmPending(root(), db(), "p1", tok(), emb()));
  captured();
  EXPECT_FALSE(test::exists(dir / "pending/p1.md"));
  EXPECT_EQ(readEntry(ltm("p1")).body, "tom repaired the office printer");
}

TEST_F(PendingTest, UnknownIdChangesNothing) {
  capture();
  EXPECT_FALSE(confirmPending(root(), db(), "p1", tok(), emb()));
  ASSERT_TRUE(addPending(root(), "p1", "work", "fact", 0.7f, "my dog is a puppy"));
  // Ids are case-sensitive. On a file system that ignores case, P1 would also open pending/p1.md,
  // so finding a file is not enough to confirm it.
  EXPECT_FALSE(confirmPending(root(), db(), "P1", tok(), emb()));
  EXPECT_EQ(captured(), "");
  EXPECT_TRUE(test::exists(dir / "pending/p1.md"));
  EXPECT_FALSE(test::exists(dir / "ltm"));
}

TEST_F(PendingTest, FailedLongTermWriteKeepsPending) {
  const std::string bytes = putPending("p1", "my dog is a puppy", 0);
  block("ltm/work");
  capture();
  EXPECT_FALSE(confirmPending(root(), db(), "p1", tok(), emb()));
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(test::readAll(dir / "pending/p1.md"), bytes);
  // Other events may be logged on this path; only a confirmation would be false.
  for (auto& ev : events()) EXPECT_NE(ev.type, "pend_confirmed");
}

TEST_F(PendingTest, ExpiryMovesOldFilesUnchanged) {
  // Half a day past the limit against one minute short of it. The minute leaves room for a slow
  // run, in which "young" must not age past 14 days.
  const std::string old = putPending("old", "my dog is a puppy", 14 * kDay + kDay / 2);
  putPending("young", "the cat is a pet", 14 * kDay - 60);
  capture();
  EXPECT_EQ(expirePending(root(), 14), 1);
  EXPECT_EQ(captured(), "[pend] expired old\n");
  // Byte for byte, so the archived file still says `state: pending`.
  EXPECT_EQ(test::readAll(archived("old")), old);
  EXPECT_FALSE(test::exists(dir / "pending/old.md"));
  EXPECT_TRUE(test::exists(dir / "pending/young.md"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, "pend_expired");
  EXPECT_EQ(ev[0].detail, "14 days");
  EXPECT_NE(test::readAll(dir / "meta/deletions.log").find(" | old | - | pending expired\n"), std::string::npos);
}

TEST_F(PendingTest, ExpiryIntoBlockedArchiveKeepsPending) {
  const std::string bytes = putPending("old", "my dog is a puppy", 30 * kDay);
  // Created at second 1, this file is past any sensible limit, yet its id would lead out of the
  // archive directory. It must stay where it is.
  test::writeAll(dir / "pending/odd.md", "---\nid: ../odd\ncreated: 1\n---\n\nodd\n");
  block("archive");
  capture();
  EXPECT_EQ(expirePending(root(), 14), 0);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(test::readAll(dir / "pending/old.md"), bytes);
  EXPECT_TRUE(test::exists(dir / "pending/odd.md"));
}

TEST_F(PendingTest, ExpiryOntoADirectoryKeepsPending) {
  const std::string bytes = putPending("old", "my dog is a puppy", 30 * kDay);
  // A directory with something in it occupies the target path, so a file cannot be renamed over
  // it. Unlike the blocked archive above, only this one target is unusable.
  std::filesystem::create_directories(archived("old") + "/x");
  capture();
  EXPECT_EQ(expirePending(root(), 14), 0);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(test::readAll(dir / "pending/old.md"), bytes);
}

}  // namespace
}  // namespace mnemora
