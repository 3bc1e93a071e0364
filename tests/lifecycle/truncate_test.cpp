/*
 * Checks truncateAtSentence, which cuts a text near a byte limit. It prefers to end just after the
 * latest sentence terminator, ignores one that comes too early, and otherwise cuts on a character
 * boundary and adds an ellipsis. Text within the limit comes back unchanged.
 */
#include <gtest/gtest.h>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

struct TruncateCase {
  const char* name;
  std::string text;
  // Counts bytes, and the result may exceed it: with 6, "abcdef。ghijkl" yields nine bytes, since a
  // terminator starting at the limit is kept whole.
  size_t n;
  std::string want;
};

TEST(TruncateAtSentence, Table) {
  const std::string eleven = "一二三。五六七八九十百";  // 。 starts at byte 9
  const TruncateCase cases[] = {
      {"ends after a terminator", eleven, 15, "一二三。"},
      {"no terminator at or before n", eleven, 6, "一二…"},
      {"ascii without terminator", "0123456789", 4, "0123…"},
      {"n equal to the length", "0123456789", 10, "0123456789"},
      {"n beyond the length", "abc", 100, "abc"},
      {"n inside a character moves back", "一二三四", 4, "一…"},
      {"n inside a character moves back (2)", "一二三四", 5, "一…"},
      {"terminator in the first third is ignored", "a。bcdefghijklmnop", 12, "a。bcdefghi…"},
      {"terminator exactly at the third boundary is kept", "ab。defghij", 9, "ab。"},
      {"latest terminator wins", "一！二？三四五六七八九十", 15, "一！二？"},
      {"line feed is a terminator", "line one\nline two is long", 12, "line one\n"},
      {"terminator starting at n is kept whole", "abcdef。ghijkl", 6, "abcdef。"},
      {"semicolon full width", "甲乙；丙丁戊己庚", 12, "甲乙；"},
      {"n zero", "abc", 0, "…"},
      {"empty text", "", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateAtSentence(c.text, c.n), c.want) << c.name;
}

}  // namespace
}  // namespace mnemora
