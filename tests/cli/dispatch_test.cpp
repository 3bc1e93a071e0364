/*
 * Runs the built program as a child process and compares exit status, standard output and standard
 * error with fixed expectations. The cases lead from words that name no command, through help
 * flags, to stmadd, whose journal is then looked up on disk. Tests that check the disk point HOME
 * into a TempDir, so the default root would land there and its absence can be asserted. The last
 * test calls the argument accessors directly, without a process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/commands.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::runMnemora;
using test::TempDir;

TEST(Dispatch, UnknownWordsPrintUsage) {
  // No word, an empty word and wrong letter case all count as unknown, so matching is exact:
  // "Query" is not "query". The usage goes to standard output even though the status is 1.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"nope"}, {"Query"}, {""}, {"STMADD", "a"}, {"--Version"}}) {
    auto r = runMnemora(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kGeneralUsage) + kMoreUsage);
    EXPECT_EQ(r.err, "");
  }
}

// The further lines come after the specified ones and name what those leave
// out.
TEST(Dispatch, UsageGoesOnWithTheOtherCommandsAndFlags) {
  const std::string more = kMoreUsage;
  // The line feed after "mnemora --version" demands that nothing else follows on that line.
  for (const char* named : {"mnemora mcp [root]", "mnemora --version\n", "--ranking=rrf|hybrid", "--help"}) {
    EXPECT_NE(more.find(named), std::string::npos) << named;
  }
  for (const char* word : {"--help", "-h"}) {
    auto r = runMnemora({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, std::string(kGeneralUsage) + kMoreUsage);
    EXPECT_EQ(r.err, "");
  }
}

// Every command asked for help prints its own usage and runs nothing: no
// memory root appears, neither the default one nor one named "--help" in
// the working directory, and serve and mcp do not wait for input.
TEST(Dispatch, EveryCommandPrintsItsOwnUsageOnHelpAndTouchesNoRoot) {
  const char* words[] = {"bench",   "import", "rebuild",  "verify",   "graph",    "hebb",        "decay",
                         "query",   "stmadd", "stmmerge", "ltmwrite", "sweep",    "touch",       "forget",
                         "simplify", "revive", "ttlclean", "pendadd",  "pendconfirm", "pendexpire", "cluster",
                         "serve",   "mcp",    "importmd", "--version"};
  TempDir dir;
  // The flag stands alone, last, or between other arguments, so a command has to look for it in
  // every position before it acts on any of them.
  const std::vector<std::vector<std::string>> forms = {
      {"--help"}, {"-h"}, {dir / "root", "--help"}, {"work", "s1", "-h", dir / "root"}};
  for (const char* word : words) {
    for (const std::vector<std::string>& form : forms) {
      std::vector<std::string> args = {word};
      args.insert(args.end(), form.begin(), form.end());
      SCOPED_TRACE(testing::PrintToString(args));
      auto r = runMnemora(args, {{"HOME", dir / "home"}}, "", dir.path());
      EXPECT_EQ(r.status, 0);
      // rfind from position 0 can match only at the start, which makes this a prefix test. A space
      // must follow the command's name, but --version takes no arguments and its line ends there.
      EXPECT_EQ(r.out.rfind(std::string("usage: mnemora ") + word + (std::string(word) == "--version" ? "\n" : " "), 0),
                0u)
          << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(test::filesBelow(dir.path()).size(), 0u);
      EXPECT_FALSE(test::exists(dir / "--help"));
      EXPECT_FALSE(test::exists(dir / "-h"));
      EXPECT_FALSE(test::exists(dir / "root"));
      EXPECT_FALSE(test::exists(dir / "home"));
    }
  }
}

// An mcp server asked for help ends at once, even while its input stays
// open (a host's pipe).
TEST(Dispatch, McpHelpDoesNotWaitForInput) {
  TempDir dir;
  test::LiveProcess p;
  ASSERT_TRUE(p.start(MNEMORA_BINARY, {"mcp", "--help"}, {{"HOME", dir / "home"}}, dir.path(), dir / "err"));
  std::string line;
  ASSERT_TRUE(p.readLine(line, 10000));
  EXPECT_EQ(line.rfind("usage: mnemora mcp ", 0), 0u) << line;
  // Polls up to 200 times at 50 ms, about ten seconds in all, so a server that keeps reading fails
  // the test instead of hanging it.
  for (int i = 0; i < 200 && !p.finished(); ++i) usleep(50000);
  EXPECT_TRUE(p.finished());
  EXPECT_EQ(p.status(), 0);
  EXPECT_FALSE(test::exists(dir / "--help"));
}

TEST(Dispatch, UsageTextHasEightLines) {
  std::string u = kGeneralUsage;
  // Counts line feeds, so the last line must end in one too.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 8);
}

TEST(Stmadd, MissingArgumentsPrintUsageLine) {
  auto r = runMnemora({"stmadd", "d", "s"});
  EXPECT_EQ(r.status, 1);
  // Unlike the general usage, this line goes to standard error.
  EXPECT_EQ(r.err, "usage: stmadd <domain> <session> <text>\n");
  EXPECT_EQ(r.out, "");
}

TEST(Stmadd, AcceptsAndJournalsUnderDefaultRoot) {
  TempDir home;
  auto r = runMnemora({"stmadd", "work", "s1", "帮我把模型配置改一下"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[gate] accepted imp=1\n");
  std::string journal = test::readAll(home / "orvane_Memory/stm/work/s1.jsonl");
  // The match runs to the closing brace and line feed: the text is the last field, is stored as
  // plain UTF-8 and ends its line.
  EXPECT_NE(journal.find("\"imp\":1,\"text\":\"帮我把模型配置改一下\"}\n"), std::string::npos);
}

TEST(Stmadd, RejectsLowScores) {
  TempDir home;
  auto r = runMnemora({"stmadd", "work", "s1", "你好"}, {{"HOME", home.path()}});
  // A rejection is a normal result with status 0; it leaves not even the journal directory behind.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[gate] REJECTED imp=-1 text=你好\n");
  EXPECT_FALSE(test::exists(home / "orvane_Memory/stm"));
}

TEST(Stmadd, BadKeyStillReportsAcceptedButWritesNothing) {
  TempDir home;
  auto r = runMnemora({"stmadd", "a.b", "s1", "改配置 v2"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  // The verdict comes from the text alone. The dot makes "a.b" unusable as a journal key, but
  // neither the output nor the status tells the caller that nothing was stored.
  EXPECT_EQ(r.out, "[gate] accepted imp=1.5\n");
  EXPECT_FALSE(test::exists(home / "orvane_Memory/stm"));
}

TEST(Args, DefaultsAndLenientNumbers) {
  const char* argv[] = {"mnemora", "cmd", "/r/", "12x", "word"};
  // Positions count from the first word after the command, so position n reads argv[n + 1]:
  // position 2 is "12x", and position 4 is absent.
  Args a{5, const_cast<char**>(argv)};
  EXPECT_EQ(a.root(1), "/r/");
  EXPECT_EQ(a.db(5, a.root(1)), "/r//meta/index.db");
  EXPECT_EQ(a.integer(2, 7), 12);
  // A default stands in only for an absent argument. "word" is present but holds no number, so it
  // yields 0 and not 1.0.
  EXPECT_EQ(a.real(3, 1.0), 0.0);
  EXPECT_EQ(a.integer(4, 7), 7);
  EXPECT_FALSE(a.has(4));
  EXPECT_GE(defaultThreadCount(), 1);
}

}  // namespace
}  // namespace mnemora
