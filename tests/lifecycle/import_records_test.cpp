/*
 * Tests reading memory records from JSON lines, first one line at a time and then as files. A line
 * either gives a complete record, with defaults for absent members, or is rejected as a whole. The
 * file reader skips rejected lines, keeps the order of the others and appends them to the caller's
 * list. The last test fixes the text of the import's report lines.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

struct RecordCase {
  const char* name;
  std::string line;
  bool ok;
  MemoryRecord want;  // compared only when ok
};

// Builds the expected record with vec left empty, as parsing must leave it.
MemoryRecord rec(std::string id, std::string domain, std::string type, std::string text, float imp, double age) {
  MemoryRecord r;
  r.id = std::move(id);
  r.domain = std::move(domain);
  r.type = std::move(type);
  r.text = std::move(text);
  r.importance = imp;
  r.age_hours = age;
  return r;
}

TEST(MemoryRecords, ParseLineTable) {
  // Only id and text are required, and neither may be empty; the rest default to global, fact, 0.5
  // and 0. A member of the wrong type rejects the line instead of falling back to its default, so
  // a null domain fails while an absent one becomes global. Unknown members, and even a vec that
  // is a string, do no harm.
  const RecordCase cases[] = {
      {"all members", R"({"id":"m1","domain":"work","type":"fact","text":"打印机坏了","importance":0.7,"age_hours":36})",
       true, rec("m1", "work", "fact", "打印机坏了", 0.7f, 36)},
      {"defaults", R"({"id":"m2","text":"t"})", true, rec("m2", "global", "fact", "t", 0.5f, 0)},
      {"carriage return is whitespace", "{\"id\":\"m3\",\"text\":\"t\"}\r", true, rec("m3", "global", "fact", "t", 0.5f, 0)},
      {"other members ignored", R"({"id":"m4","text":"t","tags":[1,{"x":null}],"vec":"no"})", true,
       rec("m4", "global", "fact", "t", 0.5f, 0)},
      {"integer importance", R"({"id":"m5","text":"t","importance":1,"age_hours":-2.5})", true,
       rec("m5", "global", "fact", "t", 1.0f, -2.5)},
      {"importance as string", R"({"id":"m","text":"t","importance":"high"})", false, {}},
      {"age_hours as string", R"({"id":"m","text":"t","age_hours":"3"})", false, {}},
      {"numeric id", R"({"id":7,"text":"t"})", false, {}},
      {"null domain", R"({"id":"m","text":"t","domain":null})", false, {}},
      {"boolean type", R"({"id":"m","text":"t","type":true})", false, {}},
      {"array text", R"({"id":"m","text":["t"]})", false, {}},
      {"missing id", R"({"text":"t"})", false, {}},
      {"empty id", R"({"id":"","text":"t"})", false, {}},
      {"empty text", R"({"id":"m","text":""})", false, {}},
      {"missing text", R"({"id":"m"})", false, {}},
      {"not an object", R"(["m","t"])", false, {}},
      {"scalar", "42", false, {}},
      {"malformed", R"({"id":"m","text":"t")", false, {}},
      {"trailing garbage", R"({"id":"m","text":"t"} x)", false, {}},
      {"invalid UTF-8", "{\"id\":\"m\",\"text\":\"\xff\"}", false, {}},
      {"whitespace only", "   ", false, {}},
  };
  for (const auto& c : cases) {
    MemoryRecord got;
    ASSERT_EQ(parseMemoryRecord(c.line, got), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.domain, c.want.domain) << c.name;
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_FLOAT_EQ(got.importance, c.want.importance) << c.name;
    EXPECT_DOUBLE_EQ(got.age_hours, c.want.age_hours) << c.name;
    EXPECT_TRUE(got.vec.empty()) << c.name;
  }
}

// 1e300 fits a double but not a float. The record is still accepted, with an infinity of the same
// sign, so code using importance must expect one.
TEST(MemoryRecords, ImportanceBeyondFloatRangeSaturates) {
  MemoryRecord r;
  ASSERT_TRUE(parseMemoryRecord(R"({"id":"m","text":"t","importance":1e300})", r));
  EXPECT_TRUE(std::isinf(r.importance) && r.importance > 0);
  ASSERT_TRUE(parseMemoryRecord(R"({"id":"m","text":"t","importance":-1e300})", r));
  EXPECT_TRUE(std::isinf(r.importance) && r.importance < 0);
}

// Of the seven lines only the first and the last give records: the others are blank, malformed,
// wrongly typed or without text. The last line has no line feed and must still be read.
TEST(MemoryRecords, FileSkipsBadLinesAndKeepsOrder) {
  TempDir dir;
  test::writeAll(dir / "m.jsonl",
                 "{\"id\":\"a\",\"text\":\"first\"}\r\n"
                 "\n"
                 "not json\n"
                 "{\"id\":\"x\",\"text\":\"t\",\"importance\":\"high\"}\n"
                 "\r\n"
                 "{\"id\":\"b\",\"text\":\"\"}\n"
                 "{\"id\":\"c\",\"domain\":\"work\",\"text\":\"last, no line feed\"}");
  std::vector<MemoryRecord> records;
  ASSERT_TRUE(readMemoryRecords(dir / "m.jsonl", records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "a");
  EXPECT_EQ(records[0].text, "first");
  EXPECT_EQ(records[1].id, "c");
  EXPECT_EQ(records[1].domain, "work");
}

// True means the file could be opened and the list is not empty afterwards, not that this call
// added something.
TEST(MemoryRecords, ResultSaysWhetherTheListHoldsRecords) {
  TempDir dir;
  std::vector<MemoryRecord> records;
  EXPECT_FALSE(readMemoryRecords(dir / "missing.jsonl", records));
  test::writeAll(dir / "bad.jsonl", "nope\n{\"id\":\"\",\"text\":\"t\"}\n");
  EXPECT_FALSE(readMemoryRecords(dir / "bad.jsonl", records));
  test::writeAll(dir / "empty.jsonl", "");
  EXPECT_FALSE(readMemoryRecords(dir / "empty.jsonl", records));
  EXPECT_TRUE(records.empty());

  // Appends to what the caller already holds.
  test::writeAll(dir / "one.jsonl", "{\"id\":\"a\",\"text\":\"t\"}\n");
  ASSERT_TRUE(readMemoryRecords(dir / "one.jsonl", records));
  ASSERT_TRUE(readMemoryRecords(dir / "one.jsonl", records));
  EXPECT_EQ(records.size(), 2u);
  // bad.jsonl adds nothing, but the two records already held make the result true. A missing file
  // gives false all the same and leaves the list untouched.
  EXPECT_TRUE(readMemoryRecords(dir / "bad.jsonl", records));
  EXPECT_FALSE(readMemoryRecords(dir / "missing.jsonl", records));
  EXPECT_EQ(records.size(), 2u);
}

TEST(MemoryRecords, LargeFile) {
  TempDir dir;
  const int n = 50000;
  std::string body;
  for (int i = 0; i < n; ++i) {
    body += "{\"id\":\"m" + std::to_string(i) + "\",\"text\":\"记忆 " + std::to_string(i) + "\"}\n";
    // Adds a malformed line after records 0, 1000, 2000 and so on, n / 1000 = 50 in all, which
    // shifts the line numbers of what follows.
    if (i % 1000 == 0) body += "{broken\n";
  }
  // A record above the size limit is skipped and named; one just under it is read.
  body += "{\"id\":\"huge\",\"text\":\"" + std::string(4 << 20, 'x') + "\"}\n";
  const std::string head = "{\"id\":\"large\",\"text\":\"";
  // The 2 stands for the closing quote and brace, so the whole line is exactly kMaxRecordBytes
  // long without its line feed.
  body += head + std::string(kMaxRecordBytes - head.size() - 2, 'x') + "\"}\n";
  test::writeAll(dir / "big.jsonl", body);
  std::vector<MemoryRecord> records;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(readMemoryRecords(dir / "big.jsonl", records));
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(records[n - 1].id, "m" + std::to_string(n - 1));
  EXPECT_EQ(records[n].id, "large");
  EXPECT_EQ(records[n].text.size(), kMaxRecordBytes - head.size() - 2);
  EXPECT_NE(warned.find("record larger than 1 MiB: line " + std::to_string(n + n / 1000 + 1)), std::string::npos)
      << warned;
}

TEST(ImportLines, Formats) {
  // The similarity is printed rounded to six decimals.
  EXPECT_EQ(formatImportMergeLine("r1", "m9", 0.934567891), "[merge] r1 -> m9 (sim=0.934568)\n");
  ImportCounts c;
  c.imported = 3;
  c.merged = 1;
  c.failed = 0;
  EXPECT_EQ(formatImportSummaryLine(c), "imported=3 merged=1 failed=0\n");
}

}  // namespace
}  // namespace mnemora
