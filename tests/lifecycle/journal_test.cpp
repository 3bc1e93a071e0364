/*
 * Tests how chat text is scored and how scored items pass through the short-term journal, a file
 * with one JSON object per line. Items go in through stmAppend or as hand-written bytes and come
 * back through stmRead, so the tests cover both what the writer escapes and what the reader
 * accepts or drops. The journal tests that touch files work in a TempDir of their own. The last
 * test forks several processes that append to one journal at the same time.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

struct GateCase {
  const char* text;
  float score;
};

TEST(Gate, ScoresTable) {
  const GateCase cases[] = {
      {"帮我把模型配置改一下", 1.0f},
      {"你好", -1.0f},
      {"嗯", -1.5f},
      {"ok", 0.0f},
      {"D:\\data\\1.txt 在哪?", 2.0f},
      {"a\\b/c", 0.5f},  // backslash and slash earn the path bonus once; letters none
      {"不能删除", 1.0f},
      {"", -0.5f},
      {"改 1 / ? 不能 模型 ab", 3.5f},
      {"谢谢 改", -0.5f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(gateScore(c.text), c.score) << c.text;
}

TEST(Journal, LineFormatEscapes) {
  // The g after \x01 is not a hex digit, so it ends the escape and the string holds byte 1
  // followed by g.
  EXPECT_EQ(formatStmLine(5, 1.5f, "a\tb\"c\\d\ne\rf\x01g"),
            "{\"ts\":5,\"imp\":1.5,\"text\":\"a\\tb\\\"c\\\\d\\ne\\rf\\u0001g\"}\n");
  EXPECT_EQ(formatStmLine(-1, 2.0f, "中"), "{\"ts\":-1,\"imp\":2,\"text\":\"中\"}\n");
}

TEST(Journal, AppendThenReadRoundTrips) {
  TempDir dir;
  const std::string texts[] = {"tab\there \"quoted\"", "ctrl\x01byte", "中文 text", "back\\slash\r\n"};
  // The last text ends in a real line break. It must be escaped on disk, or one item would spread
  // over two journal lines.
  for (auto& t : texts) ASSERT_TRUE(stmAppend(dir.path(), "work", "s 1", t, 1.5f));
  std::vector<StmItem> items;
  ASSERT_TRUE(stmRead(dir.path(), "work", "s 1", items));
  ASSERT_EQ(items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].text, texts[i]);
    EXPECT_FLOAT_EQ(items[i].imp, 1.5f);
    // stmAppend is given no time, so this bound shows that it stamped the item itself.
    EXPECT_GT(items[i].ts, 1600000000);
  }
}

TEST(Journal, BadKeysWriteNothing) {
  TempDir dir;
  EXPECT_FALSE(stmAppend(dir.path(), "a.b", "s", "text", 1));
  EXPECT_FALSE(stmAppend(dir.path(), "d", "../s", "text", 1));
  // A rejected key must be caught before the directory is made, so even an empty stm directory
  // counts as a failure.
  EXPECT_FALSE(test::exists(dir / "stm"));
  std::vector<StmItem> items;
  EXPECT_FALSE(stmRead(dir.path(), "d", "missing", items));
  EXPECT_TRUE(items.empty());
}

TEST(Journal, ReaderSkipsBadLines) {
  TempDir dir;
  // Of these eleven lines four survive: the 5.9 timestamp, the boolean score with its extra field
  // and CRLF ending, the empty object, and the last line without a newline. A field of the wrong
  // type drops its whole line, while an absent field gets a default.
  test::writeAll(stmPath(dir.path(), "d", "s"),
                 "{\"ts\":\"1\",\"text\":\"string ts\"}\n"
                 "not json\n"
                 "\n"
                 "[1,2]\n"
                 "{\"ts\":5.9,\"text\":\"frac\"}\n"
                 "{\"ts\":1,\"text\":null}\n"
                 "{\"ts\":2,\"imp\":true,\"text\":\"bool imp\",\"extra\":[1]}\r\n"
                 "{\"ts\":3,\"imp\":\"x\",\"text\":\"bad imp\"}\n"
                 "{\"text\":\"bad utf8 \xff\"}\n"
                 "{}\n"
                 "{\"ts\":4,\"text\":\"no newline at end\"}");
  std::vector<StmItem> items;
  ASSERT_TRUE(stmRead(dir.path(), "d", "s", items));
  ASSERT_EQ(items.size(), 4u);
  // The fraction is cut off, so 5.9 becomes 5, and the absent score reads as 0.
  EXPECT_EQ(items[0].ts, 5);
  EXPECT_EQ(items[0].text, "frac");
  EXPECT_EQ(items[0].imp, 0.0f);
  EXPECT_EQ(items[1].text, "bool imp");
  EXPECT_EQ(items[1].imp, 1.0f);
  EXPECT_EQ(items[2].text, "");
  EXPECT_EQ(items[3].text, "no newline at end");
}

// A journal line of exactly `size` bytes holding one item.
std::string journalLineOfSize(size_t size, const std::string& mark) {
  const std::string head = "{\"ts\":1,\"text\":\"" + mark;
  const std::string tail = "\"}";
  // The size must be at least that of head plus tail, because the unsigned subtraction would wrap
  // round otherwise.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Journal, ReaderSkipsOversizedLinesWithAWarning) {
  TempDir dir;
  const std::string path = stmPath(dir.path(), "d", "s");
  test::writeAll(path, "{\"ts\":1,\"text\":\"first\"}\n" + journalLineOfSize(kMaxRecordBytes + 1, "huge") + "\n" +
                           journalLineOfSize(kMaxRecordBytes, "limit") + "\n{\"ts\":2,\"text\":\"last\"}");
  std::vector<StmItem> items;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(stmRead(dir.path(), "d", "s", items));
  const std::string err = testing::internal::GetCapturedStderr();
  // Line numbers start at 1, and the newline is not part of the measured size.
  EXPECT_EQ(err, "[skip] journal line larger than 1 MiB: " + path + " line 2\n");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "first");
  EXPECT_EQ(items[1].text.substr(0, 5), "limit");  // a line of exactly the limit is kept
  EXPECT_EQ(items[2].text, "last");
}

TEST(Journal, ConcurrentWritersKeepWholeLines) {
  TempDir dir;
  const int kWriters = 4, kLines = 200;
  const std::string filler(3000, 'x');  // long lines stress atomic appends
  for (int w = 0; w < kWriters; ++w) {
    if (fork() == 0) {
      for (int i = 0; i < kLines; ++i) stmAppend(dir.path(), "d", "s", std::to_string(w) + filler, 1);
      // _exit ends the child here, without running destructors or the rest of the test program in
      // a second process.
      _exit(0);
    }
  }
  for (int w = 0; w < kWriters; ++w) wait(nullptr);
  std::vector<StmItem> items;
  ASSERT_TRUE(stmRead(dir.path(), "d", "s", items));
  // Four writers with 200 lines each give 800 items. A torn or mixed line would not parse and
  // would lower the count.
  EXPECT_EQ(items.size(), static_cast<size_t>(kWriters * kLines));
}

}  // namespace
}  // namespace mnemora
