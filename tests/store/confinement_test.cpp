// Staying inside the memory root: links planted in the tree lead no write,
// append, prune or scan outside it, and stored paths are only hints.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string file(const std::string& id, const std::string& domain, const std::string& body = "") {
  return "---\nid: " + id + "\ndomain: " + domain + "\n---\n\n" + (body.empty() ? "body of " + id : body) + "\n";
}

struct Confined : ::testing::Test {
  void SetUp() override {
    root = box / "root";
    fs::create_directories(root);
    test::writeAll(outside / "keep.txt", "outside\n");
    test::writeAll(outside / "1700000000.md", "an outside file named like a version");
  }
  // The outside directory must hold exactly what it held at the start.
  void expectOutsideUntouched() {
    auto files = test::filesBelow(outside.path());
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files["keep.txt"], "outside\n");
    EXPECT_EQ(files["1700000000.md"], "an outside file named like a version");
  }
  TempDir box, outside;
  std::string root;
};

TEST_F(Confined, StaysInRootTable) {
  fs::create_directories(root + "/ltm/work");
  fs::create_symlink(outside.path(), root + "/ltm/linked");
  test::writeAll(root + "/meta/real.log", "");
  fs::create_symlink(outside / "keep.txt", root + "/meta/link.log");
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {root + "/ltm/work/a.md", true},
      {root + "/ltm/new/dir/a.md", true},  // not there yet: fine
      {root + "/meta/real.log", true},
      {root + "/ltm/linked/a.md", false},  // through a linked directory
      {root + "/meta/link.log", false},    // a link at the file itself
      {root + "/ltm/work/../../../x.md", false},
      {root + "/../root/ltm/work/a.md", true},  // the same place spelled oddly
      {root + "x/ltm/a.md", false},             // a sibling sharing a prefix
      {outside / "keep.txt", false},
      {root, false},  // the root itself is no file under it
  };
  for (const auto& c : cases) EXPECT_EQ(staysInRoot(root, c.path), c.inside) << c.path;
  // The root may itself be a link (a user's choice); what lies below counts.
  fs::create_symlink(root, box / "alias");
  EXPECT_TRUE(staysInRoot(box / "alias", box / "alias/ltm/work/a.md"));
}

TEST_F(Confined, WritersRefuseLinkedDirectoriesAndFiles) {
  MemoryEntry e;
  e.id = "m1";
  e.domain = "work";
  e.cluster = "work";
  // A linked domain directory.
  fs::create_directories(root + "/ltm");
  fs::create_symlink(outside.path(), root + "/ltm/work");
  EXPECT_FALSE(writeEntryFile(root, e, "text"));
  // A linked versions directory of one id.
  fs::create_directories(root + "/meta/versions");
  fs::create_symlink(outside.path(), root + "/meta/versions/m1");
  EXPECT_FALSE(snapshotVersionAt(root, e, "text", 1, 1700000001));
  // A linked history file and deletions log: the record is dropped, the
  // outside file is not appended to.
  fs::create_directories(root + "/history");
  fs::create_symlink(outside / "keep.txt", root + "/history/m1.md");
  appendHistory(root, "m1", "replaced text", 1700000002);
  fs::create_symlink(outside / "keep.txt", root + "/meta/deletions.log");
  logDeletion(root, e, "-", "temp expired");
  expectOutsideUntouched();
}

TEST_F(Confined, PruningNeverRemovesThroughALink) {
  MemoryEntry e;
  e.id = "m2";
  const std::string dir = versionsDir(root, e.id);
  fs::create_directories(dir);
  // An old "version" that is a link to an outside file.
  fs::create_symlink(outside / "1700000000.md", dir + "/1600000000.md");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(snapshotVersionAt(root, e, "text " + std::to_string(i), 2, 1700000010 + i));
  std::vector<std::string> names;
  ASSERT_TRUE(listVersions(dir, names));
  EXPECT_EQ(names, (std::vector<std::string>{"1700000011", "1700000012"}));
  expectOutsideUntouched();
}

TEST_F(Confined, ScansSkipLinksAndHugeFilesInPathOrder) {
  test::writeAll(root + "/ltm/work/b.md", file("b", "work"));
  test::writeAll(root + "/ltm/work/a.md", file("a", "work"));
  test::writeAll(root + "/ltm/alpha/z.md", file("z", "alpha"));
  test::writeAll(outside / "foreign/f.md", file("foreign", "work"));
  fs::create_symlink(outside / "foreign", root + "/ltm/linkeddir");
  fs::create_symlink(outside / "foreign/f.md", root + "/ltm/work/linked.md");
  test::writeAll(root + "/ltm/work/huge.md", file("huge", "work", std::string(kMaxEntryFileBytes, 'x')));
  test::writeAll(root + "/ltm/work/edge.md", "");  // replaced below by one just under the limit
  std::string under = file("edge", "work", "y");
  under.insert(under.size() - 2, std::string(kMaxEntryFileBytes - under.size(), 'y'));
  test::writeAll(root + "/ltm/work/edge.md", under);
  ASSERT_EQ(static_cast<int64_t>(under.size()), kMaxEntryFileBytes);

  testing::internal::CaptureStderr();
  std::vector<MemoryEntry> found;
  EXPECT_TRUE(scanLtm(root, found));
  const std::string warnings = testing::internal::GetCapturedStderr();
  std::vector<std::string> paths;
  for (const MemoryEntry& e : found) paths.push_back(e.path.substr(root.size()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/ltm/alpha/z.md", "/ltm/work/a.md", "/ltm/work/b.md",
                                             "/ltm/work/edge.md"}));
  EXPECT_NE(warnings.find("symbolic link: " + root + "/ltm/linkeddir"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("symbolic link: " + root + "/ltm/work/linked.md"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("larger than 1 MiB: " + root + "/ltm/work/huge.md"), std::string::npos) << warnings;
}

// Enough files for the scan to read them on several threads: the same
// entries, bodies and warnings as a small tree gives.
TEST_F(Confined, LargeScansReadInParallelKeepEveryRule) {
  std::vector<std::string> expect;
  for (int i = 0; i < 600; ++i) {
    const std::string id = "m" + std::to_string(1000 + i);
    const std::string rel = "/ltm/d" + std::to_string(i % 7) + "/" + id + ".md";
    test::writeAll(root + rel, file(id, "work", "body " + id));
    expect.push_back(rel);
  }
  test::writeAll(outside / "f.md", file("foreign", "work"));
  fs::create_symlink(outside / "f.md", root + "/ltm/d3/linked.md");
  test::writeAll(root + "/ltm/d4/huge.md", file("huge", "work", std::string(kMaxEntryFileBytes, 'x')));
  test::writeAll(root + "/ltm/d5/noid.md", "---\ndomain: work\n---\n\nx\n");
  std::sort(expect.begin(), expect.end());

  testing::internal::CaptureStderr();
  std::vector<MemoryEntry> found;
  EXPECT_TRUE(scanLtm(root, found));
  const std::string warnings = testing::internal::GetCapturedStderr();
  std::vector<std::string> paths;
  for (const MemoryEntry& e : found) {
    paths.push_back(e.path.substr(root.size()));
    EXPECT_EQ(e.body, "body " + e.id);
    EXPECT_EQ(paths.back(), "/ltm/" + e.path.substr(root.size() + 5, 3) + e.id + ".md");
  }
  EXPECT_EQ(paths, expect);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;
  EXPECT_NE(warnings.find("[skip] symbolic link: " + root + "/ltm/d3/linked.md\n"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("[skip] entry file larger than 1 MiB: " + root + "/ltm/d4/huge.md\n"), std::string::npos)
      << warnings;
}

TEST_F(Confined, StoredPathIsOnlyAHint) {
  test::writeAll(root + "/ltm/work/m1.md", file("m1", "work"));
  test::writeAll(root + "/ltm/misfiled/m2.md", file("m2", "work"));  // header and folder disagree
  test::writeAll(outside / "m1.md", file("m1", "work"));
  MemoryEntry h;
  h.id = "m1";
  h.domain = "work";
  h.cluster = "work";
  const std::string own = root + "/ltm/work/m1.md";
  const struct {
    const char* name;
    std::string stored;
    std::string found;
  } cases[] = {
      {"own path", own, own},
      {"another root's copy", outside / "m1.md", own},
      {"a doctored path", root + "/meta/index.db", own},
      {"escaping path", root + "/ltm/../../" + fs::path(outside.path()).filename().string() + "/m1.md", own},
      {"no path", "", own},
  };
  for (const auto& c : cases) EXPECT_EQ(findEntryFile(root, h, c.stored), c.found) << c.name;
  // A file of another id at the stored path is not this memory's.
  EXPECT_EQ(findEntryFile(root, h, root + "/ltm/misfiled/m2.md"), own);
  // A misfiled memory is found by the scan.
  MemoryEntry m2 = h;
  m2.id = "m2";
  EXPECT_EQ(findEntryFile(root, m2, ""), root + "/ltm/misfiled/m2.md");
  m2.id = "absent";
  EXPECT_EQ(findEntryFile(root, m2, ""), "");
}

TEST(BoundedLines, LongLinesAreSkippedWithoutBeingHeld) {
  std::istringstream in("short\n" + std::string(100, 'x') + "\nexact" + std::string(5, 'y') + "\nlast");
  std::string line;
  bool tooLong = false;
  std::vector<std::pair<std::string, bool>> got;
  while (readBoundedLine(in, line, 10, tooLong)) got.push_back({line, tooLong});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"short", false}, {"", true}, {"exactyyyyy", false}, {"last", false}}));
}

TEST(OutputText, ControlBytesAreEscaped) {
  EXPECT_EQ(escapeControlBytes("plain text é"), "plain text é");
  EXPECT_EQ(escapeControlBytes("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(escapeControlBytes(std::string("\x01\x7f\0z", 4)), "\\x01\\x7f\\x00z");
  EXPECT_EQ(escapeControlBytes("{\"op\":\"x\"}\n").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace mnemora
