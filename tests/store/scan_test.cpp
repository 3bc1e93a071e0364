#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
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
// prints the same warnings, whatever the text cache says; it never writes
// the cache.
TEST(Scan, FindingOneMemoryEqualsPickingFromTheScan) {
  TempDir dir;
  std::filesystem::create_directories(dir / "meta");
  auto entry = [](const std::string& id, const std::string& folder, int reads) {
    return "---\nid: " + id + "\ndomain: " + folder + "\nreads: " + std::to_string(reads) + "\n---\n\nbody of " + id +
           " in " + folder + "\n";
  };
  test::writeAll(dir / "ltm/aa/x.md", entry("q", "aa", 0));
  test::writeAll(dir / "ltm/work/a.md", entry("a", "work", 1));
  test::writeAll(dir / "ltm/home/a.md", entry("a", "home", 2));
  test::writeAll(dir / "ltm/zz/a.md", entry("a", "zz", 3));
  test::writeAll(dir / "ltm/work/b.md", entry("b", "work", 4));
  test::writeAll(dir / "ltm/work/named-c.md", entry("c", "work", 5));  // name and id differ
  test::writeAll(dir / "ltm/work/big.md", entry("big", "work", 0) + std::string(1 << 20, 'x'));
  test::writeAll(dir / "ltm/work/noid.md", "---\ndomain: work\n---\n\nno id\n");
  std::filesystem::create_symlink(dir / "ltm/work/b.md", dir / "ltm/work/link.md");
  const std::string root = dir.path();
  const std::string cache = textCachePath(root);
  // Far enough ahead that no file counts as just changed: cache records are
  // trusted while their stamps hold.
  const int64_t later = nowSeconds() + 3600;

  const std::vector<std::string> everyId = {"a", "b", "c", "q", "big", "noid", "link", "missing", ""};
  struct State {
    const char* name;
    std::function<void()> enter;
    int64_t now;
    std::vector<std::string> ids;
  };
  const State states[] = {
      {"no cache; every file just changed", [] {}, 0, everyId},
      {"the cache of a full scan",
       [&] {
         std::vector<EntryText> v;
         testing::internal::CaptureStderr();
         scanLtmTexts(root, v, nullptr, later);
         testing::internal::GetCapturedStderr();
       },
       later, everyId},
      // The cache still says "q": trusting it would miss the first "a".
      {"a file took another id since", [&] { test::writeAll(dir / "ltm/aa/x.md", entry("a", "aa", 0)); }, later,
       everyId},
      // As when a file changes between the scan and the read: the last "b"
      // by the cache is named-c.md, which holds "c", and the full scan
      // decides. (The ids a record with a sound stamp names are trusted, so
      // only "b" is asked.)
      {"a record names the wrong id",
       [&] {
         std::string bytes = test::readAll(cache);
         const std::string path = "work/named-c.md";
         const size_t at = bytes.find(path);
         ASSERT_NE(at, std::string::npos);
         const size_t idAt = at + path.size() + 5 * 8 + 4;  // past the stamp and the id's length
         ASSERT_EQ(bytes[idAt], 'c');
         bytes[idAt] = 'b';
         const size_t header = 8 + 4 + 3 * 8;
         uint64_t sum = byteChecksum(bytes.data() + header, bytes.size() - header);
         for (int k = 0; k < 8; ++k) bytes[header - 8 + k] = static_cast<char>(sum >> (8 * k));
         test::writeAll(cache, bytes);
       },
       later, {"b"}},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    state.enter();
    const bool hadCache = std::filesystem::exists(cache);
    const std::string cacheBefore = hadCache ? test::readAll(cache) : std::string();
    // Lookups change no file: one whole scan is the reference for them all.
    std::vector<MemoryEntry> scanned;
    testing::internal::CaptureStderr();
    scanLtm(root, scanned);
    const std::string scanWarnings = testing::internal::GetCapturedStderr();
    for (const std::string& id : state.ids) {
      for (EntryPick pick : {EntryPick::kFirst, EntryPick::kLast}) {
        SCOPED_TRACE(id + (pick == EntryPick::kFirst ? " first" : " last"));
        const MemoryEntry* want = nullptr;
        for (const MemoryEntry& e : scanned) {
          if (e.id != id) continue;
          if (want == nullptr || pick == EntryPick::kLast) want = &e;
        }
        MemoryEntry got;
        testing::internal::CaptureStderr();
        const bool found = findLtmEntry(root, id, pick, got, state.now);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), scanWarnings);
        ASSERT_EQ(found, want != nullptr);
        if (found) {
          EXPECT_EQ(describe(got), describe(*want));
        }
      }
    }
    EXPECT_EQ(std::filesystem::exists(cache), hadCache);
    if (hadCache) {
      EXPECT_EQ(test::readAll(cache), cacheBefore);
    }
  }
}

}  // namespace
}  // namespace mnemora
