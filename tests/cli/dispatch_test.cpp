#include <gtest/gtest.h>

#include "cli/commands.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::runMnemora;
using test::TempDir;

TEST(Dispatch, UnknownWordsPrintUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"nope"}, {"Query"}, {""}, {"STMADD", "a"}, {"--Version"}}) {
    auto r = runMnemora(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kGeneralUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, UsageTextHasEightLines) {
  std::string u = kGeneralUsage;
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 8);
}

TEST(Stmadd, MissingArgumentsPrintUsageLine) {
  auto r = runMnemora({"stmadd", "d", "s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: stmadd <domain> <session> <text>\n");
  EXPECT_EQ(r.out, "");
}

TEST(Stmadd, AcceptsAndJournalsUnderDefaultRoot) {
  TempDir home;
  auto r = runMnemora({"stmadd", "work", "s1", "帮我把模型配置改一下"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[gate] accepted imp=1\n");
  std::string journal = test::readAll(home / "orvane_Memory/stm/work/s1.jsonl");
  EXPECT_NE(journal.find("\"imp\":1,\"text\":\"帮我把模型配置改一下\"}\n"), std::string::npos);
}

TEST(Stmadd, RejectsLowScores) {
  TempDir home;
  auto r = runMnemora({"stmadd", "work", "s1", "你好"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[gate] REJECTED imp=-1 text=你好\n");
  EXPECT_FALSE(test::exists(home / "orvane_Memory/stm"));
}

TEST(Stmadd, BadKeyStillReportsAcceptedButWritesNothing) {
  TempDir home;
  auto r = runMnemora({"stmadd", "a.b", "s1", "改配置 v2"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[gate] accepted imp=1.5\n");
  EXPECT_FALSE(test::exists(home / "orvane_Memory/stm"));
}

TEST(Args, DefaultsAndLenientNumbers) {
  const char* argv[] = {"mnemora", "cmd", "/r/", "12x", "word"};
  Args a{5, const_cast<char**>(argv)};
  EXPECT_EQ(a.root(1), "/r/");
  EXPECT_EQ(a.db(5, a.root(1)), "/r//meta/index.db");
  EXPECT_EQ(a.integer(2, 7), 12);
  EXPECT_EQ(a.real(3, 1.0), 0.0);
  EXPECT_EQ(a.integer(4, 7), 7);
  EXPECT_FALSE(a.has(4));
  EXPECT_GE(defaultThreadCount(), 1);
}

}  // namespace
}  // namespace mnemora
