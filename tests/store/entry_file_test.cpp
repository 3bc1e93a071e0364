/*
 * Checks how a memory entry becomes a Markdown file with a header and how that file is read back.
 * The writing tests fill a MemoryEntry, pass it to writeEntryFile under a fresh temporary root,
 * and compare paths and bytes on disk. The parsing tests feed literal text through parse and
 * bodyOf, so they need no disk. Body clean-up is checked twice: against a table of fixed cases,
 * and against a slow reference function on generated text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <sstream>

#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

// The entry is reset before each parse, because several tests pass the same object again. Without
// the reset, a key absent from the second text could show the value left by the first.
bool parse(const std::string& text, MemoryEntry& e, std::string& body) {
  std::istringstream in(text);
  e = MemoryEntry();
  return parseEntryFile(in, e, body);
}

// Puts the smallest header these tests accept, a lone id, in front of the raw text. There is no
// empty line after the closing delimiter here, so the raw text's own first line is the first thing
// the body rules see.
std::string bodyOf(const std::string& rawBody) {
  MemoryEntry e;
  std::string body;
  EXPECT_TRUE(parse("---\nid: x\n---\n" + rawBody, e, body));
  return body;
}

TEST(EntryFile, WritesExactBytes) {
  TempDir dir;
  MemoryEntry e;
  e.id = "m1";
  e.domain = "work";
  // An empty cluster adds no directory below the domain, and its header line is still written,
  // ending in the blank after the colon.
  e.cluster = "";
  // The header keeps six significant digits, so 0.1234567 is written as 0.123457 and the exact
  // float is not recoverable from the file.
  e.importance = 0.1234567f;
  e.created = 1718000000;
  e.last_read = -5;
  e.reads = 3;
  e.level = 1;
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "hello\n\nworld"));
  EXPECT_EQ(test::readAll(dir / "ltm/work/m1.md"),
            "---\nid: m1\ndomain: work\ntype: fact\ncluster: \nstate: ltm\nimportance: 0.123457\n"
            "created: 1718000000\nlast_read: -5\nreads: 3\nlevel: 1\n---\n\nhello\n\nworld\n");
}

TEST(EntryFile, RoundTrips) {
  TempDir dir;
  MemoryEntry e;
  e.id = "r.t-1";
  e.domain = "d";
  e.cluster = "c/sub";
  e.type = "rule";
  e.state = "ltm";
  e.importance = 0.95f;
  e.created = 7;
  e.last_read = 8;
  e.reads = 9;
  e.level = 2;
  // The body has no final line feed: writing adds one and reading drops it. It holds a single
  // empty line because reading shortens longer runs, so a body with two empty lines in a row would
  // not come back equal.
  const std::string body = "line one\nline two\n\n\xe4\xb8\xad\xe6\x96\x87";
  ASSERT_TRUE(writeEntryFile(dir.path(), e, body));
  std::string bytes = test::readAll(entryPath(dir.path(), e));
  MemoryEntry back;
  std::string backBody;
  ASSERT_TRUE(parse(bytes, back, backBody));
  EXPECT_EQ(back.id, e.id);
  EXPECT_EQ(back.domain, e.domain);
  EXPECT_EQ(back.cluster, e.cluster);
  EXPECT_EQ(back.type, e.type);
  EXPECT_FLOAT_EQ(back.importance, 0.95f);
  EXPECT_EQ(back.created, 7);
  EXPECT_EQ(back.last_read, 8);
  EXPECT_EQ(back.reads, 9);
  EXPECT_EQ(back.level, 2);
  EXPECT_EQ(backBody, body);
  // Rewriting what was read gives the same bytes.
  EXPECT_EQ(formatEntryFile(back, backBody), bytes);
}

// One field at a time is made bad and then restored before the next, so each refusal has a single
// cause. The same object is finally written with good values, which shows that nothing else in it
// was being refused.
TEST(EntryFile, RefusesBadNamesBeforeTouchingDisk) {
  TempDir dir;
  MemoryEntry e;
  e.id = "ok";
  e.domain = "bad domain";
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
  e.domain = "d";
  e.id = "a/b";
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
  e.id = "ok";
  e.cluster = "x/../y";
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
  e.cluster = "d";
  // A line feed inside a value would start a new header line. Since a repeated key takes its last
  // value when read, this type would replace the id on the way back.
  e.type = "fact\nid: evil";
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
  e.type = "fact";
  e.state = "ltm\r";
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
  // Checked after all five refusals, so a directory created by any one of them would show here.
  EXPECT_FALSE(test::exists(dir / "ltm"));
  e.state = "ltm";
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "x"));
  EXPECT_TRUE(test::exists(dir / "ltm/d/ok.md"));
}

TEST(EntryFile, ReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  MemoryEntry e;
  e.id = "a";
  e.domain = "d";
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "first"));
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "second"));
  int files = 0;
  // Counts everything in the entry's directory, whatever its name, so a leftover staging file
  // would raise the count to 2.
  for (auto& f : std::filesystem::directory_iterator(entryDir(dir.path(), e))) {
    (void)f;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_NE(test::readAll(entryPath(dir.path(), e)).find("second\n"), std::string::npos);
}

TEST(EntryFile, UnwritableDirectoryFails) {
  TempDir dir;
  MemoryEntry e;
  e.id = "a";
  e.domain = "d";
  e.cluster = "d";
  // A plain file named ltm makes it impossible to create the domain directory below it. This fails
  // for root too, unlike a test based on permissions.
  test::writeAll(dir / "ltm", "a file where a directory must go");
  EXPECT_FALSE(writeEntryFile(dir.path(), e, "x"));
}

TEST(EntryFileParse, HeaderRules) {
  MemoryEntry e;
  std::string body;
  EXPECT_FALSE(parse("---\r\nid: x\r\n---\r\n\r\nbody\r\n", e, body));  // CRLF
  // A blank after the opening dashes is enough to refuse the file: the delimiter must match
  // exactly.
  EXPECT_FALSE(parse("--- \nid: x\n---\n", e, body));
  EXPECT_FALSE(parse("---\ndomain: d\n---\n\nbody\n", e, body));  // no id

  // One blank at most is dropped after the colon, so "id:x" gives "x" and two blanks leave " two".
  // Numbers are read as far as they go: "123abc" gives 123 and "word" gives 0. The second reads
  // line wins, and lines with no colon or an unknown key do not fail the parse.
  ASSERT_TRUE(parse("---\nid:x\ndomain:  two\nimportance: word\ncreated: 123abc\nreads: 4\nreads: 5\n"
                    "noColon\nweird key: v\nlevel: -2\n---\n\nbody",
                    e, body));
  EXPECT_EQ(e.id, "x");
  EXPECT_EQ(e.domain, " two");
  EXPECT_EQ(e.importance, 0.0f);
  EXPECT_EQ(e.created, 123);
  EXPECT_EQ(e.reads, 5);
  EXPECT_EQ(e.level, -2);
  EXPECT_EQ(e.type, "fact");  // absent keys keep defaults
  EXPECT_EQ(e.cluster, "global");
  EXPECT_EQ(body, "body");

  ASSERT_TRUE(parse("---\nid: x\nbody line: looks like header\n", e, body));
  EXPECT_EQ(body, "");  // no closing delimiter: everything is header
}

struct BodyCase {
  const char* raw;
  const char* body;
};

TEST(EntryFileParse, BodyNormalisation) {
  const BodyCase cases[] = {
      {"two  \t\twords\n", "two words"},
      {"para one\n\n\n\npara two\n", "para one\n\npara two"},
      {"one\ntwo\n", "one\ntwo"},
      {"   indented\n\tline\n", "indented\nline"},
      {"alpha <!-- old: gone --> beta\n", "alpha beta"},
      {"keep <!-- old: unterminated\nmore\n", "keep"},
      {"a<!-- old:x-->b<!-- old:y-->c\n", "abc"},
      // Erasing a note can join the text around it into a new note.
      {"a<!-- o<!-- old:x-->ld:y-->b\n", "ab"},
      {"a<!-- old:<!-- old:x-->-->b\n", "a-->b"},
      {"a<!<!-- old:1-->-- old:2-->b\n", "ab"},
      {"a<!-- o<!-- old:x-->ld: no closer\n", "a"},
      {"a<!-- old:x--><!-- old:y-->b\n", "ab"},
      {"a<!-- old:x-- >b\n", "a"},
      {"  <!-- comment --> text after\nkept\n", "kept"},
      {"text <!-- c --> stays\n", "text <!-- c --> stays"},
      {"<!--\nx\n", "x"},
      {"<!-\nx\n", "<!-\nx"},
      {"  -->\nx\n", "x"},
      {"a\r\nb\r\n", "a\r\nb"},
      {"\n\n  \n", ""},
      {"last line no newline", "last line no newline"},
  };
  // The raw text is printed on failure, since the table rows have no names.
  for (const auto& c : cases) EXPECT_EQ(bodyOf(c.raw), c.body) << c.raw;
}

// Old-text notes by their definition: find the first opener, erase through
// the first closer after it (or cut the text there), search from the start.
std::string removeNotesByRescan(std::string text) {
  const std::string open = "<!-- old:";
  // Restarting from the beginning matters, because an erasure can build a new opener. "a<!-- o<!--
  // old:x-->ld:y-->b" first becomes "a<!-- old:y-->b" and then "ab". Each pass removes at least 12
  // characters, opener plus closer, or returns, so the loop ends.
  for (size_t p; (p = text.find(open)) != std::string::npos;) {
    size_t q = text.find("-->", p + open.size());
    if (q == std::string::npos) return text.substr(0, p);
    text.erase(p, q + 3 - p);
  }
  return text;
}

TEST(EntryFileParse, OldNotesMatchRescanDefinition) {
  // Pieces that form notes, half notes and closers in every arrangement. The
  // texts start with "a" and hold no line feeds, tabs or double blanks, so
  // everything but the note removal leaves them as they are.
  const char* pieces[] = {"<!-- old:", "<!-- o", "ld:", "-->", "--", ">", "<!", "-- old:", "x", "<"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int n = 0; n < 5000; ++n) {
    std::string raw = "a";
    for (int k = length(random); k > 0; --k) raw += pieces[pick(random)];
    raw += "b";
    // ASSERT stops at the first mismatch instead of reporting thousands of related ones.
    ASSERT_EQ(normalizeBody(raw), removeNotesByRescan(raw)) << raw;
  }
}

// All 20000 notes sit side by side, a size at which searching again from the start after each
// erasure becomes costly. The blanks on both sides of the notes meet once they are gone and
// collapse into one.
TEST(EntryFileParse, ManyOldNotes) {
  std::string raw = "alpha ";
  for (int i = 0; i < 20000; ++i) raw += "<!-- old:v" + std::to_string(i) + "-->";
  raw += " beta\n";
  EXPECT_EQ(bodyOf(raw), "alpha beta");
}

}  // namespace
}  // namespace mnemora
