/*
 * Fixes the text rules the store builds on: where each kind of file lives under a root, which
 * names are accepted, and how numbers are printed and read. The functions are called on plain
 * strings, so the root "/r" need not exist.
 */
#include <gtest/gtest.h>

#include "store/store.h"

namespace mnemora {
namespace {

MemoryEntry entry(const std::string& domain, const std::string& cluster) {
  MemoryEntry e;
  e.id = "m1";
  e.domain = domain;
  e.cluster = cluster;
  return e;
}

TEST(MemoryRootPaths, EntryPathDependsOnCluster) {
  // A cluster that is empty or equal to the domain adds no directory, so the first two entries
  // share one path. Any other cluster is appended as given, slashes included, and "global" gets no
  // special treatment.
  EXPECT_EQ(entryPath("/r", entry("work", "work")), "/r/ltm/work/m1.md");
  EXPECT_EQ(entryPath("/r", entry("work", "")), "/r/ltm/work/m1.md");
  EXPECT_EQ(entryPath("/r", entry("work", "proj/a")), "/r/ltm/work/proj/a/m1.md");
  EXPECT_EQ(entryPath("/r", entry("work", "global")), "/r/ltm/work/global/m1.md");
}

// The root is joined with a slash and not tidied first, so "/r/" yields a double slash.
TEST(MemoryRootPaths, TrailingSeparatorIsKept) {
  EXPECT_EQ(stmPath("/r/", "d", "s"), "/r//stm/d/s.jsonl");
  EXPECT_EQ(archivePath("/r/", "x"), "/r//archive/x.md");
  EXPECT_EQ(pendingPath("/r", "x"), "/r/pending/x.md");
  EXPECT_EQ(versionsDir("/r", "x"), "/r/meta/versions/x");
  EXPECT_EQ(historyPath("/r", "x"), "/r/history/x.md");
}

struct NameCase {
  const char* text;
  bool safeName, safeCluster, journalKey;
};

// A cluster may be empty or hold slashes where a name may not. Two dots in a row are refused in
// both, even inside "a..b", while a single dot as a path part passes for a cluster.
TEST(NameRules, Table) {
  const std::string id128(128, 'a'), id129(129, 'a'), key65(65, 'k');
  const NameCase cases[] = {
      {"A-1_b.c", true, true, false},     {"", false, true, false},
      {"a..b", false, false, false},      {"a/b", false, true, false},
      {"a b", false, false, true},        {"\xe4\xb8\xad", false, false, false},
      {"x/../y", false, false, false},    {"x/./y", false, true, false},
      {"work space", false, false, true}, {"a:b", false, false, false},
      {"a\\b", false, false, false},      {"ab", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeName(c.text), c.safeName) << c.text;
    EXPECT_EQ(isSafeCluster(c.text), c.safeCluster) << c.text;
    EXPECT_EQ(isJournalKey(c.text), c.journalKey) << c.text;
  }
  EXPECT_TRUE(isSafeName(id128));
  EXPECT_FALSE(isSafeName(id129));
  // Dropping one character from the 65 leaves 64, the longest journal key accepted.
  EXPECT_TRUE(isJournalKey(key65.substr(1)));
  EXPECT_FALSE(isJournalKey(key65));
  // The explicit length keeps all three bytes. The last one, 0x80, causes the refusal, as the next
  // check accepts 0x7f.
  EXPECT_FALSE(isJournalKey(std::string("a\x7f\x80", 3)));
  EXPECT_TRUE(isJournalKey("a\x7f"));
}

TEST(Numbers, CLibrarySemantics) {
  EXPECT_EQ(formatG(0.5f), "0.5");
  EXPECT_EQ(formatG(0.1234567f), "0.123457");
  EXPECT_EQ(formatG(1e-05f), "1e-05");
  EXPECT_EQ(formatG(2.0), "2");
  EXPECT_EQ(readInt32("12abc"), 12);
  EXPECT_EQ(readInt32("word"), 0);
  // A number too large for 32 bits is clamped to the maximum and does not wrap around.
  EXPECT_EQ(readInt32("99999999999"), INT32_MAX);
  EXPECT_EQ(readInt64("  -42x"), -42);
  EXPECT_DOUBLE_EQ(readReal("0.25z"), 0.25);
  EXPECT_DOUBLE_EQ(readReal("abc"), 0.0);
}

}  // namespace
}  // namespace mnemora
