// Hostile arguments and files at the commands, run as real processes: ids
// and keys that look like paths, odd bytes, numbers out of range, huge and
// broken lines in a memories file. Each run must end in its documented
// status and leave the memory root as it was, apart from what the case names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::CommandSandbox;

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output, or "*" for any
  std::string err;  // exact standard error, or "*" for any
};

class HostileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = box.run({"ltmwrite", "kept", "work", "fact", "0.5", "0", "the office printer jams on glossy paper"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(test::exists(box.root() + "/ltm/work/kept.md"));
  }

  void runTable(const std::vector<CliCase>& cases) {
    const std::vector<std::string> homeBefore = homeEntries();
    for (const CliCase& c : cases) {
      SCOPED_TRACE(c.name);
      const test::RootState before = test::snapshotRoot(box.root(), db());
      auto r = box.run(c.args);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.out != "*") {
        EXPECT_EQ(r.out, c.out);
      }
      if (c.err != "*") {
        EXPECT_EQ(r.err, c.err);
      }
      const test::RootState after = test::snapshotRoot(box.root(), db());
      EXPECT_TRUE(before == after) << test::describeChange(before, after);
    }
    // Nothing new beside the root either.
    EXPECT_EQ(homeEntries(), homeBefore);
  }

  std::vector<std::string> homeEntries() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(box.home())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string db() const { return box.root() + "/meta/index.db"; }

  CommandSandbox box;
};

const std::vector<std::string>& badIds() {
  static const std::vector<std::string> ids = {
      "../escape", "../../../../tmp/escape", "a/b", "a\\b", "..", "q\"uote'", "bin\x01\x02\x7f\xfe",
      std::string(300, 'x'), "/abs", "ltm/work/kept", "kept/../kept", " ", "-"};
  return ids;
}

TEST_F(HostileCommands, IdsAndKeysThatAreNotNames) {
  const std::string fresh = "a sailing trip across the northern lakes in july";
  std::vector<CliCase> cases;
  for (const std::string& id : badIds()) {
    if (id == "-") continue;  // a valid name; kept for the journal keys below
    // ltmwrite prints nothing and exits 0 whatever the write's outcome.
    cases.push_back({"ltmwrite id", {"ltmwrite", id, "work", "fact", "0.5", "0", fresh}, 0, "", ""});
    cases.push_back({"ltmwrite domain", {"ltmwrite", "fresh1", id, "fact", "0.5", "0", fresh}, 0, "", ""});
    cases.push_back({"touch", {"touch", id, box.root()}, 1, "", ""});
    // pendadd refuses what it cannot write, and says so.
    cases.push_back({"pendadd", {"pendadd", id, "work", "fact", "0.5", "remember the tickets"}, 1, "", "*"});
    cases.push_back({"pendadd domain", {"pendadd", "p1", id, "fact", "0.5", "remember the tickets"}, 1, "", "*"});
    cases.push_back({"pendconfirm", {"pendconfirm", id}, 1, "", ""});
  }
  // Journal keys refuse dots, slashes, colons, backslashes and control bytes.
  for (const std::string& key : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(".."),
                                 std::string("c:x"), std::string(65, 'k'), std::string("t\x01")}) {
    cases.push_back({"stmadd domain", {"stmadd", key, "s1", "I prefer green tea, remember that"}, 0, "*", ""});
    cases.push_back({"stmadd session", {"stmadd", "d1", key, "I prefer green tea, remember that"}, 0, "*", ""});
    cases.push_back({"stmmerge", {"stmmerge", key, "s1", box.root()}, 1, "*", "*"});
  }
  runTable(cases);
  EXPECT_FALSE(test::exists("/tmp/escape.md"));
}

TEST_F(HostileCommands, NumbersOutOfRange) {
  std::vector<CliCase> cases;
  for (const std::string v : {"nan", "-nan", "inf", "-1", "0", "1e999", "-1e999", "99999999999", "-99999999999",
                               "12abc", "", "0x10"}) {
    cases.push_back({"ttlclean " + v, {"ttlclean", box.root(), v}, 0, "ttl_deleted=0\n", ""});
    cases.push_back({"pendexpire " + v, {"pendexpire", box.root(), v}, 0, "pend_expired=0\n", ""});
    cases.push_back({"query threads " + v, {"query", "printer", box.root(), db(), v}, 0, "*", ""});
  }
  // A memory read just now is not due for any positive or NaN idle base.
  for (const std::string v : {"nan", "inf", "1e999", "99999999999", "12abc"}) {
    cases.push_back({"forget " + v, {"forget", box.root(), db(), v, v}, 0, "*", ""});
  }
  runTable(cases);
}

TEST_F(HostileCommands, ImportFilesWithHostileLinesAndPaths) {
  // A memories file with a 100 MB line (an object cut off at the end), deep
  // nesting, invalid UTF-8, wrong types and unsafe ids; one good record last.
  // Written piecewise so the test never holds it whole.
  const std::string file = box.cwd() + "/mem.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"id":"huge","text":")";
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 100; ++i) out << chunk;
    out << "\n";
    out << std::string(100000, '[') << "\n";
    out << "{\"id\":\"bad\xff\",\"text\":\"invalid utf-8\"}\n";
    out << "{\"id\":\"t1\",\"text\":5}\n";
    out << "{\"id\":\"t2\",\"text\":\"x\",\"importance\":\"high\"}\n";
    out << "{\"id\":\"t3\",\"text\":\"\"}\n";
    out << "{\"id\":\"../t4\",\"text\":\"a path-like id is refused\"}\n";
    out << "{\"id\":\"t5\",\"domain\":\"../up\",\"text\":\"a path-like domain is refused\"}\n";
    out << "{\"id\":\"good\",\"text\":\"the lighthouse keeper paints the stairs blue\",\"extra\":[1]}\n";
  }
  auto r = box.run({"import", file, box.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Lines that are not records are skipped silently; unsafe names fail.
  EXPECT_NE(r.out.find("imported=1 merged=0 failed=2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[fail] ../t4: entry file not written"), std::string::npos) << r.err;
  EXPECT_TRUE(test::exists(box.root() + "/ltm/global/good.md"));
  EXPECT_FALSE(test::exists(box.root() + "/ltm/huge.md"));
  EXPECT_FALSE(test::exists(box.root() + "/ltm/global/huge.md"));
  EXPECT_FALSE(test::exists(box.root() + "/ltm/t4.md"));
  EXPECT_FALSE(test::exists(box.root() + "/up"));
  fs::remove(file);

  // Files that are no memories file at all change nothing.
  fs::create_directories(box.cwd() + "/adir.jsonl");
  fs::create_symlink(box.cwd() + "/missing.jsonl", box.cwd() + "/dangling.jsonl");
  test::writeAll(box.cwd() + "/bad.md", "# Caf\xe9\n\n\xff\xfe the caf\xe9 opens at seven.\n");
  std::vector<CliCase> cases = {
      {"import missing", {"import", box.cwd() + "/no-such.jsonl", box.root()}, 0, "imported=0 merged=0 failed=0\n", ""},
      {"import directory", {"import", box.cwd() + "/adir.jsonl", box.root()}, 0, "imported=0 merged=0 failed=0\n", ""},
      {"import dangling link", {"import", box.cwd() + "/dangling.jsonl", box.root()}, 0,
       "imported=0 merged=0 failed=0\n", ""},
      {"importmd missing", {"importmd", box.cwd() + "/no-such.md", "notes", "fact", "0.5"}, 0, "*", "*"},
      {"importmd directory", {"importmd", box.cwd() + "/adir.jsonl", "notes", "fact", "0.5"}, 0, "*", "*"},
      {"importmd unsafe domain", {"importmd", box.cwd() + "/bad.md", "../up", "fact", "0.5"}, 0, "*", "*"},
      {"importmd dry run", {"importmd", box.cwd() + "/bad.md", "notes", "fact", "nan", "dryrun"}, 0, "*", "*"},
  };
  runTable(cases);
}

}  // namespace
}  // namespace mnemora
