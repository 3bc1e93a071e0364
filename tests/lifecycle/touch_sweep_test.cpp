/*
 * Checks two maintenance steps on a memory tree of entry files: touchMemory, which counts a read,
 * and sweepTemporary, which moves expired temp entries into the archive. The tests write entries
 * with put, run the step while its console output is captured, then compare files, index rows,
 * events and the deletion log. The entry file is the source of truth here: a touch changes it at
 * once, while the index row follows at the next reindex. The failure tests require that a memory
 * which cannot be archived stays in the tree with its bytes unchanged.
 */
#include "maintenance_support.h"

namespace mnemora {
namespace {

using test::MaintenanceTest;

using TouchTest = MaintenanceTest;

TEST_F(TouchTest, CountsEachReadAndLogsIt) {
  put("m1", "tom repaired the office printer", 3600, "fact", 4);
  // Taken before the first touch, so it is a lower bound for the last_read stored by either call.
  const int64_t before = nowSeconds();
  capture();
  EXPECT_TRUE(touchMemory(root(), "m1"));
  EXPECT_TRUE(touchMemory(root(), "m1"));
  const std::string out = captured();
  MemoryEntry e = readEntry(ltm("m1"));
  EXPECT_EQ(e.reads, 6);
  EXPECT_GE(e.last_read, before);
  EXPECT_EQ(e.body, "tom repaired the office printer");
  // Only the start of the first log line is compared, because its last_read value is overwritten
  // in the file by the second touch. The second line is matched in full against the stored value.
  EXPECT_EQ(out.rfind("[touch] m1 reads=5 last_read=", 0), 0u) << out;
  EXPECT_NE(out.find("\n[touch] m1 reads=6 last_read=" + std::to_string(e.last_read) + "\n"), std::string::npos) << out;
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "read");
  // Events come back newest first: the entry started at 4 reads, so the second touch, reads=6,
  // precedes reads=5.
  EXPECT_EQ(ev[0].detail, "reads=6");
  EXPECT_EQ(ev[1].detail, "reads=5");
}

TEST_F(TouchTest, UnknownIdChangesNothing) {
  put("m1", "tom repaired the office printer", 3600);
  const std::string bytes = test::readAll(ltm("m1"));
  capture();
  // Ids are matched with case, so M1 does not find m1. A miss prints nothing and does not even
  // create the database.
  EXPECT_FALSE(touchMemory(root(), "M1"));
  EXPECT_FALSE(touchMemory(root(), ""));
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(test::readAll(ltm("m1")), bytes);
  EXPECT_FALSE(test::exists(db()));
}

TEST_F(TouchTest, IndexRowKeepsOldCountsUntilReindex) {
  put("m1", "tom repaired the office printer", 3600, "fact", 1);
  ASSERT_TRUE(reindexFromFiles(root(), db(), tok(), emb()));
  capture();
  ASSERT_TRUE(touchMemory(root(), "m1"));
  captured();
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 1u);
  // The file already says 2 at this point, but touchMemory leaves the index row alone, so the row
  // still holds the 1 from the first reindex.
  EXPECT_EQ(rows[0].reads, 1);
  ASSERT_TRUE(reindexFromFiles(root(), db(), tok(), emb()));
  rows.clear();
  ASSERT_TRUE(loadEntries(db(), rows));
  EXPECT_EQ(rows[0].reads, 2);
}

TEST_F(TouchTest, MisplacedFileIsUpdatedWhereItLies) {
  // A file whose header names another cluster than its directory.
  test::writeAll(dir / "ltm/work/odd.md", "---\nid: odd\ndomain: work\ncluster: misc\nreads: 1\n---\n\nodd one\n");
  capture();
  ASSERT_TRUE(touchMemory(root(), "odd"));
  captured();
  // Building the path from the header would give ltm/work/misc/odd.md. The update must go to the
  // file that was found, or the tree would end up with two copies of one id.
  EXPECT_EQ(readEntry(dir / "ltm/work/odd.md").reads, 2);
  EXPECT_FALSE(test::exists(dir / "ltm/work/misc"));
}

using SweepTest = MaintenanceTest;

TEST_F(SweepTest, ArchivesOnlyTempUnreadForOverAMinute) {
  MemoryEntry old = put("t-old", "the weather is sunny", 61, "temp", 2, 1);
  // The near misses: 50 seconds is still under the minute, and the type must equal "temp" exactly,
  // so neither "Temp" nor "temporary" is swept however old it is.
  put("t-new", "rain and warm weather", 50, "temp");
  put("t-case", "pasta and pizza food", 3600, "Temp");
  put("t-long", "my dog is a puppy", 3600, "temporary");
  put("f1", "tom repaired the office printer", 3600, "fact");
  capture();
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 1);
  EXPECT_EQ(captured(), "[sweep] archived 1 temp memories\n");

  EXPECT_FALSE(test::exists(ltm("t-old")));
  // The state is the one field that changes on the way to the archive; the byte comparison would
  // also catch an altered read count or last_read.
  old.state = "archive";
  EXPECT_EQ(test::readAll(archived("t-old")), formatEntryFile(old, old.body));
  for (const char* id : {"t-new", "t-case", "t-long", "f1"}) EXPECT_TRUE(test::exists(ltm(id))) << id;

  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  // No reindex ran earlier in this test, so these rows come from the sweep itself: five entries
  // less the archived one.
  EXPECT_EQ(rows.size(), 4u);
  for (auto& r : rows) EXPECT_NE(r.id, "t-old");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].mem_id, "t-old");
  EXPECT_EQ(ev[0].type, "temp_archived");
  EXPECT_EQ(ev[0].detail, "temp ttl expired");
  const std::string log = test::readAll(dir / "meta/deletions.log");
  EXPECT_NE(log.find(" | t-old | - | temp expired\n"), std::string::npos) << log;
}

TEST_F(SweepTest, NothingDueSkipsReindex) {
  put("f1", "tom repaired the office printer", 3600, "fact");
  capture();
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 0);
  EXPECT_EQ(captured(), "[sweep] archived 0 temp memories\n");
  EXPECT_FALSE(test::exists(db()));
}

TEST_F(SweepTest, EmptyBodyKeepsBlankLine) {
  MemoryEntry e = put("t-empty", "", 120, "temp");
  capture();
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 1);
  captured();
  const std::string bytes = test::readAll(archived("t-empty"));
  // The closing header line, the blank line after it and the line feed that ends an empty body
  // make exactly these six bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "---\n\n\n");
}

TEST_F(SweepTest, UnwritableArchiveKeepsMemoryInTree) {
  put("t1", "the weather is sunny", 120, "temp");
  put("t2", "rain and warm weather", 120, "temp");
  block("archive");
  const std::string bytes = test::readAll(ltm("t1"));
  capture();
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 0);
  EXPECT_EQ(captured(), "[sweep] archived 0 temp memories\n");
  EXPECT_EQ(test::readAll(ltm("t1")), bytes);
  EXPECT_TRUE(test::exists(ltm("t2")));
  // The log line must not be written for a memory that did not move, or the log would report a
  // deletion that never happened.
  EXPECT_FALSE(test::exists(dir / "meta/deletions.log"));
}

TEST_F(SweepTest, FailedRenameRestoresTheSource) {
  put("t1", "the weather is sunny", 120, "temp");
  const std::string bytes = test::readAll(ltm("t1"));
  // A directory where the archive file must go: the final rename fails after
  // the source was already rewritten for the archive.
  std::filesystem::create_directories(archived("t1") + "/x");
  capture();
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 0);
  captured();
  EXPECT_EQ(test::readAll(ltm("t1")), bytes);
  EXPECT_TRUE(std::filesystem::is_directory(archived("t1")));
  EXPECT_TRUE(events().empty());
}

TEST_F(SweepTest, ReplacesAnOlderArchiveCopy) {
  putArchived("t1", "stale archived text", 99999);
  put("t1", "the weather is sunny", 120, "temp");
  capture();
  // An archive file already present under the same id does not block the move; its text is
  // replaced and the sweep counts it as a normal success.
  EXPECT_EQ(sweepTemporary(root(), db(), tok(), emb()), 1);
  captured();
  EXPECT_EQ(readEntry(archived("t1")).body, "the weather is sunny");
}

}  // namespace
}  // namespace mnemora
