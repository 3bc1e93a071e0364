#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

std::string file(const std::string& id, const std::string& domain) {
  return "---\nid: " + id + "\ndomain: " + domain + "\n---\n\nbody of " + id + "\n";
}

std::vector<std::string> ids(const std::vector<MemoryEntry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scan, MissingTreeIsEmptySuccess) {
  TempDir dir;
  std::vector<MemoryEntry> v;
  EXPECT_TRUE(scanLtm(dir.path(), v));
  EXPECT_TRUE(v.empty());
}

TEST(Scan, FindsEntriesAtAnyDepthAndSkipsOthers) {
  TempDir dir;
  test::writeAll(dir / "ltm/top.md", file("top", "global"));
  test::writeAll(dir / "ltm/work/a.md", file("a", "work"));
  test::writeAll(dir / "ltm/work/proj/x/deep.md", file("deep", "work"));
  test::writeAll(dir / "ltm/work/a.b.md", file("dotted", "work"));
  test::writeAll(dir / "ltm/work/notes.txt", file("txt", "work"));
  test::writeAll(dir / "ltm/work/.md", file("hidden", "work"));
  test::writeAll(dir / "ltm/work/x.MD", file("upper", "work"));
  test::writeAll(dir / "ltm/work/x.md.bak", file("bak", "work"));
  test::writeAll(dir / "ltm/work/y.md/inner.md", file("inner", "work"));
  test::writeAll(dir / "ltm/work/noid.md", "---\ndomain: work\n---\n\nx\n");
  test::writeAll(dir / "ltm/work/noclose.md", "---\nid: noclose\n");
  test::writeAll(dir / "ltm/other/a.md", file("a", "elsewhere"));
  std::vector<MemoryEntry> v;
  ASSERT_TRUE(scanLtm(dir.path(), v));
  EXPECT_EQ(ids(v), (std::vector<std::string>{"a", "a", "deep", "dotted", "inner", "noclose", "top"}));
  for (auto& e : v) {
    EXPECT_EQ(e.path.rfind(dir.path() + "/ltm", 0), 0u) << e.path;
    if (e.id == "noclose") {
      EXPECT_EQ(e.body, "");
    }
    if (e.id == "deep") {
      EXPECT_EQ(e.body, "body of deep");
    }
  }
}

TEST(Scan, UnreadableSubdirectoryEndsWithFalseKeepingPartialList) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir dir;
  test::writeAll(dir / "ltm/locked/a.md", file("a", "d"));
  std::filesystem::permissions(dir / "ltm/locked", std::filesystem::perms::none);
  std::vector<MemoryEntry> v;
  EXPECT_FALSE(scanLtm(dir.path(), v));
}

// Every field of an entry, for comparing two of them whole.
std::string describe(const MemoryEntry& e) {
  return e.id + "|" + e.domain + "|" + e.type + "|" + e.cluster + "|" + e.state + "|" + std::to_string(e.importance) +
         "|" + std::to_string(e.created) + "|" + std::to_string(e.last_read) + "|" + std::to_string(e.reads) + "|" +
         std::to_string(e.level) + "|" + e.body + "|" + e.path;
}

// The single-memory lookup gives what picking from a whole scan gives, and
// prints the same warnings, whatever state the text cache is in.
TEST(Scan, FindingOneMemoryEqualsPickingFromTheScan) {
  TempDir dir;
  std::filesystem::create_directories(dir / "meta");
  auto entry = [](const std::string& id, const std::string& domain, int reads) {
    return "---\nid: " + id + "\ndomain: " + domain + "\nreads: " + std::to_string(reads) +
           "\n---\n\nbody of " + id + " in " + domain + "\n";
  };
  test::writeAll(dir / "ltm/work/a.md", entry("a", "work", 1));
  test::writeAll(dir / "ltm/home/a.md", entry("a", "home", 2));  // scanned first
  test::writeAll(dir / "ltm/zz/a.md", entry("a", "zz", 3));      // scanned last
  test::writeAll(dir / "ltm/work/b.md", entry("b", "work", 4));
  test::writeAll(dir / "ltm/work/named-c.md", entry("c", "work", 5));  // name and id differ
  test::writeAll(dir / "ltm/work/big.md", entry("big", "work", 0) + std::string(1 << 20, 'x'));
  test::writeAll(dir / "ltm/work/noid.md", "---\ndomain: work\n---\n\nno id\n");
  std::filesystem::create_symlink(dir / "ltm/work/b.md", dir / "ltm/work/link.md");

  const std::string root = dir.path();
  // No cache yet; the cache the first lookup wrote; a cache that a later
  // edit of one duplicate made stale.
  const std::function<void()> states[] = {
      [] {}, [] {}, [&] { test::writeAll(dir / "ltm/zz/a.md", entry("a", "zz", 9) + "more\n"); }};
  for (const auto& enter : states) {
    enter();
    for (const char* id : {"a", "b", "c", "big", "noid", "link", "missing", ""}) {
      for (EntryPick pick : {EntryPick::kFirst, EntryPick::kLast}) {
        SCOPED_TRACE(std::string(id) + (pick == EntryPick::kFirst ? " first" : " last"));
        std::vector<MemoryEntry> scanned;
        testing::internal::CaptureStderr();
        scanLtm(root, scanned);
        const std::string scanWarnings = testing::internal::GetCapturedStderr();
        const MemoryEntry* want = nullptr;
        for (const MemoryEntry& e : scanned) {
          if (e.id != id) continue;
          if (want == nullptr || pick == EntryPick::kLast) want = &e;
        }
        MemoryEntry got;
        testing::internal::CaptureStderr();
        const bool found = findLtmEntry(root, id, pick, got);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), scanWarnings);
        ASSERT_EQ(found, want != nullptr);
        if (found) {
          EXPECT_EQ(describe(got), describe(*want));
        }
      }
    }
  }
}

}  // namespace
}  // namespace mnemora
