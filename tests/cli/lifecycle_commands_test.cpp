/*
 * Runs the program's maintenance and pending commands through a sandbox and checks exit status,
 * output text and the files left on disk. Status 1 marks bad usage or a refused operation and
 * status 2 missing models, while an empty store still gives 0 and a summary of zeros. The later
 * tests are chains in which each command works on what the one before it left: a pending item is
 * added, confirmed and then found by a query, and an entry is archived and then revived.
 */
#include <gtest/gtest.h>

#include "index/index.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::CommandSandbox;

TEST(LifecycleCommands, UsageLines) {
  CommandSandbox box;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"touch"}, "usage: touch <id> [root]\n"},
      {{"revive"}, "usage: revive <query_text> [root] [db] [theta] [delta]\n"},
      {{"pendadd", "p1", "work", "fact", "0.7"}, "usage: pendadd <id> <domain> <type> <importance> <text>\n"},
      {{"pendconfirm"}, "usage: pendconfirm <id>\n"},
  };
  for (const auto& c : cases) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Wrong arguments are refused before anything is written: after four failed commands the root
  // directory still does not exist.
  EXPECT_FALSE(test::exists(box.root()));
}

TEST(LifecycleCommands, EmptyStoreSummaries) {
  CommandSandbox box;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"sweep"}, "[sweep] archived 0 temp memories\n"},
      {{"forget"}, "touched=0 exempt=0 compressed=0 archived=0\n"},
      {{"revive", "who fixes the printer"}, "revived=0 low_hits=0\n"},
      {{"ttlclean"}, "ttl_deleted=0\n"},
      {{"pendexpire"}, "pend_expired=0\n"},
  };
  for (const auto& c : cases) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  auto r = box.run({"touch", "nobody"});
  EXPECT_EQ(r.status, 1);
  // Joining both streams checks in one go that an unknown id is reported by the status alone.
  EXPECT_EQ(r.out + r.err, "");
}

TEST(LifecycleCommands, MissingModelsExitTwoWithOnlyTheLookupLine) {
  test::TempDir cwd, home;
  test::ProgramWithoutModels program;
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"sweep"}, {"forget"}, {"revive", "text"}, {"pendconfirm", "p1"}}) {
    auto r = test::runMnemora(args, {{"HOME", home.path()}}, "", cwd.path(), program.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err, "") << args[0];
    // The check above asks for some message; this one asks that nothing else was printed on either
    // stream.
    EXPECT_EQ(r.out + test::afterModelFailureLine(r.err), "") << args[0];
  }
}

TEST(LifecycleCommands, PendingRoundTrip) {
  CommandSandbox box;
  auto r = box.run({"pendadd", "p1", "work", "fact", "0.7", "tom repaired the office printer"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pending added p1\n");
  const std::string bytes = test::readAll(box.root() + "/pending/p1.md");
  // The leading newline ties the match to whole header lines, so the same words inside the text
  // would not count.
  EXPECT_NE(bytes.find("\ncluster: work\nstate: pending\nimportance: 0.7\n"), std::string::npos) << bytes;

  // An id the name rules refuse is a failure, not a line claiming success.
  for (const char* bad : {"../bad", "a/b", ""}) {
    r = box.run({"pendadd", bad, "work", "fact", "0.7", "text"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find("[fail]"), std::string::npos) << bad;
  }
  r = box.run({"pendadd", "p2", "my work", "fact", "0.7", "text"});  // a blank in the domain
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(test::exists(box.root() + "/pending/p2.md"));

  r = box.run({"pendconfirm", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  r = box.run({"pendconfirm", "p1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[pend] confirmed p1\n");
  // Confirming moves the item out of pending; the query below then shows that its new place is
  // searchable.
  EXPECT_FALSE(test::exists(box.root() + "/pending/p1.md"));
  r = box.run({"query", "who fixes the printer"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("p1"), std::string::npos) << r.out;
}

TEST(LifecycleCommands, TouchPrintsTheNewCounts) {
  CommandSandbox box;
  ASSERT_EQ(box.run({"ltmwrite", "m1", "work", "fact", "0.5", "0", "my dog is a puppy"}).status, 0);
  auto r = box.run({"touch", "m1", box.root()});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 is a starts-with test. The value after last_read= comes from the clock,
  // so the match stops before it.
  EXPECT_EQ(r.out.rfind("[touch] m1 reads=1 last_read=", 0), 0u) << r.out;
}

TEST(LifecycleCommands, ForgetAndReviveWithArguments) {
  CommandSandbox box;
  const std::string root = box.root() + "/other";
  MemoryEntry e;
  e.id = "m1";
  e.domain = e.cluster = "work";
  // Written through the store because the age must be chosen: 30 days are 720 hours, far beyond
  // the 0.01 hours (36 seconds) passed to forget.
  e.last_read = nowSeconds() - 30 * 86400;
  ASSERT_TRUE(writeEntryFile(root, e, "tom repaired the office printer"));
  // A retention of 0.01 hours and theta above any similarity: archived.
  auto r = box.run({"forget", root, root + "/meta/index.db", "0.01", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[archive] m1 sim=1\ntouched=1 exempt=0 compressed=0 archived=1\n");
  EXPECT_TRUE(test::exists(root + "/archive/m1.md"));

  r = box.run({"revive", "who fixes the printer", root, root + "/meta/index.db", "0.5", "0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[revive] m1 L0 reads=5 sim=0.", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nrevived=1 low_hits=0\n"), std::string::npos) << r.out;
  // Domain and cluster are both "work" above, so this path does not tell which of the two picks
  // the directory.
  EXPECT_TRUE(test::exists(root + "/ltm/work/m1.md"));

  r = box.run({"ttlclean", root, "0"});
  EXPECT_EQ(r.out, "ttl_deleted=0\n");
}

}  // namespace
}  // namespace mnemora
