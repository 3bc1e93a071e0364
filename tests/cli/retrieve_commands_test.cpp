/*
 * Checks the write, rebuild, graph and query commands by their exit status, printed report and the
 * index they leave. A fixture first stores five short memories through the command line, and the
 * query tests then rebuild the index so that ranks and edges start from a known state. Reports are
 * compared by line position and prefix, with scores left out because they move with the clock.
 */
#include <gtest/gtest.h>

#include <regex>

#include "index/index.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::CommandSandbox;

TEST(LtmwriteCommand, UsageAndExitStatus) {
  CommandSandbox box;
  // Five arguments where six are needed: the text is missing.
  auto r = box.run({"ltmwrite", "m1", "work", "fact", "0.7", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: ltmwrite <id> <domain> <type> <importance> <ttl> <text>\n");
  r = box.run({"ltmwrite", "bad id", "work", "fact", "0.7", "0", "my dog is a puppy"});
  EXPECT_EQ(r.status, 0);  // the write's outcome does not change the status
  EXPECT_FALSE(test::exists(box.root() + "/ltm"));
}

TEST(LtmwriteCommand, MissingModelsExitTwo) {
  test::TempDir cwd, home;
  test::ProgramWithoutModels program;
  auto r = test::runMnemora({"ltmwrite", "m1", "work", "fact", "0.7", "0", "text"}, {{"HOME", home.path()}}, "",
                            cwd.path(), program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + test::afterModelFailureLine(r.err), "");
}

// Each test gets a fresh store with the same five texts. Two concern the printer and the office,
// so p1 and p2 are the pair expected to be linked and ranked first.
class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* texts[][2] = {{"p1", "tom repaired the office printer"},
                              {"p2", "who fixes the printer in the office"},
                              {"d1", "my dog is a puppy"},
                              {"c1", "the cat is a pet"},
                              {"f1", "pasta and pizza food"}};
    for (auto& t : texts) ASSERT_EQ(box.run({"ltmwrite", t[0], "work", "fact", "0.5", "0", t[1]}).status, 0);
  }
  CommandSandbox box;
};

TEST_F(StoreCommands, RebuildRecreatesRowsEdgesAndAliases) {
  // Files written by hand count too; a duplicate id is counted but loses.
  test::writeAll(box.root() + "/ltm/home/x.md", "---\nid: d1\ndomain: home\n---\n\nduplicate id\n");
  auto r = box.run({"rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Five fixture files and the hand-written one make 6 files read; the shared id d1 leaves 5 rows
  // below.
  EXPECT_EQ(r.out, "rebuilt entries=6\n");
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(box.root() + "/meta/index.db", rows));
  EXPECT_EQ(rows.size(), 5u);
  std::vector<Edge> edges;
  ASSERT_TRUE(loadEdges(box.root() + "/meta/index.db", edges));
  ASSERT_FALSE(edges.empty());
  bool printerPair = false;
  for (auto& e : edges) {
    // Edges made by a rebuild rest on similarity alone, so none carries a time of common use.
    EXPECT_EQ(e.last_co, 0);
    EXPECT_GE(e.w, 0.45f);
    // An edge may be stored in either direction, so both orders of the pair are accepted.
    printerPair |= (e.a == "p1" && e.b == "p2") || (e.a == "p2" && e.b == "p1");
  }
  EXPECT_TRUE(printerPair);
  auto g = box.run({"graph"});
  EXPECT_EQ(g.out.rfind("nodes=5 edges=" + std::to_string(edges.size()) + "\n", 0), 0u) << g.out;
}

TEST_F(StoreCommands, RebuildFailsOnUnopenableIndex) {
  auto r = box.run({"rebuild", box.root(), "/proc/nonexistent/index.db"});
  EXPECT_EQ(r.status, 4);
  // The failure line, then its cause.
  EXPECT_EQ(r.err, "[fail] rebuild\n[fail] unable to open database file\n");
}

TEST_F(StoreCommands, QueryPrintsRanksFusionAndActivation) {
  ASSERT_EQ(box.run({"rebuild"}).status, 0);
  auto r = box.run({"query", "who fixes the printer"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(r.out.substr(p, q - p));
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "Q: who fixes the printer");
  EXPECT_EQ(lines[1].rfind("  #0 p2 s=", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("  #1 p1 s=", 0), 0u) << lines[2];
  EXPECT_EQ(lines[6].rfind("fused top5: p2 p1", 0), 0u) << lines[6];
}

// The score's recency part moves with the clock between two runs; everything else must not.
std::string withoutScores(const std::string& report) {
  // " s=0.8123" becomes " s=*", so ids, order and the other lines are still compared. Static, so
  // the pattern is compiled once.
  static const std::regex score(" s=[-0-9.e+]+");
  return std::regex_replace(report, score, " s=*");
}

TEST_F(StoreCommands, RankingFlagAnywhereLeavesTheOtherArgumentsAsTheyWere) {
  ASSERT_EQ(box.run({"rebuild"}).status, 0);
  const auto plain = box.run({"query", "who fixes the printer"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // "rrf" is the default: the same output as without the flag.
  EXPECT_EQ(withoutScores(box.run({"query", "who fixes the printer", "--ranking=rrf"}).out), withoutScores(plain.out));

  // Here the flag stands before the text, and the Q line below proves that it was not taken for
  // the query.
  const auto hybrid = box.run({"query", "--ranking=hybrid", "who repaired printers"});
  ASSERT_EQ(hybrid.status, 0) << hybrid.err;
  EXPECT_NE(hybrid.out.find("Q: who repaired printers\n"), std::string::npos) << hybrid.out;
  EXPECT_NE(hybrid.out.find("fused top5: p1 p2"), std::string::npos) << hybrid.out;

  const auto bad = box.run({"query", "printer", "--ranking=bm25"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "[fail] bad ranking: bm25\n");
  EXPECT_EQ(bad.out, "");
  // A bad value is refused by a command other than query too.
  EXPECT_EQ(box.run({"verify", "--ranking=fast"}).status, 1);
}

TEST_F(StoreCommands, QueryErrors) {
  EXPECT_EQ(box.run({"query"}).err, "usage: query <text> [root] [db]\n");
  // The index path lies in a directory that does not exist, so opening fails with status 4 and no
  // partial report.
  auto r = box.run({"query", "printer", box.root(), box.root() + "/missing/index.db"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace mnemora
