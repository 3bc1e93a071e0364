#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace mnemora
