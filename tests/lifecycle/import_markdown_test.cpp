/*
 * Pins down how a Markdown notes file becomes memory entries and how the import reports on them.
 * Splitting is tested on text in memory, mostly through a table of small inputs and once at a size
 * where the per-line limit matters. The remaining tests cover the helpers around it: list item
 * cleaning, previews, ids, the dry-run flag and the count lines. No store or model is needed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

using Entries = std::vector<std::string>;

Entries split(const std::string& text) {
  std::istringstream in(text);
  return splitMarkdownEntries(in);
}

// Puts a carriage return before each line feed, so one sample can be checked with both kinds of
// line end.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::string text;
  Entries want;
};

TEST(SplitMarkdownEntries, Table) {
  const std::string notes =
      "[2024-05-01 09:00] [me] first note\ncontinued here\n\n- [x] second note\n§\n- third\n";
  // A bracketed date or time, or a dash followed by a blank or a bracket, opens an entry. A blank
  // line or a lone section mark closes it. Other lines join the open entry without their leading
  // blanks, or are dropped when none is open: that is why "[9:30] x" gives nothing, while
  // "[2024-5-01] x" after "- a" becomes its second line.
  const SplitCase cases[] = {
      {"headers, items, blank line and section mark", notes,
       {"first note\ncontinued here", "second note", "third"}},
      {"same with CRLF line ends", crlf(notes), {"first note\ncontinued here", "second note", "third"}},
      {"title before the first entry is dropped", "# Notes\nintro text\n- a\n", {"a"}},
      {"dash without blank continues the entry", "- a\n-item\n", {"a\n-item"}},
      {"dash without blank outside an entry is dropped", "-item\n", {}},
      {"time header", "[09:30] hello\nworld", {"hello\nworld"}},
      {"time header with speaker", "[09:30] [bot] hi", {"hi"}},
      {"header without text after the tag keeps the tag", "[09:30]\nnext", {"[09:30]\nnext"}},
      {"header with blank after the tag starts with a line feed", "[09:30] \nnext", {"\nnext"}},
      {"date header without time", "[2024-05-01] x", {"x"}},
      {"speaker tag alone stays", "[2024-05-01] [me]", {"[me]"}},
      {"indented header", "   [2024-05-01 08:00] x", {"x"}},
      {"short date is not a header", "- a\n[2024-5-01] x\n", {"a\n[2024-5-01] x"}},
      {"10-byte date prefix is not a header", "- a\n[2024-05-0\n", {"a\n[2024-05-0"}},
      {"one-digit hour is not a header", "[9:30] x\n", {}},
      {"header ends the open entry", "- a\n[10:00] b\n", {"a", "b"}},
      {"list item ends the open entry", "[10:00] b\n- c\n", {"b", "c"}},
      {"line of blanks closes", "- a\n    \n  cont\n", {"a"}},
      {"indented section mark closes", "- a\n  §\ncont\n", {"a"}},
      {"section mark with text is a continuation", "- a\n§ x\n", {"a\n§ x"}},
      {"carriage-return-only line closes", "- a\r\n\r\nb\r\n", {"a"}},
      {"continuation keeps inner tabs, loses leading blanks", "- a\n    b\tc", {"a\nb\tc"}},
      {"trailing blanks and line feeds trimmed", "- a  \n  \n", {"a"}},
      {"empty list item dropped", "- \n- - -\n- b\n", {"b"}},
      {"empty item with continuation", "- \ncont\n", {"\ncont"}},
      {"checkbox without blank after dash", "-[ ] todo\n", {"todo"}},
      {"no final line feed", "- last", {"last"}},
      {"empty file", "", {}},
      {"only blank lines", "\n\n\r\n", {}},
      {"only one carriage return dropped", "- a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.want) << c.name;
}

// The title and two lines per note make 2n + 1 lines, so the oversized z line is number 2n + 2, as
// the warning must say. It yields no entry, hence n + 1 results: the n notes and the y line, whose
// length with its stamp is exactly kMaxRecordBytes.
TEST(SplitMarkdownEntries, LargeInput) {
  const int n = 100000;
  std::string text = "# Journal\n";
  for (int i = 0; i < n; ++i) text += "- note " + std::to_string(i) + "\r\n  more\r\n";
  // A line just under the size limit is an entry; one above it is skipped
  // (and named on standard error) without being held whole.
  const std::string stamp = "[2024-01-01 00:00] ";
  text += "- " + std::string(kMaxRecordBytes, 'z') + "\n";
  text += stamp + std::string(kMaxRecordBytes - stamp.size(), 'y') + "\n";
  testing::internal::CaptureStderr();
  Entries got = split(text);
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(got[0], "note 0\nmore");
  EXPECT_EQ(got[n - 1], "note " + std::to_string(n - 1) + "\nmore");
  EXPECT_EQ(got[n], std::string(kMaxRecordBytes - stamp.size(), 'y'));
  EXPECT_NE(warned.find("line larger than 1 MiB: line " + std::to_string(2 * n + 2)), std::string::npos) << warned;
}

// The leading run of dashes and blanks goes first, then at most one bracketed tag with one blank
// after it. So "- [a] [b] c" keeps "[b] c", a second blank survives, and "[link]" stays because
// nothing follows it.
TEST(CleanListItem, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"- item", "item"},
      {"-- - item", "item"},
      {"- [x] done", "done"},
      {"-[ ] todo", "todo"},
      {"- [link]", "[link]"},
      {"- a] b", "a] b"},
      {"- [a] [b] c", "[b] c"},
      {"- [x]  two blanks", " two blanks"},
      {"---", ""},
      {"-  -x", "x"},
      {"- 中文 item", "中文 item"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanListItem(in), want) << in;
}

// The limit is 60 bytes of text, with the ellipsis on top. An ideograph takes 3 bytes in UTF-8, so
// after the leading "a" 19 of them end at byte 58; a 20th would end at 61 and is left out whole.
TEST(MarkdownImport, PreviewCutsOnCharacterBoundaries) {
  std::string ideographs;
  for (int i = 0; i < 25; ++i) ideographs += "汉";
  std::string nineteen;
  for (int i = 0; i < 19; ++i) nineteen += "汉";
  const std::pair<std::string, std::string> cases[] = {
      {"a" + ideographs, "a" + nineteen + "…"},
      {std::string(61, 'x'), std::string(60, 'x') + "…"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {ideographs.substr(0, 60), ideographs.substr(0, 60)},  // 20 ideographs, exactly 60 bytes
      {ideographs.substr(0, 63), ideographs.substr(0, 60) + "…"},
      {"", ""},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(markdownPreview(entry), want) << entry;
  // Line feeds in a note are escaped: a preview is always one line.
  EXPECT_EQ(formatMarkdownDryRunLine("work", "a\nb"), "[md-dry] work | a\\nb\n");
  EXPECT_EQ(formatMarkdownDryRunLine("work", std::string(61, 'x')), "[md-dry] work | " + std::string(60, 'x') + "…\n");
}

// Ids count from 0. Besides the exact word "dryrun", an argument is accepted when its leading
// number is 1, so "01" and "1x" pass while "11" does not.
TEST(MarkdownImport, IdsAndFlags) {
  EXPECT_EQ(markdownEntryId("work", 0), "mig_work_0");
  EXPECT_EQ(markdownEntryId("work", 12), "mig_work_12");
  const std::pair<std::string, bool> flags[] = {
      {"dryrun", true}, {"1", true},       {"01", true},  {"1x", true}, {" 1", true}, {"DRYRUN", false},
      {"dry", false},   {"0", false},      {"2", false},  {"", false},  {"true", false}, {"11", false},
  };
  for (const auto& [arg, want] : flags) EXPECT_EQ(isDryRunArgument(arg), want) << arg;
}

// Result 1 counts as imported, 2 as merged and 0 as failed. The two 3s are counted nowhere, so the
// tallies add up to 5 of the 7 entries, and entries has to be set separately.
TEST(MarkdownImport, TallyAndSummaryLines) {
  MarkdownImportCounts c;
  for (int r : {1, 1, 2, 0, 3, 3, 1}) tallyMarkdownWrite(r, c);
  c.entries = 7;
  EXPECT_EQ(c.imported, 3);
  EXPECT_EQ(c.merged, 1);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(formatMarkdownImportLine(c), "[importmd] entries=7 imported=3 failed=1\n");
  EXPECT_EQ(formatMarkdownSummaryLine(c), "entries=7 imported=3 merged=1 failed=1\n");
  MarkdownImportCounts dry;
  dry.entries = 8;
  dry.dryRun = true;
  EXPECT_EQ(formatMarkdownSummaryLine(dry), "entries=8 imported=0 merged=0 failed=0 (dryrun)\n");
}

}  // namespace
}  // namespace mnemora
