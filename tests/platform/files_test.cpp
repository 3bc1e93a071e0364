// The file layer: no call follows a link planted where it writes, every
// result is checked, and the fault plan fails calls and drops unsynced data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every call leaves the layer's fault plan off for the next test.
struct FileLayer : ::testing::Test {
  // The plan is state shared by the whole process. GoogleTest runs TearDown even after a failed
  // ASSERT has left the test body early, so a plan set there cannot leak into the next test.
  void TearDown() override { setFileFaults(FileFaults()); }
  // Calls under test work in the first directory; the second holds link targets, whose contents
  // must stay as they were.
  TempDir inside, outside;
};

TEST_F(FileLayer, NoCallWritesThroughALinkAtItsPath) {
  const std::string target = outside / "victim.txt";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in this table capture nothing.
    bool (*call)(const std::string& path);
    bool expected;       // the call's result
    bool linkReplaced;   // a regular file now sits where the link was
  };
  const Case cases[] = {
      {"atomic replace", [](const std::string& p) { return writeFileAtomic(p, "new bytes\n"); }, true, true},
      {"append", [](const std::string& p) { return appendFile(p, "new bytes\n"); }, false, false},
      {"remove", [](const std::string& p) { return removeFile(p); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeAll(target, "outside\n");
    const std::string link = inside / "planted.md";
    // Removes the link or the file that replaced it in the previous round, not the link's target;
    // create_symlink would throw if the name were still taken.
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_EQ(c.call(link), c.expected);
    EXPECT_EQ(test::readAll(target), "outside\n");  // the link's target never changes
    // Three outcomes are possible: a replaced link is now a regular file, a successful call
    // without replacement removed the link, and a refused call left the link standing.
    EXPECT_EQ(pathKind(link), c.linkReplaced ? PathKind::kFile : c.expected ? PathKind::kMissing : PathKind::kSymlink);
  }
}

TEST_F(FileLayer, KindsAndSizesDoNotFollowLinks) {
  test::writeAll(inside / "f", "12345");
  fs::create_directories(inside / "d");
  fs::create_symlink(inside / "f", inside / "l");
  EXPECT_EQ(pathKind(inside / "f"), PathKind::kFile);
  EXPECT_EQ(pathKind(inside / "d"), PathKind::kDirectory);
  EXPECT_EQ(pathKind(inside / "l"), PathKind::kSymlink);
  EXPECT_EQ(pathKind(inside / "none"), PathKind::kMissing);
  // A path below a regular file counts as missing, not as a separate kind of error.
  EXPECT_EQ(pathKind(inside / "f/below"), PathKind::kMissing);
  EXPECT_EQ(fileSize(inside / "f"), 5);
  // The link's target has 5 bytes, so a size of 5 here would mean the link had been followed.
  EXPECT_EQ(fileSize(inside / "l"), -1);
  EXPECT_EQ(fileSize(inside / "d"), -1);
}

TEST_F(FileLayer, WholeReadsTakeOnlyRegularFilesUpToTheLimit) {
  test::writeAll(inside / "a.md", "12345");
  test::writeAll(outside / "f.md", "outside");
  std::filesystem::create_symlink(outside / "f.md", inside / "link.md");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that opened it that way would hang the test rather than fail it.
  ASSERT_EQ(mkfifo((inside / "fifo.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // The limit is inclusive: the five bytes of a.md are read with limit 5 and refused with limit
    // 4.
    int64_t limit;
    ReadStatus status;
    const char* bytes;
  };
  const Case cases[] = {
      {"a.md", 5, ReadStatus::kRead, "12345"},     {"a.md", 4, ReadStatus::kTooLarge, ""},
      {"link.md", 100, ReadStatus::kNotRegular, ""}, {"fifo.md", 100, ReadStatus::kNotRegular, ""},
      {"", 100, ReadStatus::kNotRegular, ""},      {"missing.md", 100, ReadStatus::kFailed, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a refused or failed read clears the output instead of leaving
    // old bytes for the caller to mistake for content.
    std::string bytes = "left over";
    // The row with an empty name asks for the directory itself, which is refused as not regular,
    // while a missing file is reported as a failure.
    EXPECT_EQ(readRegularFile(inside / c.name, c.limit, bytes), c.status) << c.name << " " << c.limit;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

TEST_F(FileLayer, RenameNoReplaceKeepsAnExistingTarget) {
  test::writeAll(inside / "a", "a");
  test::writeAll(inside / "b", "b");
  // A plain POSIX rename would silently replace b, so the call needs its own check for an existing
  // target, and a refusal has to leave both files intact.
  EXPECT_FALSE(renameNoReplace(inside / "a", inside / "b"));
  EXPECT_EQ(test::readAll(inside / "a"), "a");
  EXPECT_EQ(test::readAll(inside / "b"), "b");
  // Not even a dangling link at the target is replaced.
  fs::create_symlink(outside / "nowhere", inside / "c");
  EXPECT_FALSE(renameNoReplace(inside / "a", inside / "c"));
  EXPECT_TRUE(renameNoReplace(inside / "a", inside / "d"));
  EXPECT_EQ(test::readAll(inside / "d"), "a");
  EXPECT_FALSE(test::exists(inside / "a"));
}

TEST_F(FileLayer, AppendLineStartsOnANewLine) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    const char* after;
  };
  const Case cases[] = {
      {"missing file", nullptr, "rec\n"},
      {"empty file", "", "rec\n"},
      {"whole lines", "one\n", "one\nrec\n"},
      {"torn last line", "one\ncut sh", "one\ncut sh\nrec\n"},
      {"only a line feed", "\n", "\nrec\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = inside / "journal";
    fs::remove(path);
    // A null pointer and an empty string are different cases: the first leaves no file at all, the
    // second creates one of zero bytes.
    if (c.before) test::writeAll(path, c.before);
    EXPECT_TRUE(appendLine(path, "rec\n"));
    EXPECT_EQ(test::readAll(path), c.after);
  }
}

TEST_F(FileLayer, AppendLineRefusesLinksAndFailsWhole) {
  const std::string target = outside / "victim.txt";
  test::writeAll(target, "outside");
  fs::create_symlink(target, inside / "planted");
  EXPECT_FALSE(appendLine(inside / "planted", "rec\n"));
  EXPECT_EQ(test::readAll(target), "outside");
  // The missing parent directories are not created on the caller's behalf.
  EXPECT_FALSE(appendLine(inside / "no/such/dir/f", "rec\n"));

  // An injected fault leaves the file as it was, torn last line included.
  test::writeAll(inside / "journal", "one\ncut sh");
  FileFaults plan;
  plan.failFromCall = 1;
  setFileFaults(plan);
  EXPECT_FALSE(appendLine(inside / "journal", "rec\n"));
  // The refused call is counted too. One call covers both the repairing line feed and the record,
  // so a fault cannot leave the line feed behind without its record.
  EXPECT_EQ(fileCallsMade(), 1);
  EXPECT_EQ(test::readAll(inside / "journal"), "one\ncut sh");
  // A power cut takes back what no sync made durable, the added line feed too.
  plan = FileFaults();
  plan.trackUnsynced = true;
  setFileFaults(plan);
  ASSERT_TRUE(appendLine(inside / "journal", "rec\n"));
  // One file is rolled back. The line feed and the record go together, which returns the file to
  // its torn last line.
  EXPECT_EQ(dropUnsyncedData(), 1u);
  EXPECT_EQ(test::readAll(inside / "journal"), "one\ncut sh");
}

TEST_F(FileLayer, StagingNamesAreUniquePerProcessAndCall) {
  const std::string path = inside / "m.md";
  const std::string first = stagingName(path, ".moving");
  const std::string second = stagingName(path, ".moving");
  EXPECT_NE(first, second);
  // The process id keeps two processes apart, and what follows the underscore keeps two calls in
  // one process apart. Only the prefix is compared, as the tail is different on each call.
  const std::string mine = path + ".moving" + std::to_string(::getpid()) + "_";
  EXPECT_EQ(first.compare(0, mine.size(), mine), 0) << first;
  EXPECT_EQ(second.compare(0, mine.size(), mine), 0) << second;
}

TEST_F(FileLayer, RemoveEmptyDirectoryRemovesNothingElse) {
  fs::create_directories(outside / "empty");
  struct Case {
    const char* name;
    // Needs std::function, not a function pointer, because the last row captures the fixture to
    // reach the outside directory.
    std::function<void(const std::string&)> plant;  // what sits at the path
    bool expected;
    PathKind after;
  };
  const Case cases[] = {
      {"empty directory", [](const std::string& p) { fs::create_directories(p); }, true, PathKind::kMissing},
      {"nothing", [](const std::string&) {}, true, PathKind::kMissing},
      {"directory with a file",
       [](const std::string& p) { test::writeAll(p + "/keep.md", "x"); }, false, PathKind::kDirectory},
      {"file", [](const std::string& p) { test::writeAll(p, "x"); }, false, PathKind::kFile},
      {"link to an empty directory",
       [&](const std::string& p) { fs::create_symlink(outside / "empty", p); }, false, PathKind::kSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = inside / "d";
    // On a symbolic link remove_all deletes the link and not what it points to, so clearing the
    // path between rounds leaves the outside directory alone.
    fs::remove_all(path);
    c.plant(path);
    // The result tells whether the path is free afterwards, so a path with nothing on it is a
    // success. A link is refused even though its target is an empty directory.
    EXPECT_EQ(removeEmptyDirectory(path), c.expected);
    EXPECT_EQ(pathKind(path), c.after);
  }
  EXPECT_EQ(pathKind(outside / "empty"), PathKind::kDirectory);
  // An injected fault leaves the directory in place.
  fs::create_directories(inside / "e");
  FileFaults plan;
  plan.failFromCall = 1;
  setFileFaults(plan);
  EXPECT_FALSE(removeEmptyDirectory(inside / "e"));
  EXPECT_EQ(pathKind(inside / "e"), PathKind::kDirectory);
}

TEST_F(FileLayer, FailuresAreReportedNotSwallowed) {
  EXPECT_FALSE(writeFileAtomic(inside / "no/such/dir/f", "x"));
  EXPECT_FALSE(appendFile(inside / "no/such/dir/f", "x"));
  EXPECT_FALSE(syncDirectory(inside / "no/such/dir"));
  EXPECT_FALSE(renameFile(inside / "missing", inside / "other"));
  fs::create_directories(inside / "dir");
  EXPECT_FALSE(removeFile(inside / "dir"));  // never a directory
  EXPECT_TRUE(removeFile(inside / "missing"));  // nothing there afterwards
  // An atomic replace that fails leaves no temporary file behind.
  fs::create_directories(inside / "target.md");
  // The target is a directory, so a file cannot be renamed over it. The failure comes at the last
  // step, when a temporary file may already have been written and has to be cleaned up.
  EXPECT_FALSE(writeFileAtomic(inside / "target.md", "x"));
  for (const auto& e : fs::directory_iterator(inside.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A record file never exists empty: the first record is linked into place
// with the file, and no staging file stays behind.
TEST_F(FileLayer, AppendCreatesAFileWithItsFirstRecord) {
  ASSERT_TRUE(appendFile(inside / "h.md", "first\n"));
  // This append finds the file in place and adds to it, unlike the first, which had to create it.
  ASSERT_TRUE(appendFile(inside / "h.md", "second\n"));
  EXPECT_EQ(test::readAll(inside / "h.md"), "first\nsecond\n");
  for (const auto& e : fs::directory_iterator(inside.path()))
    EXPECT_EQ(e.path().filename().string(), "h.md") << "left behind: " << e.path();
}

TEST_F(FileLayer, FailFromTheNthCall) {
  FileFaults plan;
  // Calls are counted from the moment the plan is set, starting at 1, and failure is permanent
  // from the given number on until another plan is set.
  plan.failFromCall = 2;
  setFileFaults(plan);
  EXPECT_TRUE(appendFile(inside / "log", "one\n"));   // call 1
  EXPECT_FALSE(appendFile(inside / "log", "two\n"));  // call 2 fails
  EXPECT_FALSE(writeFileAtomic(inside / "f", "x"));   // and every later one
  EXPECT_EQ(test::readAll(inside / "log"), "one\n");
  EXPECT_FALSE(test::exists(inside / "f"));
  // A lower bound, so the test does not depend on how many counted calls one atomic write makes.
  EXPECT_GE(fileCallsMade(), 3);
  setFileFaults(FileFaults());
  EXPECT_TRUE(writeFileAtomic(inside / "f", "x"));
}

TEST_F(FileLayer, DropUnsyncedDataUndoesAppendsOnly) {
  // Written before tracking starts, so this is the content the journal must return to.
  test::writeAll(inside / "journal", "old\n");
  FileFaults plan;
  plan.trackUnsynced = true;
  setFileFaults(plan);
  ASSERT_TRUE(appendFile(inside / "journal", "new 1\n"));
  ASSERT_TRUE(appendFile(inside / "journal", "new 2\n"));
  ASSERT_TRUE(appendFile(inside / "fresh", "created\n"));
  ASSERT_TRUE(writeFileAtomic(inside / "synced", "kept\n"));  // synced before it returns
  // The count is of files, not of appends: three appends went to two files. The journal falls back
  // to its content before the first tracked append, and fresh disappears because its creation was
  // never synced either.
  EXPECT_EQ(dropUnsyncedData(), 2u);
  EXPECT_EQ(test::readAll(inside / "journal"), "old\n");
  EXPECT_FALSE(test::exists(inside / "fresh"));
  EXPECT_EQ(test::readAll(inside / "synced"), "kept\n");
}

// The tree listing gives the names, kinds and order the standard library's
// recursive listing gives (links listed, never entered), and the stamps it
// takes name the file a whole-path lookup names.
TEST(FileTree, ListingMatchesTheLibraryWalkAndStampsMatchLookups) {
  TempDir dir;
  for (const char* rel : {"a/x.md", "a/b/y.md", "a/b/c/z.txt", "d/w.md", "top.md", "e/f/g/h.md"}) {
    test::writeAll(dir / rel, rel);
  }
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "a", dir / "d/link-to-dir");
  fs::create_symlink(dir / "top.md", dir / "a/b/link.md");
  ::mkfifo((dir / "a/pipe").c_str(), 0600);

  std::vector<TreeName> names;
  // Both walks start from the same spelling of the root, so their path strings can be compared
  // directly.
  ASSERT_TRUE(listTree(dir / ".", names));
  std::vector<std::pair<std::string, PathKind>> got, want;
  for (const TreeName& n : names) got.emplace_back(n.path, n.kind);
  for (auto it = fs::recursive_directory_iterator(dir / "."); it != fs::recursive_directory_iterator(); ++it) {
    // Reads the kind of the link itself. The library iterator does not enter linked directories by
    // default either, so link-to-dir appears once, without the files of a below it.
    const fs::file_status st = it->symlink_status();
    const PathKind kind = fs::is_symlink(st)          ? PathKind::kSymlink
                          : fs::is_regular_file(st)   ? PathKind::kFile
                          : fs::is_directory(st)      ? PathKind::kDirectory
                                                      : PathKind::kOther;
    want.emplace_back(it->path().string(), kind);
  }
  // Comparing vectors checks the order as well as the content, so a listing that sorted its names
  // could fail here.
  EXPECT_EQ(got, want);

  // One reader serves the whole list, so whatever it keeps between calls is exercised as the names
  // move from directory to directory.
  StampReader reader;
  for (const TreeName& n : names) {
    FileStamp viaReader, viaPath;
    const bool a = reader.stamp(n.path, viaReader);
    const bool b = regularFileStamp(n.path, viaPath);
    EXPECT_EQ(a, b) << n.path;
    // A stamp exists for regular files alone; for the links, directories and the pipe in the list
    // both lookups must return false.
    EXPECT_EQ(a, n.kind == PathKind::kFile) << n.path;
    if (a && b) {
      EXPECT_TRUE(viaReader == viaPath) << n.path;
    }
  }
  std::vector<TreeName> none;
  EXPECT_FALSE(listTree(dir / "missing", none));
  // The root has to be a directory: a regular file is refused just like a missing path, not listed
  // as a tree of one.
  EXPECT_FALSE(listTree(dir / "top.md", none));
}

}  // namespace
}  // namespace mnemora
