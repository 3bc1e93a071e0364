/*
 * Checks how versions of an entry's text are named, pruned, listed and stored, and the exact bytes
 * of the deletion, compression and history logs. The tests use a fresh TempDir as the memory root,
 * write through the store's functions, then read back names with versionsOf or bytes with readAll.
 * Most pass explicit timestamps, so that names and pruning are predictable; the few that use the
 * clock compare the result with nowSeconds readings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::readAll;
using test::TempDir;

// EXPECT_TRUE is used because the ASSERT macros need a function that returns void. A failed
// listing is recorded and the test goes on with whatever names holds.
std::vector<std::string> versionsOf(const std::string& root, const std::string& id) {
  std::vector<std::string> names;
  EXPECT_TRUE(listVersions(versionsDir(root, id), names));
  return names;
}

// The other fields keep their defaults, which SidecarBytes pins down: domain and cluster "global",
// type "fact", importance 0.5.
MemoryEntry withId(const std::string& id) {
  MemoryEntry e;
  e.id = id;
  return e;
}

// Four snapshots in one second take the names 1718000000, then _1, _2 and _3. Only three are kept,
// so the unsuffixed one, which sorts first, is dropped.
TEST(Snapshot, SameSecondNamesAndPruningToTheNewestThree) {
  TempDir root;
  const int64_t t = 1718000000;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(snapshotVersionAt(root.path(), withId("m1"), "text " + std::to_string(i), kVersionsKept, t));
  }
  EXPECT_EQ(versionsOf(root.path(), "m1"), (std::vector<std::string>{"1718000000_1", "1718000000_2", "1718000000_3"}));
  std::string dir = versionsDir(root.path(), "m1");
  EXPECT_EQ(readAll(dir + "/1718000000_3.md"), "text 3");
  // Pruning has to remove the sidecar together with its text.
  EXPECT_FALSE(test::exists(dir + "/1718000000.md"));
  EXPECT_FALSE(test::exists(dir + "/1718000000.meta.json"));
  EXPECT_TRUE(test::exists(dir + "/1718000000_1.meta.json"));
  // A later second sorts after them and pushes out the oldest.
  ASSERT_TRUE(snapshotVersionAt(root.path(), withId("m1"), "later", kVersionsKept, t + 1));
  EXPECT_EQ(versionsOf(root.path(), "m1"), (std::vector<std::string>{"1718000000_2", "1718000000_3", "1718000001"}));
}

TEST(Snapshot, SuffixSearchStopsAfterNinetyNine) {
  TempDir root;
  const int64_t t = 5;
  // The limit of 200 is above the 101 snapshots, so pruning cannot hide what the suffix search
  // does. v0 goes to 5, v1 to 5_1, and so on up to v99 in 5_99.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(snapshotVersionAt(root.path(), withId("m"), "v" + std::to_string(i), 200, t));
  auto names = versionsOf(root.path(), "m");
  EXPECT_EQ(names.size(), 100u);  // 5, 5_1 .. 5_99; the 101st overwrote 5_99
  EXPECT_EQ(readAll(versionsDir(root.path(), "m") + "/5_99.md"), "v100");
  // Byte order: 5_10 sorts before 5_2.
  EXPECT_EQ(names[0], "5");
  EXPECT_EQ(names[1], "5_1");
  EXPECT_EQ(names[2], "5_10");
}

TEST(Snapshot, SidecarBytes) {
  TempDir root;
  MemoryEntry e = withId("m1");
  ASSERT_TRUE(snapshotVersionAt(root.path(), e, "x", 3, 7));
  EXPECT_EQ(readAll(versionsDir(root.path(), "m1") + "/7.meta.json"),
            "{\"id\":\"m1\",\"domain\":\"global\",\"type\":\"fact\",\"cluster\":\"global\",\"importance\":0.5,"
            "\"created\":0,\"reads\":0,\"level\":0}");
  e.domain = "work";
  e.type = "a\"b\\c\td\ne\rf\x01g\x1f\x7f\xe4\xb8\xad";
  e.cluster = "";
  // Printed with six significant digits, so 0.1234567 becomes 0.123457.
  e.importance = 0.1234567f;
  e.created = -1;
  e.reads = 12;
  e.level = 3;
  // Neither state nor last_read appears in the expected text: the sidecar leaves them out even
  // when they are set.
  e.state = "archive";
  e.last_read = 99;
  EXPECT_EQ(formatVersionSidecar(e),
            "{\"id\":\"m1\",\"domain\":\"work\",\"type\":\"a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001f\x7f\xe4\xb8\xad\","
            "\"cluster\":\"\",\"importance\":0.123457,\"created\":-1,\"reads\":12,\"level\":3}");
}

// Empty text, an empty id, and ids with a slash or two dots are refused. "a..b" fails although it
// has no slash.
TEST(Snapshot, RefusesBadInputWithoutWriting) {
  TempDir root;
  EXPECT_FALSE(snapshotVersionAt(root.path(), withId("m1"), "", 3, 1));
  for (std::string id : {"", "../evil", "a/b", "a..b"}) {
    EXPECT_FALSE(snapshotVersionAt(root.path(), withId(id), "text", 3, 1)) << id;
  }
  // No meta directory exists, so the refusals came before any directory was created.
  EXPECT_FALSE(test::exists(root / "meta"));
}

TEST(Snapshot, TextIsStoredExactly) {
  TempDir root;
  using namespace std::string_literals;
  // The s suffix keeps the embedded and the trailing NUL in the string. A plain literal would be
  // cut at the first one.
  const std::string text = "line\r\nno final newline \xff\x00 with nul\0"s;
  ASSERT_TRUE(snapshotVersionAt(root.path(), withId("m"), text, 3, 3));
  EXPECT_EQ(readAll(versionsDir(root.path(), "m") + "/3.md"), text);
}

TEST(Snapshot, StrayMarkdownFilesCountAsVersions) {
  TempDir root;
  std::string dir = versionsDir(root.path(), "m");
  test::writeAll(dir + "/notes.md", "stray");
  test::writeAll(dir + "/.md", "too short to count");
  test::writeAll(dir + "/x.txt", "ignored");
  std::filesystem::create_directories(dir + "/sub.md");  // not a regular file
  // After 10 and 11 the directory counts three versions with notes. Adding 12 makes four, and 10
  // sorts first, so it goes. Letters sort after digits, so notes counts as the newest and keeps
  // its slot.
  for (int64_t t : {10, 11, 12}) ASSERT_TRUE(snapshotVersionAt(root.path(), withId("m"), "v", 3, t));
  EXPECT_EQ(versionsOf(root.path(), "m"), (std::vector<std::string>{"11", "12", "notes"}));
  EXPECT_TRUE(test::exists(dir + "/.md"));
  EXPECT_TRUE(test::exists(dir + "/x.txt"));
}

// A regular file occupies the directory's path, so the snapshot must fail and leave that file's
// bytes alone.
TEST(Snapshot, VersionsPathTakenByAFileFails) {
  TempDir root;
  test::writeAll(versionsDir(root.path(), "m"), "a file where the directory should be");
  EXPECT_FALSE(snapshotVersionAt(root.path(), withId("m"), "v", 3, 1));
  EXPECT_EQ(readAll(versionsDir(root.path(), "m")), "a file where the directory should be");
}

TEST(Snapshot, UnwritableDirectoryFails) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir root;
  std::string dir = versionsDir(root.path(), "m");
  std::filesystem::create_directories(dir);
  // Mode 0500 still allows listing and entering the directory but not creating files in it.
  chmod(dir.c_str(), 0500);
  EXPECT_FALSE(snapshotVersionAt(root.path(), withId("m"), "v", 3, 1));
  chmod(dir.c_str(), 0700);
}

TEST(Snapshot, UsesTheCurrentTime) {
  TempDir root;
  int64_t before = nowSeconds();
  ASSERT_TRUE(snapshotVersion(root.path(), withId("m"), "v", 3));
  auto names = versionsOf(root.path(), "m");
  ASSERT_EQ(names.size(), 1u);
  // The name starts with the timestamp, which must lie between the clock readings taken before and
  // after the call.
  int64_t t = std::stoll(names[0]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, nowSeconds());
}

TEST(ListVersions, MissingDirectoryFails) {
  TempDir root;
  std::vector<std::string> names;
  EXPECT_FALSE(listVersions(root / "nope", names));
  EXPECT_TRUE(names.empty());
}

TEST(StoreLogs, DeletionLines) {
  EXPECT_EQ(formatDeletionLine(1718000000, "tmp1", "-", "temp expired"), "1718000000 | tmp1 | - | temp expired\n");
  TempDir root;
  int64_t before = nowSeconds();
  logDeletion(root.path(), withId("tmp1"), "-", "temp expired");
  logDeletion(root.path(), withId("m2"), "-", "revived");
  std::string log = readAll(root / "meta/deletions.log");
  // Parsing stops at the space after the first number, which gives the first line's timestamp.
  int64_t t = std::stoll(log);
  EXPECT_GE(t, before);
  // The tail is copied from the log itself, so this compares the first line alone. The second is
  // checked without its time, since the clock may have moved on between the calls.
  EXPECT_EQ(log, std::to_string(t) + " | tmp1 | - | temp expired\n" + log.substr(log.find('\n') + 1));
  EXPECT_NE(log.find(" | m2 | - | revived\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// The ratio is to divided by from: 120/400 gives 0.3, and 2/3 prints as 0.666667. A from of 0
// gives ratio 0 instead of a division by zero.
TEST(StoreLogs, CompressionLines) {
  struct Case {
    size_t from, to;
    double sim;
    std::string expect;
  } cases[] = {
      {400, 120, 0.8, "9 | m | L2 | 400 -> 120 | ratio=0.3 | sim=0.8\n"},
      {3, 2, 0.123456789, "9 | m | L2 | 3 -> 2 | ratio=0.666667 | sim=0.123457\n"},
      {1, 5, 1, "9 | m | L2 | 1 -> 5 | ratio=5 | sim=1\n"},
      {0, 0, 0, "9 | m | L2 | 0 -> 0 | ratio=0 | sim=0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatCompressLine(9, "m", 2, c.from, c.to, c.sim), c.expect);
  TempDir root;
  logCompression(root.path(), 9, "m", 2, 400, 120, 0.8f);
  logCompression(root.path(), 10, "m", 3, 120, 60, 0.75);
  EXPECT_EQ(readAll(root / "meta/compress.log"),
            "9 | m | L2 | 400 -> 120 | ratio=0.3 | sim=0.8\n10 | m | L3 | 120 -> 60 | ratio=0.5 | sim=0.75\n");
}

// Bodies are stored as they are, inner line feeds included, and each record ends with a line feed.
TEST(StoreLogs, HistoryRecordsAccumulate) {
  TempDir root;
  appendHistory(root.path(), "m1", "first body", 100);
  appendHistory(root.path(), "m1", "second\nbody", 200);
  EXPECT_EQ(readAll(historyPath(root.path(), "m1")),
            "---\n[superseded at 100]\nfirst body\n---\n[superseded at 200]\nsecond\nbody\n");
  appendHistory(root.path(), "../escape", "x", 1);
  EXPECT_FALSE(test::exists(root / "escape.md"));
}

// The root is a regular file, so no log can be created below it. The calls must still return
// normally and leave the file unchanged.
TEST(StoreLogs, WriteErrorsAreSwallowed) {
  TempDir dir;
  test::writeAll(dir / "root", "a file, not a directory");
  logDeletion(dir / "root", withId("m"), "-", "revived");
  logCompression(dir / "root", 1, "m", 1, 10, 5, 0.5);
  appendHistory(dir / "root", "m", "body", 1);
  EXPECT_EQ(readAll(dir / "root"), "a file, not a directory");
}

}  // namespace
}  // namespace mnemora
