/*
 * Runs the simplify command through runMnemora and pins its exact output, exit status and error
 * text, for given text and for none.
 */
#include <gtest/gtest.h>

#include "support/support.h"

namespace mnemora {
namespace {

using test::runMnemora;

TEST(SimplifyCommand, PrintsThreeLevels) {
  // An empty text still counts as an argument: it exits 0 and prints the three labels, each
  // keeping its trailing space.
  const struct {
    std::string text, out;
  } cases[] = {
      {"第一句很长的句子内容在这里。用 API 写的。版本 2.1",
       "L1: 第一句长句子内容在这里。用 API 写。版本 2.1\n"
       "L2: 用 API 写；版本 2.1\n"
       "L3: 第一句长句子内容  API   2.1\n"},
      {"我其实非常喜欢吃苹果，然后也喜欢香蕉",
       "L1: 我喜欢吃苹果 喜欢香蕉\nL2: 我喜欢吃苹果 喜欢香蕉\nL3: 我喜欢吃苹果 喜欢香蕉\n"},
      {"", "L1: \nL2: \nL3: \n"},
  };
  for (const auto& c : cases) {
    auto r = runMnemora({"simplify", c.text});
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, "") << c.text;
  }
}

TEST(SimplifyCommand, MissingTextPrintsUsage) {
  auto r = runMnemora({"simplify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: simplify <text>\n");
}

}  // namespace
}  // namespace mnemora
