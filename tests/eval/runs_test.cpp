#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "eval/eval.h"
#include "index/index.h"
#include "platform/platform.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;
using test::writeAll;

// Embedding by table: texts not in the table fail to embed (cosine 0).
EmbedFunction tableEmbed(std::map<std::string, std::vector<float>> table) {
  return [table = std::move(table)](const std::string& text) {
    auto it = table.find(text);
    return it == table.end() ? std::vector<float>() : it->second;
  };
}

// ---- bench ----

// Six memories that no text can tell apart (nothing embeds), so every query
// ranks them by importance alone: m0, m1, ..., m5.
class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    for (int i = 0; i < 6; ++i) {
      lines += "{\"id\": \"m" + std::to_string(i) + "\", \"text\": \"note " + std::to_string(i) +
               "\", \"importance\": " + std::to_string(0.9 - 0.1 * i) + ", \"age_hours\": 0}\n";
    }
    writeAll(memories(), lines);
  }
  std::string memories() const { return dir / "mem.jsonl"; }
  std::string queries() const { return dir / "queries.json"; }
  EvalResult run(const std::string& queriesJson, int32_t k = 5, const EmbedFunction& embed = tableEmbed({})) {
    writeAll(queries(), queriesJson);
    BenchOptions o;
    o.memoriesFile = memories();
    o.queriesFile = queries();
    o.k = k;
    return runBench(o, embed);
  }
  TempDir dir;
};

TEST_F(BenchRun, FourQueriesGiveRecallAndMrr) {
  // First expected id at positions 0, 2, none and 1.
  auto r = run(R"([{"q": "a", "expect": ["m0"]}, {"q": "b", "expect": "m2"},
                   {"q": "c", "expect": ["m5"]}, {"q": "d", "expect": ["m4", "m1"]}])");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "queries=4 recall@5=0.75 MRR=0.458333\nMISS [c] top5: m0 m1 m2 m3 m4\n");
}

TEST_F(BenchRun, TopListLengthFollowsK) {
  const struct {
    int32_t k;
    std::string out;
  } cases[] = {
      {3, "queries=2 recall@3=0.5 MRR=0.5\nMISS [b] top3: m0 m1 m2\n"},
      {10, "queries=2 recall@10=1 MRR=0.583333\n"},  // all six records, m5 at position 5
      {0, "queries=2 recall@0=0 MRR=0\nMISS [a] top0:\nMISS [b] top0:\n"},
  };
  for (const auto& c : cases) {
    auto r = run(R"([{"q": "a", "expect": ["m0"]}, {"q": "b", "expect": ["m5"]}])", c.k);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << "K=" << c.k;
  }
}

TEST_F(BenchRun, CosineAndOwnAgeRank) {
  // "note 5" matches the query exactly and so beats every importance.
  auto r = run(R"([{"q": "which note", "expect": ["m5"]}, {"q": "", "expect": []}])", 1,
               tableEmbed({{"which note", {1, 0}}, {"note 5", {1, 0}}, {"note 0", {0, 1}}}));
  EXPECT_EQ(r.out, "queries=2 recall@1=0.5 MRR=0.5\nMISS [] top1: m0\n");

  // A record's own age lowers its recency: the oldest top memory drops.
  std::string lines = "{\"id\": \"old\", \"text\": \"x\", \"importance\": 0.9, \"age_hours\": 100000}\n"
                      "{\"id\": \"new\", \"text\": \"y\", \"importance\": 0.8, \"age_hours\": 0}\n";
  writeAll(memories(), lines);
  r = run(R"([{"q": "z", "expect": ["new"]}])", 1);
  EXPECT_EQ(r.out, "queries=1 recall@1=1 MRR=1\n");
}

TEST_F(BenchRun, NoQueriesPrintZero) {
  EXPECT_EQ(run("[]").out, "queries=0 recall@5=0 MRR=0\n");
}

TEST_F(BenchRun, FailuresEndTheRunWithTheirLine) {
  auto r = run("{\"q\": \"not an array\"}");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] queries.json parse: top-level value is not an array of queries\n");

  r = run(R"([{"q": 3}])");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "[fail] queries.json parse: element 0: \"q\" is not a string\n");

  r = run("[{\"q\": ");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err.rfind("[fail] queries.json parse: ", 0), 0u);

  // A memories file that gives no records fails before the queries are read.
  writeAll(memories(), "not json\n");
  r = run("also not json");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] memories\n");
}

// ---- verify ----

std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// A store whose dense ranking puts five look-alike memories (m0..m4, by
// importance) above "lex", the memory that shares the query's words and is
// the closest in cosine but has no importance. z1 hangs off lex by an edge.
class VerifyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = nowSeconds();
    auto add = [&](const std::string& id, float importance, const std::string& body, std::vector<float> vec) {
      MemoryEntry e;
      e.id = id;
      e.domain = "work";
      e.cluster = "work";
      e.importance = importance;
      e.created = e.last_read = now;
      ASSERT_TRUE(writeEntryFile(root(), e, body));
      IndexEntry row;
      row.id = id;
      row.domain = "work";
      row.cluster = "work";
      row.importance = importance;
      row.created = row.last_read = now;
      row.path = entryPath(root(), e);
      row.vector = std::move(vec);
      ASSERT_TRUE(upsertEntry(db(), row));
    };
    const char* words[] = {"garden hose", "spare tyre", "bicycle pump", "winter coat", "kitchen scale"};
    for (int i = 0; i < 5; ++i) add("m" + std::to_string(i), 0.9f - 0.05f * i, words[i], unit({0.85f, 0.5268f, 0}));
    add("lex", 0.0f, "the zebra sleeps in the barn", unit({0.95f, 0, 0.3122f}));
    add("z1", 0.1f, "hay bales", {0, 0, 1});
    IndexDb conn;
    ASSERT_TRUE(conn.open(db()));
    ASSERT_TRUE(conn.exec(kCreateEdges));
    conn.close();
    ASSERT_TRUE(upsertEdgeMax(db(), "lex", "z1", 0.9, 0));
  }
  std::string root() const { return dir / "root"; }
  std::string db() const { return dir / "root/meta/index.db"; }
  EvalResult run(const std::string& queriesJson, int32_t k, bool fusion, ScoreWeights w = {}) {
    writeAll(dir / "queries.json", queriesJson);
    VerifyOptions o;
    o.queriesFile = dir / "queries.json";
    o.root = root();
    o.db = db();
    o.k = k;
    o.fusion = fusion;
    o.weights = w;
    return runVerify(o, tableEmbed({{kZebra, {1, 0, 0}}}), nullptr);
  }
  static constexpr const char* kZebra = "where does the zebra sleep";
  TempDir dir;
};

TEST_F(VerifyRun, FusionReachesWhatTheDenseHeadMisses) {
  const std::string queries = R"([{"q": "where does the zebra sleep", "expect": ["lex"]}])";
  auto off = run(queries, 2, false);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out,
            "[store] entries=7 edges=1 queries=1 recall@2=0 MRR=0 fusion=OFF\n"
            "MISS [where does the zebra sleep] top2: m0 m1\n");
  auto on = run(queries, 2, true);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "[store] entries=7 edges=1 queries=1 recall@2=1 MRR=1 fusion=RRF\n");
}

TEST_F(VerifyRun, AssociationCheck) {
  // Only string ids count; a seed never satisfies the check; a query without
  // "assoc" is not counted; the label says top5 whatever K is.
  auto r = run(R"([{"q": "where does the zebra sleep", "expect": ["lex"], "assoc": [7, "z1"]},
                   {"q": "where does the zebra sleep", "expect": ["nope"], "assoc": "lex"},
                   {"q": "where does the zebra sleep", "expect": ["lex"]}])",
               3, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[store] entries=7 edges=1 queries=3 recall@3=0.666667 MRR=0.666667 fusion=RRF\n"
            "[assoc] queries=2 assoc@3=0.5\n"
            "MISS [where does the zebra sleep] top3: lex m0 m1\n"
            "ASSOC_MISS [where does the zebra sleep] seed=lex want= lex got: z1 | top5: lex m0 m1\n");

  r = run(R"([{"q": "where does the zebra sleep", "expect": ["lex"]}])", 3, true);
  EXPECT_EQ(r.out.find("[assoc]"), std::string::npos);
}

TEST_F(VerifyRun, NonPositiveBestScoreSkipsTheWalk) {
  // Nothing embeds and only cosine is weighed: every score is 0, so there is
  // nothing to divide the seed weights by; the check runs and finds nothing.
  ScoreWeights w;
  w.ar = 0;
  w.ai = 0;
  auto r = run(R"([{"q": "unknown", "expect": ["m0"], "assoc": ["z1"]}])", 2, false, w);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[assoc] queries=1 assoc@3=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" got: | top5: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
}

TEST_F(VerifyRun, WritesNothing) {
  std::vector<IndexEntry> before, after;
  std::vector<Edge> edgesBefore, edgesAfter;
  std::vector<Event> eventsBefore, eventsAfter;
  ASSERT_TRUE(loadEntries(db(), before));
  ASSERT_TRUE(loadEdges(db(), edgesBefore));
  listEvents(db(), "", 0, eventsBefore);
  const std::string lexFile = test::readAll(root() + "/ltm/work/lex.md");
  run(R"([{"q": "where does the zebra sleep", "expect": ["lex"], "assoc": ["z1"]}])", 5, true);
  ASSERT_TRUE(loadEntries(db(), after));
  ASSERT_TRUE(loadEdges(db(), edgesAfter));
  listEvents(db(), "", 0, eventsAfter);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].reads, after[i].reads);
    EXPECT_EQ(before[i].last_read, after[i].last_read);
  }
  ASSERT_EQ(edgesAfter.size(), 1u);
  EXPECT_EQ(edgesAfter[0].w, edgesBefore[0].w);
  EXPECT_EQ(eventsAfter.size(), eventsBefore.size());
  EXPECT_EQ(test::readAll(root() + "/ltm/work/lex.md"), lexFile);
}

TEST_F(VerifyRun, FailuresEndTheRunWithTheirLine) {
  writeAll(dir / "queries.json", "[1]");
  VerifyOptions o;
  o.queriesFile = dir / "queries.json";
  o.root = root();
  o.db = db();
  auto r = runVerify(o, tableEmbed({}), nullptr);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] queries.json parse: element 0 is not an object\n");

  o.queriesFile = dir / "missing.json";  // reads as empty input
  r = runVerify(o, tableEmbed({}), nullptr);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err.rfind("[fail] queries.json parse: ", 0), 0u) << r.err;

  o.db = "/proc/nonexistent/index.db";  // the index is loaded before the queries
  r = runVerify(o, tableEmbed({}), nullptr);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] index load\n");
}

}  // namespace
}  // namespace mnemora
