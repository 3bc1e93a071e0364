/*
 * Checks bench and verify, which rank memories for a file of queries and print recall, MRR and the
 * queries that missed. Both use the same three memories and three queries. bench reads its
 * memories from a file, while verify needs them stored and indexed first, which its fixture does
 * with ltmwrite and then rebuild. The exit status tells failures apart: 2 for the models, 4 for
 * the memories or the index, 5 for the queries.
 */
#include <gtest/gtest.h>

#include "support/support.h"

namespace mnemora {
namespace {

using test::CommandSandbox;

// Memories of three topics of the tiny model.
const char* kMemories =
    "{\"id\": \"p1\", \"text\": \"tom repaired the office printer\", \"importance\": 0.5}\n"
    "{\"id\": \"d1\", \"text\": \"my dog is a puppy\", \"importance\": 0.5}\n"
    "{\"id\": \"f1\", \"text\": \"pasta and pizza food\", \"importance\": 0.5}\n";

// "expect" may be an array or a single string. No memory is called "nobody", so the third query
// must miss: two hits in first place give recall 2/3 and MRR (1 + 1 + 0) / 3, both 0.666667.
const char* kQueries = R"([{"q": "who fixes the printer", "expect": ["p1"]},
                           {"q": "the cat is a pet", "expect": "d1"},
                           {"q": "pasta and pizza food", "expect": ["nobody"]}])";

TEST(BenchCommand, JudgesTheDenseRanking) {
  CommandSandbox box;
  test::writeAll(box.cwd() + "/m.jsonl", kMemories);
  test::writeAll(box.cwd() + "/q.json", kQueries);
  auto r = box.run({"bench", "m.jsonl", "q.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The miss line lists ids in rank order, and only three appear because there are no more
  // memories to fill the five places.
  EXPECT_EQ(r.out, "queries=3 recall@5=0.666667 MRR=0.666667\nMISS [pasta and pizza food] top5: f1 p1 d1\n");
  // K is position 8: threads and the four weights come first.
  r = box.run({"bench", "m.jsonl", "q.json", "1", "0.05", "0.2", "1.0", "168", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queries=3 recall@1=0.666667 MRR=0.666667\nMISS [pasta and pizza food] top1: f1\n");
}

TEST(BenchCommand, FailureLinesAndStatuses) {
  CommandSandbox box;
  auto r = box.run({"bench"});  // no data/memories.jsonl below the working directory
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] memories\n");

  test::writeAll(box.cwd() + "/m.jsonl", kMemories);
  // Valid JSON, but not an array of queries. The memories must be readable by now, or their
  // failure would be reported first.
  test::writeAll(box.cwd() + "/q.json", "{}");
  r = box.run({"bench", "m.jsonl", "q.json"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err.rfind("[fail] queries.json parse: ", 0), 0u) << r.err;

  test::TempDir noModels;
  test::ProgramWithoutModels program;
  // The paths are absolute because the working directory is now the one without models. q.json
  // still holds the bad object, so status 2 also shows that the models are needed before the
  // queries are judged.
  r = test::runMnemora({"bench", box.cwd() + "/m.jsonl", box.cwd() + "/q.json"}, {{"HOME", box.home()}}, "",
                       noModels.path(), program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(test::afterModelFailureLine(r.err), "[fail] tokenizer\n");
}

class VerifyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* texts[][2] = {{"p1", "tom repaired the office printer"},
                              {"d1", "my dog is a puppy"},
                              {"f1", "pasta and pizza food"}};
    // A fatal failure here makes the framework skip the test body, so no test runs on a
    // half-filled root. The rebuild comes after the writes so that the index covers all three
    // memories.
    for (auto& t : texts) ASSERT_EQ(box.run({"ltmwrite", t[0], "work", "fact", "0.5", "0", t[1]}).status, 0);
    ASSERT_EQ(box.run({"rebuild"}).status, 0);
    test::writeAll(box.cwd() + "/q.json", kQueries);
  }
  CommandSandbox box;
};

TEST_F(VerifyCommand, FullPipelineAndFusionSwitch) {
  auto r = box.run({"verify", "q.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // What stands between the "[store]" prefix and the query counts is left open, so the two parts
  // are matched separately.
  EXPECT_NE(r.out.find(" queries=3 recall@5=0.666667 MRR=0.666667 fusion=RRF\nMISS [pasta and pizza food] top5: f1"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.rfind("[store] entries=3 edges=", 0), 0u) << r.out;

  const std::string db = box.root() + "/meta/index.db";
  // Arguments are positional, so root, index, threads and weights must all be spelled out to reach
  // K = 1 and the final 0, which turns fusion off.
  r = box.run({"verify", "q.json", box.root(), db, "1", "0.05", "0.2", "1.0", "168", "1", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" queries=3 recall@1=0.666667 MRR=0.666667 fusion=OFF\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MISS [pasta and pizza food] top1: f1\n"), std::string::npos) << r.out;
}

TEST_F(VerifyCommand, FailureLinesAndStatuses) {
  // Nothing can be created below /proc, so opening this index fails even for a privileged user.
  auto r = box.run({"verify", "q.json", box.root(), "/proc/nonexistent/index.db"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "[fail] index load\n");

  test::writeAll(box.cwd() + "/bad.json", "[{\"q\": \"x\", \"expect\": 5}]");
  r = box.run({"verify", "bad.json"});
  EXPECT_EQ(r.status, 5);
  // The error stops the run before the "[store]" line is printed. Elements are numbered from 0.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] queries.json parse: element 0: \"expect\" is not a string or an array of strings\n");

  test::TempDir noModels;
  test::ProgramWithoutModels program;
  r = test::runMnemora({"verify", box.cwd() + "/q.json", box.root()}, {{"HOME", box.home()}}, "", noModels.path(),
                       program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(test::afterModelFailureLine(r.err), "[fail] tokenizer\n");
}

}  // namespace
}  // namespace mnemora
