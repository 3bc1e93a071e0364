/*
 * Checks that scanning a store through its text cache gives the same result as scanning without
 * it, and that the cache saves the reads it should. cachedScan and freshScan each turn a scan into
 * a Seen, which expectSame compares, while TextScanCounts tells how many files were reused or read
 * and whether the cache was rewritten. Tests that need reuse pass a clock an hour ahead, because
 * stamps of files changed only seconds ago are not recorded. The meta directory must be made
 * first, as a scan does not create it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string entry(const std::string& id, const std::string& body) {
  return "---\nid: " + id + "\ndomain: work\n---\n\n" + body + "\n";
}

// What a scan gave, warnings included.
struct Seen {
  // Starts as false so that a scan's result must be stored before a Seen can claim success.
  bool ok = false;
  std::vector<std::string> paths, ids, bodies;
  std::string warnings;
};

// The paths, ids and bodies of a scan's result, in its order.
template <typename Entry>
void record(Seen& s, const std::vector<Entry>& v) {
  // The order is kept, not sorted, so a cached scan that returned the right entries in another
  // order would fail the comparison.
  for (const Entry& e : v) {
    s.paths.push_back(e.path);
    s.ids.push_back(e.id);
    s.bodies.push_back(e.body);
  }
}

Seen freshScan(const std::string& root) {
  Seen s;
  std::vector<MemoryEntry> v;
  // Standard error is captured around the scan alone, and the capture must end before another
  // begins. Keeping the text lets expectSame demand that a cached scan repeats the warnings of a
  // fresh one.
  testing::internal::CaptureStderr();
  s.ok = scanLtm(root, v);
  s.warnings = testing::internal::GetCapturedStderr();
  record(s, v);
  return s;
}

Seen cachedScan(const std::string& root, TextScanCounts& counts, int64_t now) {
  Seen s;
  std::vector<EntryText> v;
  testing::internal::CaptureStderr();
  s.ok = scanLtmTexts(root, v, &counts, now);
  s.warnings = testing::internal::GetCapturedStderr();
  record(s, v);
  return s;
}

void expectSame(const Seen& cached, const Seen& fresh) {
  EXPECT_EQ(cached.ok, fresh.ok);
  EXPECT_EQ(cached.paths, fresh.paths);
  EXPECT_EQ(cached.ids, fresh.ids);
  EXPECT_EQ(cached.bodies, fresh.bodies);
  EXPECT_EQ(cached.warnings, fresh.warnings);
}

// Names under meta/ other than the cache: a failed write must leave no
// staging file behind.
std::vector<std::string> strayMetaFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing meta directory gives an empty listing and no exception.
  for (auto& e : fs::directory_iterator(root + "/meta", ec)) {
    const std::string name = e.path().filename().string();
    if (name != "serve-texts.cache") out.push_back(name);
  }
  return out;
}

void setOldTime(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
}

// Only the bytes the edit touches change: a checksum stored in the cache is not brought up to
// date, so a flipped payload byte no longer agrees with it.
void rewriteCache(const std::string& root, const std::function<void(std::string&)>& edit) {
  std::string bytes = test::readAll(textCachePath(root));
  edit(bytes);
  test::writeAll(textCachePath(root), bytes);
}

// Each case changes a store between two scans; the second scan must give
// what a fresh scan gives, take the unchanged files from the cache, and
// leave a cache that a third scan uses as far as it can.
TEST(TextCache, ScansAfterChangesEqualAFreshScan) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    // Counts for the second scan. With three files and one edited, two are reused and one is read;
    // adding a fourth gives three reused and one read. A removed file is in neither count, but it
    // still causes a rewrite so that its record goes away.
    size_t reused, read;  // second scan
    bool written;         // second scan rewrote the cache
    // Above zero where a file cannot be served from the cache even after a scan: one over 1 MiB,
    // one that does not parse, or any file whose record could not be saved.
    size_t readAfter;     // third scan (nothing changed since the second)
    bool needsNonRoot = false;
  };
  const Case cases[] = {
      {"no change", [](const std::string&) {}, 3, 0, false, 0},
      {"body edited, size changed",
       [](const std::string& r) { test::writeAll(r + "/ltm/work/a.md", entry("a", "a longer body of a")); }, 2, 1,
       true, 0},
      {"same-size edit, time moved",
       [](const std::string& r) { test::writeAll(r + "/ltm/work/a.md", entry("a", "BODY A")); }, 2, 1, true, 0},
      {"file removed", [](const std::string& r) { fs::remove(r + "/ltm/work/b.md"); }, 2, 0, true, 0},
      {"file added", [](const std::string& r) { test::writeAll(r + "/ltm/work/d.md", entry("d", "body d")); }, 3, 1,
       true, 0},
      {"file moved to another directory",
       [](const std::string& r) {
         // rename does not create missing directories, so the target has to exist first. The move
         // keeps the file's size and modification time, yet the file counts as read because its
         // path is new.
         fs::create_directories(r + "/ltm/other");
         fs::rename(r + "/ltm/work/a.md", r + "/ltm/other/a.md");
       },
       2, 1, true, 0},
      {"duplicate id at a later path",
       [](const std::string& r) { test::writeAll(r + "/ltm/zz/a.md", entry("a", "later a")); }, 3, 1, true, 0},
      {"link added",
       [](const std::string& r) { fs::create_symlink(r + "/ltm/work/a.md", r + "/ltm/work/link.md"); }, 3, 0, false,
       0},
      {"file grown over 1 MiB",
       [](const std::string& r) { test::writeAll(r + "/ltm/work/a.md", entry("a", std::string(1 << 20, 'x'))); }, 2,
       1, true, 1},
      {"file made unparsable",
       [](const std::string& r) { test::writeAll(r + "/ltm/work/a.md", "---\ndomain: work\n---\n\nno id\n"); }, 2, 1,
       true, 1},
      {"cache truncated",
       [](const std::string& r) { rewriteCache(r, [](std::string& b) { b.resize(b.size() / 2); }); }, 0, 3, true, 0},
      {"cache payload byte flipped",
       [](const std::string& r) { rewriteCache(r, [](std::string& b) { b[b.size() - 3] ^= 1; }); }, 0, 3, true, 0},
      {"cache garbage", [](const std::string& r) { test::writeAll(textCachePath(r), std::string(4096, '\x7f')); }, 0,
       3, true, 0},
      {"cache of another format",
       [](const std::string& r) { rewriteCache(r, [](std::string& b) { b[8] = static_cast<char>(b[8] + 1); }); }, 0,
       3, true, 0},
      {"cache empty", [](const std::string& r) { test::writeAll(textCachePath(r), ""); }, 0, 3, true, 0},
      {"meta missing", [](const std::string& r) { fs::remove_all(r + "/meta"); }, 0, 3, false, 3},
      {"cache path taken by a directory",
       [](const std::string& r) {
         fs::remove(textCachePath(r));
         // The inner directory keeps the one at the cache path from being empty, so a plain remove
         // cannot clear it away. With no cache to load or replace, all four files are read in the
         // second scan and again in the third.
         fs::create_directories(textCachePath(r) + "/x");
         test::writeAll(r + "/ltm/work/d.md", entry("d", "body d"));
       },
       0, 4, false, 4},
      {"meta read-only",
       [](const std::string& r) {
         // Without write permission the old cache can still be read, so three files are reused,
         // but no new file can be created in the directory. The added file is therefore read on
         // each scan.
         fs::permissions(r + "/meta", fs::perms::owner_read | fs::perms::owner_exec);
         test::writeAll(r + "/ltm/work/d.md", entry("d", "body d"));
       },
       3, 1, false, 1, true},
  };
  // Files written by the test are seconds old; a clock an hour ahead lets
  // their stamps be trusted.
  const int64_t later = nowSeconds() + 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses continue because GTEST_SKIP would return from the whole test and drop the cases after
    // this one.
    if (c.needsNonRoot && geteuid() == 0) continue;  // root writes into a read-only directory
    TempDir dir;
    const std::string root = dir.path();
    fs::create_directories(root + "/meta");
    for (const char* rel : {"ltm/work/a.md", "ltm/work/b.md", "ltm/home/c.md"}) {
      // The id is the first letter of the file name, so "ltm/work/a.md" holds id "a" and body
      // "body a".
      const std::string id(1, fs::path(rel).stem().string()[0]);
      test::writeAll(root + "/" + rel, entry(id, "body " + id));
      // Puts the files 400 days back, so an edit made by a case moves the time clearly even on a
      // file system with coarse time steps. The same-size case depends on this: "body a" and "BODY
      // A" differ in no length.
      setOldTime(root + "/" + rel);
    }
    // One object serves all three scans, and the expected numbers are per scan: the first reads 3
    // and the unchanged case then expects 0. The scan has to reset the counts and not add to them.
    TextScanCounts counts;
    // The two arguments may be evaluated in either order, but the calls do not interleave, so
    // their captures of standard error never overlap.
    expectSame(cachedScan(root, counts, later), freshScan(root));
    EXPECT_EQ(counts.read, 3u);
    EXPECT_TRUE(counts.written);

    c.change(root);
    // Taken after the change, because one case removes meta, and the later check is that the scans
    // left it as they found it.
    const bool hadMeta = fs::exists(root + "/meta");
    expectSame(cachedScan(root, counts, later), freshScan(root));
    EXPECT_EQ(counts.reused, c.reused);
    EXPECT_EQ(counts.read, c.read);
    EXPECT_EQ(counts.written, c.written);

    expectSame(cachedScan(root, counts, later), freshScan(root));
    EXPECT_EQ(counts.read, c.readAfter);
    EXPECT_FALSE(counts.written);
    ASSERT_EQ(fs::exists(root + "/meta"), hadMeta) << "meta/ was created for the cache";
    if (hadMeta) {
      EXPECT_EQ(strayMetaFiles(root), std::vector<std::string>{}) << "a staging file was left behind";
      // Gives back the write permission one case removed, so that the contents of meta can be
      // deleted again.
      fs::permissions(root + "/meta", fs::perms::owner_all);
    }
  }
}

TEST(TextCache, FileChangedWithinTheLastSecondsIsReadAgain) {
  TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/meta");
  const std::string path = root + "/ltm/work/a.md";
  test::writeAll(path, entry("a", "body one"));
  const auto written = fs::last_write_time(path);

  // Its stamp is as new as the clock: not recorded, so an edit that keeps
  // size and modification time (as one within the same clock tick would)
  // is still seen.
  TextScanCounts counts;
  Seen first = cachedScan(root, counts, 0);
  EXPECT_EQ(first.bodies, std::vector<std::string>{"body one"});
  EXPECT_EQ(counts.read, 1u);
  EXPECT_FALSE(counts.written);

  // "body one" and "body two" have the same length, and the next line puts the old time back, so
  // size and modification time both match the first version.
  test::writeAll(path, entry("a", "body two"));
  fs::last_write_time(path, written);
  Seen second = cachedScan(root, counts, 0);
  EXPECT_EQ(second.bodies, std::vector<std::string>{"body two"});
  EXPECT_EQ(counts.read, 1u);
  EXPECT_EQ(counts.reused, 0u);
}

TEST(TextCache, MovedRootKeepsUsingItsCache) {
  TempDir dir;
  // The root is a directory inside the temporary one, which leaves room to rename it to a sibling.
  const std::string root = dir / "one";
  fs::create_directories(root + "/meta");
  test::writeAll(root + "/ltm/work/a.md", entry("a", "body a"));
  const int64_t later = nowSeconds() + 3600;
  TextScanCounts counts;
  cachedScan(root, counts, later);
  ASSERT_TRUE(counts.written);

  // A rename keeps every inode and time of the files below.
  fs::rename(root, dir / "two");
  Seen moved = cachedScan(dir / "two", counts, later);
  // Compares with a fresh scan of the new place, since returned paths begin with the root. Records
  // reused after the move must therefore give paths under "two", not "one".
  expectSame(moved, freshScan(dir / "two"));
  EXPECT_EQ(counts.reused, 1u);
  EXPECT_EQ(counts.read, 0u);
}

// Enough files that the scan splits them between threads.
TEST(TextCache, ManyFilesGiveAFreshScansResult) {
  TempDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/meta");
  const int files = 600;
  for (int i = 0; i < files; ++i) {
    const std::string id = "m" + std::to_string(i);
    // The remainder spreads the files over five directories, d0 to d4, with 120 in each.
    test::writeAll(root + "/ltm/d" + std::to_string(i % 5) + "/" + id + ".md", entry(id, "body " + id));
  }
  const int64_t later = nowSeconds() + 3600;
  TextScanCounts counts;
  expectSame(cachedScan(root, counts, later), freshScan(root));
  ASSERT_TRUE(counts.written);
  // Edits each seventh file, from 0 to 595, so that reused and newly read entries are mixed
  // throughout the result and must still come out in a fresh scan's order.
  for (int i = 0; i < files; i += 7) {
    const std::string id = "m" + std::to_string(i);
    test::writeAll(root + "/ltm/d" + std::to_string(i % 5) + "/" + id + ".md", entry(id, "edited body " + id));
  }
  expectSame(cachedScan(root, counts, later), freshScan(root));
  // Rounds up: (600 + 6) / 7 is 86 files read, which leaves 514 to be reused.
  EXPECT_EQ(counts.read, static_cast<size_t>((files + 6) / 7));
  EXPECT_EQ(counts.reused + counts.read, static_cast<size_t>(files));
}

}  // namespace
}  // namespace mnemora
