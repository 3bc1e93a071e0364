/*
 * Checks simplifyText, which shortens a text according to a level. Level 1 drops filler words and
 * turns separator runs into one blank. Levels 2 and 3 then work by sentence: 2 joins up to two
 * kept sentences with ；, and 3 keeps the head of the first sentence and the ASCII parts of the
 * later ones. A table pins exact bytes, including malformed UTF-8, and two more tests cover the
 * lone sentence and a very long input.
 */
#include <gtest/gtest.h>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

struct SimplifyCase {
  const char* name;
  std::string text;
  int level;
  std::string want;
};

TEST(SimplifyText, Table) {
  // At level 3 the first sentence is cut to 24 bytes, here its first eight characters once fillers
  // are gone. Each later sentence adds a blank and its own ASCII, " API " and then " 2.1", which
  // is why three blanks stand before 2.1.
  const std::string three = "第一句很长的句子内容在这里。用 API 写的。版本 2.1";
  const SimplifyCase cases[] = {
      {"fillers and full-width comma", "我其实非常喜欢吃苹果，然后也喜欢香蕉", 1, "我喜欢吃苹果 喜欢香蕉"},
      {"separator runs collapse, leading vanish", "  a,,b ，c", 1, "a b c"},
      {"tabs are separators", "a\t\tb", 1, "a b"},
      {"trailing separator leaves one blank", "a，，", 1, "a "},
      {"only separators", " ,\t，", 1, ""},
      {"only fillers", "的了呢吧", 2, ""},
      // "就是" goes before "就": removing "就" first would leave "是说".
      {"longer filler first", "就是说", 1, "说"},
      // A removal can join a new occurrence that starts before the search
      // position; it is not looked for again.
      {"no rescan before the removal point", "这这样样", 1, "这样"},
      {"adjacent occurrences all go", "的的的好", 1, "好"},
      {"level 3 example at level 1", three, 1, "第一句长句子内容在这里。用 API 写。版本 2.1"},
      {"level 3 example", three, 3, "第一句长句子内容  API   2.1"},
      {"levels above 3 act as 3", three, 9, "第一句长句子内容  API   2.1"},
      {"level 2 keeps the ASCII-rich sentences", three, 2, "用 API 写；版本 2.1"},
      {"level 2 drops the short plain middle", "今天下午开会讨论新项目。好。明天上午写代码实现功能", 2,
       "今天下午开会讨论新项目；明天上午写代码实现功能"},
      {"level 2 puts the kept pair back in text order", "短句。this has ascii。中间一个很长很长很长很长的中文句子。x", 2,
       "this has ascii；x"},
      {"empty sentences dropped", "。。a；；b;", 2, "a；b"},
      {"level 3 of two ASCII sentences", "。。a；；b;", 3, "a b"},
      {"one sentence: level 2 is level 1", "我的电脑，很慢", 2, "我电脑 慢"},
      {"one sentence: level 3 is level 1", "我的电脑，很慢。", 3, "我电脑 慢。"},
      {"level 3 head cut on a character boundary", "a一二三四五六七八九十。b", 3, "a一二三四五六七 b"},
      {"level 3 head of exactly 24 bytes", "一二三四五六七八九。x y", 3, "一二三四五六七八 x y"},
      {"level 0 unchanged", "我的，很", 0, "我的，很"},
      {"negative level unchanged", "我的，很", -1, "我的，很"},
      {"empty text", "", 3, ""},
      {"truncated lead byte counts as one byte", "ab\xE4", 1, "ab\xE4"},
      {"stray continuation bytes are copied", "\x80\x80,\xBF", 1, "\x80\x80 \xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplifyText(c.text, c.level), c.want) << c.name;
}

TEST(SimplifyText, OneSentenceSameAtEveryLevel) {
  for (std::string text : {"我其实非常喜欢吃苹果，然后也喜欢香蕉", "plain ascii, no delimiter", "结尾有句号。"}) {
    std::string one = simplifyText(text, 1);
    // A lone sentence also keeps its closing 。 at levels 2 and 3, whereas output built from
    // several sentences loses it.
    EXPECT_EQ(simplifyText(text, 2), one) << text;
    EXPECT_EQ(simplifyText(text, 3), one) << text;
  }
}

TEST(SimplifyText, LargeInputKeepsTheRules) {
  const size_t n = 40000;
  std::string text;
  // One repetition is 19 characters of three bytes, so the whole input is 2,280,000 bytes.
  for (size_t i = 0; i < n; ++i) text += "我其实非常喜欢吃苹果，然后也喜欢香蕉。";
  std::string wantOne;
  for (size_t i = 0; i < n; ++i) wantOne += "我喜欢吃苹果 喜欢香蕉。";
  EXPECT_EQ(simplifyText(text, 1), wantOne);
  EXPECT_EQ(simplifyText(text, 2), "我喜欢吃苹果 喜欢香蕉；我喜欢吃苹果 喜欢香蕉");
  // Head of 22 bytes (the next character would end at byte 25), then blank +
  // the one-blank ASCII run of every other sentence.
  EXPECT_EQ(simplifyText(text, 3), "我喜欢吃苹果 喜" + std::string(2 * (n - 1), ' '));
}

}  // namespace
}  // namespace mnemora
