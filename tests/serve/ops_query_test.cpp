// Query, write, stm and consolidate run in-process against a scratch root
// with the tiny fixture model laid out the way serve mode finds it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"
#include "serve/ops_fixture.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

TEST_F(ServeOpsTest, WriteThenQueryFindsTheNewMemory) {
  EXPECT_EQ(write("p1", "work", "tom repaired the office printer"), json::parse(R"({"ok":true,"op":"write","result":1})"));
  write("d1", "home", "my dog is a puppy");
  json r = call({{"op", "query"}, {"text", "who fixes the printer"}, {"k", 1}});
  ASSERT_EQ(r["matches"].size(), 1u) << r;
  const json& m = r["matches"][0];
  EXPECT_EQ(m["id"], "p1");
  EXPECT_EQ(m["domain"], "work");
  EXPECT_EQ(m["text"], "tom repaired the office printer");
  EXPECT_GT(m["cos"].get<double>(), 0.8);
  EXPECT_GT(m["score"].get<double>(), m["cos"].get<double>());  // importance and recency add to it
  EXPECT_EQ(m["importance"], 0.5);
  EXPECT_EQ(r["seed"], "p1");
  EXPECT_TRUE(r["related"].is_array());
  EXPECT_TRUE(r.contains("assoc"));
  EXPECT_FALSE(r.contains("index"));

  // The domain filter keeps other domains out of the dense list.
  r = call({{"op", "query"}, {"text", "who fixes the printer"}, {"domain", "home"}});
  EXPECT_EQ(ids(r["matches"]), std::vector<std::string>{"d1"});
}

TEST_F(ServeOpsTest, WriteRefusesEmptyAndOverlongTexts) {
  struct Case {
    std::string text;
    std::string error;  // "" when the write goes through
  } cases[] = {
      {"", "empty text"},
      {"  \n\t\r", "empty text"},
      {std::string(20001, 'a'), "text too long"},
      {[] {
         std::string t;
         while (t.size() < 20000) t += "tom repaired the office printer. ";
         return t.substr(0, 20000);
       }(),
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    json r = call({{"op", "write"}, {"id", "w" + std::to_string(n++)}, {"text", c.text}});
    if (c.error.empty()) {
      EXPECT_EQ(r["result"], 1) << c.text.size();
      EXPECT_EQ(r["ok"], true);
    } else {
      EXPECT_EQ(r["error"], c.error) << c.text.size();
      EXPECT_FALSE(r.contains("result"));
    }
  }
}

TEST_F(ServeOpsTest, WriteLinksTheNewMemoryToItsSixNearestNeighbours) {
  // The edges table comes with the first rebuild; before it, links live
  // only in the cache.
  ASSERT_TRUE(rebuildIndex(box.indexPath(), {}, {}));
  // Seven memories at 0.54 to 0.70 from the new one, none close enough to
  // another to be superseded, and one unrelated.
  const char* texts[] = {"printer dog", "printer weather", "printer pasta", "printer password",
                         "fix puppy",   "fix rain",        "fix login"};
  int n = 0;
  for (const char* t : texts) ASSERT_EQ(write("m" + std::to_string(n++), "work", t)["result"], 1) << t;
  ASSERT_EQ(write("far", "home", "my dog is a puppy")["result"], 1);
  ASSERT_EQ(write("new", "work", "who fixes the printer")["result"], 1);

  std::vector<Edge> edges;
  loadEdges(box.indexPath(), edges);
  std::set<std::string> linked;
  for (const Edge& e : edges) {
    if (e.a == "new") linked.insert(e.b);
    if (e.b == "new") linked.insert(e.a);
  }
  // All but the least similar ("printer password", 0.54); never the far one.
  EXPECT_EQ(linked, (std::set<std::string>{"m0", "m1", "m2", "m4", "m5", "m6"}));
  // The cached edges match the file.
  std::set<std::string> cached;
  for (const Edge& e : cachedEdgeList(ctx)) {
    if (e.a == "new") cached.insert(e.b);
    if (e.b == "new") cached.insert(e.a);
  }
  EXPECT_EQ(cached, linked);
}

TEST_F(ServeOpsTest, WriteKeepsAnotherFactAndOptInKeysReplaceAndList) {
  EXPECT_EQ(write("a", "work", "the staging server listens on port 8080")["result"], 1);
  // Another host in the same words is kept; plain replies stay as they were.
  EXPECT_EQ(write("b", "work", "the production server listens on port 8080"),
            json::parse(R"({"ok":true,"op":"write","result":1})"));
  // "similar": the memories most alike to the text, dated, the written one left out.
  json r = call({{"op", "write"}, {"id", "c"}, {"text", "the staging server listens on port 8080."}, {"similar", true}});
  EXPECT_EQ(r["result"], 2) << r;
  EXPECT_EQ(r["superseded"], "a");
  ASSERT_TRUE(r["similar"].is_array()) << r;
  for (const json& m : r["similar"]) {
    EXPECT_NE(m["id"], "a");
    EXPECT_EQ(m["created"].get<std::string>().size(), 20u) << m;  // 2026-12-18T10:19:51Z
    EXPECT_TRUE(m.contains("updated") && m.contains("similarity") && m.contains("text")) << m;
  }
  // "replaces": the named memory takes the text whatever the texts say.
  r = call({{"op", "write"}, {"id", "d"}, {"text", "my dog is a puppy"}, {"replaces", "b"}});
  EXPECT_EQ(r["result"], 2) << r;
  EXPECT_NE(test::readAll(box.root() + "/ltm/work/b.md").find("my dog is a puppy"), std::string::npos);
  r = call({{"op", "write"}, {"id", "e"}, {"text", "my dog is a puppy"}, {"replaces", "nope"}});
  EXPECT_EQ(r["error"], "not found") << r;
  EXPECT_FALSE(test::exists(box.root() + "/ltm/global/e.md"));
}

TEST_F(ServeOpsTest, OrderScoresFollowTheHybridOrder) {
  write("p1", "work", "tom repaired the office printers");
  write("p2", "work", "printers jam when the paper is damp");
  write("d1", "home", "my dog is a puppy");
  json r = call({{"op", "query"}, {"text", "who repairs a printer"}, {"k", 3}, {"ranking", "hybrid"},
                 {"order_score", true}});
  ASSERT_GE(r["matches"].size(), 2u) << r;
  for (size_t i = 1; i < r["matches"].size(); ++i) {
    EXPECT_LE(r["matches"][i]["order_score"].get<double>(), r["matches"][i - 1]["order_score"].get<double>()) << r;
  }
  // Without the key the reply is as before.
  r = call({{"op", "query"}, {"text", "who repairs a printer"}, {"k", 3}, {"ranking", "hybrid"}});
  EXPECT_FALSE(r["matches"][0].contains("order_score"));
}

TEST_F(ServeOpsTest, RankingKeySelectsTheHybridRankingOrFails) {
  write("p1", "work", "tom repaired the office printers");
  write("d1", "home", "my dog is a puppy");
  write("c1", "work", "the canteen serves soup on mondays");
  // One clock for both queries: a second passing between them moves the recency part of the scores.
  ctx.hooks.now = +[]() -> int64_t {
    static const int64_t frozen = nowSeconds();
    return frozen;
  };
  const json rrf = call({{"op", "query"}, {"text", "who repairs a printer"}, {"k", 2}});
  // Absent key and "rrf" are the same ranking, reply for reply.
  EXPECT_EQ(call({{"op", "query"}, {"text", "who repairs a printer"}, {"k", 2}, {"ranking", "rrf"}}), rrf);

  json r = call({{"op", "query"}, {"text", "who repairs a printer"}, {"k", 2}, {"ranking", "hybrid"}});
  ASSERT_EQ(r["matches"].size(), 2u) << r;
  EXPECT_EQ(r["matches"][0]["id"], "p1");  // "repairs"/"printer" meet "repaired"/"printers" by stem
  EXPECT_TRUE(r["related"].is_array());
  // The domain still limits the candidates.
  r = call({{"op", "query"}, {"text", "who repairs a printer"}, {"domain", "home"}, {"ranking", "hybrid"}});
  EXPECT_EQ(ids(r["matches"]), std::vector<std::string>{"d1"});

  for (const json& bad : {json("bm25"), json("HYBRID"), json(""), json(1), json(nullptr)}) {
    r = call({{"op", "query"}, {"text", "printer"}, {"ranking", bad}});
    EXPECT_EQ(r["error"], "bad ranking") << bad;
    EXPECT_FALSE(r.contains("matches"));
  }

  // A write after a hybrid query is seen by the next one.
  write("p2", "work", "printers jam when the paper is damp");
  r = call({{"op", "query"}, {"text", "damp paper jams"}, {"k", 1}, {"ranking", "hybrid"}});
  EXPECT_EQ(ids(r["matches"]), std::vector<std::string>{"p2"});
}

TEST_F(ServeOpsTest, QueryClampsItsCounts) {
  ASSERT_TRUE(rebuildIndex(box.indexPath(), {}, {}));
  write("p1", "work", "tom repaired the office printer");
  write("p2", "work", "the printer needs a fix");
  write("d1", "home", "my dog is a puppy");
  struct Case {
    json k;
    size_t matches;
  } cases[] = {{0, 1}, {-5, 1}, {1000, 3}, {"2", 2}};
  for (const Case& c : cases) {
    json r = call({{"op", "query"}, {"text", "printer"}, {"k", c.k}});
    EXPECT_EQ(r["matches"].size(), c.matches) << c.k;
  }
  // p1 and p2 are linked; expand decides how many neighbours come back.
  json r = call({{"op", "query"}, {"text", "tom repaired the office printer"}, {"expand", -1}});
  EXPECT_TRUE(r["related"].empty());
  r = call({{"op", "query"}, {"text", "tom repaired the office printer"}, {"expand", 50}});
  ASSERT_EQ(r["seed"], "p1");
  ASSERT_EQ(r["related"].size(), 1u) << r;
  EXPECT_EQ(r["related"][0]["id"], "p2");
  EXPECT_EQ(r["related"][0]["domain"], "work");
  EXPECT_EQ(r["related"][0]["type"], "fact");
}

TEST_F(ServeOpsTest, SeedJoinsUnlessTheTopicChanged) {
  write("p1", "work", "tom repaired the office printer");
  write("d1", "home", "my dog is a puppy");
  auto query = [&](const std::string& prev) {
    return call({{"op", "query"}, {"text", "who fixes the printer"}, {"domain", "work"}, {"seed", "d1"},
                 {"prev_text", prev}});
  };
  // Same topic: the seed joins although its domain was filtered out, with
  // score 0 because it was never a dense candidate.
  json r = query("the printer is broken");
  ASSERT_EQ(ids(r["matches"]), (std::vector<std::string>{"p1", "d1"})) << r;
  EXPECT_EQ(r["matches"][1]["score"], 0.0);
  EXPECT_LT(r["matches"][1]["cos"].get<double>(), 0.1);
  // The topic moved away: the seed is ignored.
  r = query("sunny weather and rain");
  EXPECT_EQ(ids(r["matches"]), std::vector<std::string>{"p1"});
  // No previous text: the seed stays.
  r = query("");
  EXPECT_EQ(r["matches"].size(), 2u);
}

// Rows are found by id through a map built with the cache; a refill after a
// delete must leave no stale position behind.
TEST_F(ServeOpsTest, RowsFoundByIdFollowEveryRefill) {
  write("a", "work", "tom repaired the office printer");
  write("b", "home", "my dog is a puppy");
  write("c", "home", "sunny weather today");
  ASSERT_TRUE(ensureLoaded(ctx));
  for (const char* id : {"a", "b", "c"}) {
    const int32_t row = findRow(ctx, id);
    ASSERT_GE(row, 0) << id;
    EXPECT_EQ(ctx.rows[row].id, id);
  }
  EXPECT_EQ(findRow(ctx, "nobody"), -1);
  EXPECT_EQ(call({{"op", "delete"}, {"id", "b"}})["deleted"], "b");
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(findRow(ctx, "b"), -1);
  for (const char* id : {"a", "c"}) {
    const int32_t row = findRow(ctx, id);
    ASSERT_GE(row, 0) << id;
    EXPECT_EQ(ctx.rows[row].id, id);
  }
}

TEST_F(ServeOpsTest, CategoryFirstGroupsByParentOrLeaf) {
  write("a", "work", "tom repaired the office printer");
  write("b", "work", "the printer needs a fix");
  write("c", "home", "printer weather");
  ASSERT_TRUE(ensureLoaded(ctx));
  for (const char* id : {"a", "b", "c"}) ASSERT_GE(findRow(ctx, id), 0) << id;
  // Clusters are set here directly; the cache is not reloaded while the
  // index file is unchanged.
  ctx.rows[findRow(ctx, "a")].cluster = "work/meetings";
  ctx.rows[findRow(ctx, "b")].cluster = "work/reports";
  ctx.rows[findRow(ctx, "c")].cluster = "";
  auto order = [&](const json& extra) {
    json req = {{"op", "query"}, {"text", "tom repaired the office printer"}};
    if (extra.is_object()) req.update(extra);
    return ids(call(req)["matches"]);
  };
  const std::vector<std::string> plain = order({{"categoryFirst", false}});
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(plain.front(), "a");
  // Parent level: a and b share "work" and lead, c (its category is its
  // domain) follows whatever the fused order was.
  EXPECT_EQ(order({}), (std::vector<std::string>{"a", "b", "c"})) << plain[1];
  // Leaf level: only "work/meetings" leads; the rest keep the fused order.
  EXPECT_EQ(order({{"categoryLevel", "leaf"}}), plain);
}

TEST_F(ServeOpsTest, QueryVectorCacheEmptiesWhenFullAndSkipsRepeatedTexts) {
  write("p1", "work", "tom repaired the office printer");
  for (int i = 0; i < 40; ++i) call({{"op", "query"}, {"text", "printer " + std::to_string(i)}});
  ASSERT_EQ(ctx.queryVectors.size(), 8u);
  EXPECT_EQ(ctx.queryVectors.front().first, "printer 32");
  call({{"op", "query"}, {"text", "printer 35"}});
  EXPECT_EQ(ctx.queryVectors.size(), 8u);  // a hit adds nothing
}

TEST_F(ServeOpsTest, QueryReportsTheIndexSummaryOnRequest) {
  write("p1", "work", "tom repaired the office printer");
  write("p2", "work", "the printer needs a fix");
  write("d1", "home", "my dog is a puppy");
  json r = call({{"op", "query"}, {"text", "printer"}, {"withIndex", true}});
  ASSERT_TRUE(r.contains("index"));
  const json& idx = r["index"];
  EXPECT_EQ(idx["total"], 3);
  EXPECT_EQ(idx["domains"], json::parse(R"({"home":1,"work":2})"));
  EXPECT_EQ(idx["types"], json::parse(R"({"fact":3})"));
  ASSERT_EQ(idx["categories"].size(), 1u);
  EXPECT_EQ(idx["categories"][0]["key"], "work");
  EXPECT_EQ(idx["categories"][0]["n"], 2);
  EXPECT_EQ(idx["categories"][0]["domain"], "work");
  EXPECT_EQ(idx["categories"][0]["title"], "tom repaired the office printer");
}

TEST_F(ServeOpsTest, StmGateAndForce) {
  struct Case {
    std::string text;
    bool force;
  } cases[] = {{"ok", false}, {"ok", true}, {"remember: my password is in the blue notebook", false},
               {"remember: my password is in the blue notebook", true}, {"", true}};
  for (const Case& c : cases) {
    const float imp = gateScore(c.text);
    const bool expected = imp >= 1.0f || (c.force && imp > -1.0f);
    json r = call({{"op", "stm"}, {"text", c.text}, {"force", c.force}, {"session", "s1"}});
    EXPECT_EQ(r["accepted"], expected) << c.text << " " << imp;
    EXPECT_EQ(r["imp"], imp);
  }
  std::vector<StmItem> items;
  stmRead(box.root(), "global", "s1", items);
  size_t expectedItems = 0;
  for (const Case& c : cases) {
    const float imp = gateScore(c.text);
    expectedItems += imp >= 1.0f || (c.force && imp > -1.0f);
  }
  EXPECT_EQ(items.size(), expectedItems);
}

TEST_F(ServeOpsTest, ConsolidateWritesTheJournalAndLinksTheResult) {
  const char* items[] = {"tom repaired the office printer", "the office printer jams", "my dog is a puppy",
                         "the cat is a pet", "sunny weather and rain"};
  for (const char* t : items) ASSERT_TRUE(stmAppend(box.root(), "global", "s1", t, 1.0f));
  json r = call({{"op", "consolidate"}, {"session", "s1"}});
  ASSERT_TRUE(r.contains("made")) << r;
  EXPECT_GE(r["made"].get<int>(), 1);
  EXPECT_FALSE(ctx.rows.empty());
  r = call({{"op", "query"}, {"text", "my dog is a puppy"}, {"k", 1}});
  ASSERT_EQ(r["matches"].size(), 1u);
  EXPECT_NE(r["matches"][0]["text"].get<std::string>().find("puppy"), std::string::npos);
}

TEST_F(ServeOpsTest, ConsolidateReportsMemoriesLeftWithoutIndexRows) {
  // The index reads as usual but refuses every new row, as a full disk would.
  ASSERT_TRUE(rebuildIndex(box.indexPath(), {}, {}));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(box.indexPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER full BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stmAppend(box.root(), "global", "s1", "my dog is a puppy", 1.0f));
  json r = call({{"op", "consolidate"}, {"session", "s1"}});
  EXPECT_EQ(r["made"], 0) << r;
  EXPECT_EQ(r["error"], "index write failed") << r;
}

TEST_F(ServeOpsTest, ModelsMissingGiveLoadFailed) {
  ctx.modelsDir = box.root() + "/nowhere";
  for (const char* op : {"query", "write", "consolidate", "list", "index"}) {
    EXPECT_EQ(call({{"op", op}, {"text", "x"}})["error"], "load failed") << op;
  }
  EXPECT_EQ(call({{"op", "get"}, {"id", "x"}})["error"], "load failed");
  EXPECT_TRUE(call({{"op", "history"}})["events"].is_array());
  EXPECT_TRUE(call({{"op", "stm"}, {"text", "x"}}).contains("accepted"));
}

}  // namespace
}  // namespace mnemora
