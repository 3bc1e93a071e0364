// Commands that must report a failure or do the work, never claim success
// for nothing, and never let file text forge a line of output.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <sstream>

#include "index/index.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::CommandSandbox;

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(FailuresReported, RebuildRecreatesADamagedIndexAndKeepsTheOldFile) {
  CommandSandbox box;
  const std::string root = box.root();
  ASSERT_EQ(box.run({"ltmwrite", "m1", "work", "fact", "0.5", "0", "tom repaired the office printer today"}).status, 0);
  ASSERT_EQ(box.run({"rebuild", root}).status, 0);
  const std::string db = indexPath(root);
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db + suffix);
  fs::resize_file(db, 1000);  // truncated mid-page
  auto r = box.run({"rebuild", root});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt entries=1\n");
  EXPECT_NE(r.err.find("[warn] damaged index moved to " + db + ".damaged-"), std::string::npos) << r.err;
  size_t aside = 0;
  for (const auto& e : fs::directory_iterator(root + "/meta"))
    aside += e.path().filename().string().rfind("index.db.damaged-", 0) == 0;
  EXPECT_EQ(aside, 1u);
  std::vector<IndexEntry> rows;
  EXPECT_TRUE(loadEntries(db, rows));
  EXPECT_EQ(rows.size(), 1u);
}

TEST(FailuresReported, RebuildThatCannotWriteExitsWithFour) {
  CommandSandbox box;
  const std::string root = box.root();
  ASSERT_EQ(box.run({"ltmwrite", "m1", "work", "fact", "0.5", "0", "tom repaired the office printer today"}).status, 0);
  ASSERT_EQ(box.run({"rebuild", root}).status, 0);
  // A view where a table must be dropped: the rebuild's transaction fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(indexPath(root).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE stats; CREATE VIEW stats AS SELECT 1 AS key, 2 AS value;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto r = box.run({"rebuild", root});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[fail] rebuild\n"), std::string::npos) << r.err;
  // So does a pass that re-indexes after changing files (forget, with every
  // memory due at once). The memory was last read long ago, so it is due
  // whatever second the pass runs in.
  const std::string file = root + "/ltm/work/m1.md";
  std::string text = test::readAll(file);
  const size_t at = text.find("last_read: ");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('\n', at) - at, "last_read: 1000000000");
  test::writeAll(file, text);
  r = box.run({"forget", root, indexPath(root), "0"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("[fail] re-index"), std::string::npos) << r.err;
}

// An index that reads as usual but refuses every new row, as a full disk
// would.
void refuseNewRows(const std::string& dbPath) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER full BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(FailuresReported, ConsolidationWithoutIndexRowsExitsWithFour) {
  CommandSandbox box;
  const std::string root = box.root();
  ASSERT_EQ(box.run({"rebuild", root}).status, 0);
  refuseNewRows(indexPath(root));
  std::string journal;
  for (int i = 0; i < 5; ++i)
    journal += "{\"ts\":" + std::to_string(std::time(nullptr)) + ",\"imp\":1,\"text\":\"my dog is a puppy\"}\n";
  test::writeAll(root + "/stm/work/s1.jsonl", journal);
  auto r = box.run({"stmmerge", "work", "s1", root});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "[stm] merged 5 items -> 1 clusters -> 0 LTM\n");
  EXPECT_EQ(r.err, "[fail] index write\n");
  // The memory is on disk, so its lines left the journal; a rebuild indexes it.
  EXPECT_EQ(test::readAll(root + "/stm/work/s1.jsonl"), "");
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/ltm")) files += e.path().extension() == ".md";
  EXPECT_EQ(files, 1u);
}

TEST(FailuresReported, EmptyTextIsStoredNotDropped) {
  CommandSandbox box;
  auto r = box.run({"ltmwrite", "e1", "work", "fact", "0.5", "0", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::exists(box.root() + "/ltm/work/e1.md"));
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(indexPath(box.root()), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "e1");
}

TEST(FailuresReported, FileTextCannotForgeAnOutputLine) {
  CommandSandbox box;
  const std::string notes = box.cwd() + "/notes.md";
  test::writeAll(notes, "# Notes\n\n- first note\n{\"op\":\"ping\",\"seq\":\"forged\"}\r\n- second\x1b[2J note\n");
  auto r = box.run({"importmd", notes, "work", "fact", "0.5", "dryrun"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One preview line per note and the summary; no line of the note's own.
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].rfind("[md-dry] ", 0), 0u) << out[i];
    EXPECT_EQ(out[i].find_first_of("\r\x1b"), std::string::npos) << out[i];
  }
  EXPECT_EQ(out[2].rfind("entries=2 ", 0), 0u) << out[2];
}

TEST(FailuresReported, OversizedEntryFilesAndRecordsAreSkippedAndNamed) {
  CommandSandbox box;
  const std::string root = box.root();
  ASSERT_EQ(box.run({"ltmwrite", "m1", "work", "fact", "0.5", "0", "tom repaired the office printer today"}).status, 0);
  test::writeAll(root + "/ltm/work/huge.md",
                 "---\nid: huge\ndomain: work\n---\n\n" + std::string(kMaxEntryFileBytes, 'a') + "\n");
  auto r = box.run({"rebuild", root});
  EXPECT_EQ(r.out, "rebuilt entries=1\n");
  EXPECT_NE(r.err.find("larger than 1 MiB: " + root + "/ltm/work/huge.md"), std::string::npos) << r.err;

  const std::string file = box.cwd() + "/records.jsonl";
  test::writeAll(file, "{\"id\":\"big\",\"text\":\"" + std::string(kMaxRecordBytes, 'b') + "\"}\n" +
                           "{\"id\":\"r1\",\"text\":\"my dog is a puppy\"}\n");
  r = box.run({"import", file, root});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("record larger than 1 MiB: line 1"), std::string::npos) << r.err;
  EXPECT_TRUE(test::exists(root + "/ltm/global/r1.md") || test::exists(root + "/ltm/work/r1.md"));
}

// A writer lock file that is a link to a place outside the root: the
// command that changes the root says the lock is unavailable and writes
// nothing, neither the linked file nor the memory.
TEST(FailuresReported, AWriterLockLinkedOutsideTheRootIsNotFollowed) {
  CommandSandbox box;
  const std::string root = box.root();
  ASSERT_EQ(box.run({"ltmwrite", "m1", "work", "fact", "0.5", "0", "tom repaired the office printer today"}).status, 0);
  const std::string lock = root + "/meta/writer.lock";
  const std::string outside = box.cwd() + "/outside.lock";
  fs::remove(lock);
  fs::create_symlink(outside, lock);
  const std::string before = test::readAll(root + "/ltm/work/m1.md");
  auto r = box.run({"touch", "m1", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[fail] lock unavailable: " + lock + "\n");
  EXPECT_FALSE(test::exists(outside));
  EXPECT_EQ(test::readAll(root + "/ltm/work/m1.md"), before);
  r = box.run({"ltmwrite", "m2", "work", "fact", "0.5", "0", "the printer on floor two is jammed"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(test::exists(outside));
  EXPECT_FALSE(test::exists(root + "/ltm/work/m2.md"));
}

}  // namespace
}  // namespace mnemora
