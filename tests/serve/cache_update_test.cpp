// The service's cache after each kind of change must equal the cache a fresh
// service loads from the same root: rows in the same order, vectors, texts,
// lexical postings and edges. The service's own changes are applied in place
// (no refill); a change made by another process is noticed, and applied in
// place where the index's change log tells which rows and edges it changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "index/index.h"
#include "index/index_support.h"
#include "lifecycle/lifecycle.h"
#include "ops_fixture.h"

namespace mnemora {
namespace {

int gRefills = 0;
void countingRefill(ServeContext& ctx) {
  ++gRefills;
  reloadServeCache(ctx);
}

class CacheUpdateTest : public ServeOpsTest {
 protected:
  void SetUp() override {
    ServeOpsTest::SetUp();
    ctx.hooks.reloadCache = countingRefill;
    // A fixed clock keeps the pin and correct times equal in both caches.
    ctx.hooks.now = [] { return int64_t{1700000000}; };
    ASSERT_TRUE(write("m1", "work", "the build server runs nightly tests")["ok"].get<bool>());
    write("m2", "work", "deploy scripts live in the tools folder");
    write("m3", "home", "the garden needs water every morning");
    write("m4", "home", "nightly tests run on the build server");
    write("m5", "work", "tools folder scripts deploy the build");
    // A full re-index gives the index every table (links need the edges
    // table) and similarity edges to carry.
    ASSERT_TRUE(reindexFromFiles(box.root(), box.indexPath(), ctx.tokenizer, ctx.embedder));
    ASSERT_TRUE(ensureLoaded(ctx));
  }

  // Another process's change lands on a later tick of the file clock than
  // the service's last look at the index, as it does between requests.
  static void nextClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  // A long-term write made beside the service, as a command would make it,
  // on a later tick of the file clock.
  void writeBeside(const std::string& root, const std::string& id, const std::string& domain,
                   const std::string& text) {
    nextClockTick();
    testing::internal::CaptureStdout();
    ltmWrite(root, box.indexPath(), id, domain, "fact", 0.5f, text, ctx.tokenizer, ctx.embedder,
             kSupersedeThreshold);
    testing::internal::GetCapturedStdout();
  }

  // Compares the live cache with one loaded afresh from the same root.
  void expectSameAsFreshLoad(const std::string& label) {
    SCOPED_TRACE(label);
    ServeContext fresh = makeServeContext(box.root(), box.indexPath(), 1);
    fresh.programDir = ctx.programDir;
    fresh.modelsDir = ctx.modelsDir;
    fresh.hooks = ctx.hooks;
    fresh.hooks.reloadCache = reloadServeCache;
    ASSERT_TRUE(ensureLoaded(fresh));
    ASSERT_TRUE(ensureLoaded(ctx));
    ASSERT_EQ(cachedIds(ctx), cachedIds(fresh));
    EXPECT_EQ(ctx.rowOrder, fresh.rowOrder);
    for (size_t i = 0; i < ctx.rows.size(); ++i) {
      const IndexEntry &a = ctx.rows[i], &b = fresh.rows[i];
      EXPECT_EQ(a.path, b.path);
      EXPECT_EQ(a.domain, b.domain);
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.cluster, b.cluster);
      EXPECT_EQ(a.state, b.state);
      EXPECT_EQ(a.importance, b.importance);
      EXPECT_EQ(a.created, b.created);
      EXPECT_EQ(a.last_read, b.last_read);
      EXPECT_EQ(a.reads, b.reads);
      EXPECT_EQ(a.level, b.level);
      EXPECT_EQ(a.vector, b.vector);
      EXPECT_EQ(findRow(ctx, a.id), static_cast<int32_t>(i));
    }
    EXPECT_EQ(ctx.texts, fresh.texts);
    ASSERT_EQ(ctx.vectors.rows(), fresh.vectors.rows());
    EXPECT_EQ(ctx.vectors.width(), fresh.vectors.width());
    for (int32_t i = 0; i < ctx.vectors.rows(); ++i) EXPECT_EQ(ctx.vectors.row(i), fresh.vectors.row(i));
    std::vector<float> q = ctx.rows.empty() ? std::vector<float>() : ctx.rows.front().vector;
    std::vector<float> x(ctx.vectors.rows()), y(fresh.vectors.rows());
    ctx.vectors.dotAll(q, x.data());
    fresh.vectors.dotAll(q, y.data());
    EXPECT_EQ(x, y);
    ASSERT_EQ(ctx.edges.size(), fresh.edges.size());
    const std::vector<Edge> edges = cachedEdgeList(ctx), freshEdges = cachedEdgeList(fresh);
    for (size_t i = 0; i < edges.size(); ++i) {
      EXPECT_EQ(edges[i].a, freshEdges[i].a);
      EXPECT_EQ(edges[i].b, freshEdges[i].b);
      EXPECT_EQ(edges[i].w, freshEdges[i].w);
      EXPECT_EQ(edges[i].last_co, freshEdges[i].last_co);
      // An end holds the row its id names, and waits only while none does.
      EXPECT_EQ(std::max(ctx.edges.endA[i], -1), findRow(ctx, edges[i].a));
      EXPECT_EQ(std::max(ctx.edges.endB[i], -1), findRow(ctx, edges[i].b));
    }
    // Neighbours through the per-row edge lists equal a scan of the list.
    for (const IndexEntry& r : ctx.rows) {
      const std::vector<Neighbour> x = cachedEdgeNeighbours(ctx, r.id, 10), y = edgeNeighbours(freshEdges, r.id, 10);
      ASSERT_EQ(x.size(), y.size()) << r.id;
      for (size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(x[k].id, y[k].id);
        EXPECT_EQ(x[k].w, y[k].w);
      }
    }
    // The walk's graph, kept up to date by additions or rebuilt, equals one
    // built afresh, as do the per-row edge lists.
    const ActivationGraph &ga = activationGraph(ctx), &gb = activationGraph(fresh);
    // The count of edge ends naming no row, kept with the ends, is right.
    int64_t unresolved = 0;
    for (size_t k = 0; k < fresh.edges.size(); ++k) unresolved += (fresh.edges.endA[k] < 0) + (fresh.edges.endB[k] < 0);
    EXPECT_EQ(ctx.edges.unresolved, unresolved);
    EXPECT_EQ(ga.nodes, gb.nodes);
    EXPECT_EQ(ga.edgeA, gb.edgeA);
    EXPECT_EQ(ga.edgeB, gb.edgeB);
    EXPECT_EQ(ga.weight, gb.weight);
    EXPECT_EQ(ga.shareA, gb.shareA);
    EXPECT_EQ(ga.shareB, gb.shareB);
    EXPECT_EQ(ga.flowsA, gb.flowsA);
    EXPECT_EQ(ga.flowsB, gb.flowsB);
    EXPECT_EQ(ga.finite, gb.finite);
    for (int32_t v = 0; v < ga.nodes; ++v) {
      EXPECT_EQ(incidentItems(ga.adjacent, v), incidentItems(gb.adjacent, v)) << "node " << v;
      EXPECT_EQ(incidentItems(ctx.edgeLists, v), incidentItems(fresh.edgeLists, v)) << "node " << v;
    }
    // The live rows' columns, kept up to date row by row, equal those built
    // afresh.
    const LiveColumns &ca = liveColumns(ctx), &cb = liveColumns(fresh);
    EXPECT_EQ(ca.rows, cb.rows);
    EXPECT_EQ(ca.importance, cb.importance);
    EXPECT_EQ(ca.lastRead, cb.lastRead);
    const LexicalIndex &la = ctx.lexicalIndex, &lb = fresh.lexicalIndex;
    EXPECT_EQ(la.documentCount(), lb.documentCount());
    EXPECT_EQ(la.distinctTerms(), lb.distinctTerms());
    EXPECT_EQ(la.averageLength(), lb.averageLength());
    for (const char* query : {"build server nightly", "tools deploy scripts", "garden water", "corrected text"}) {
      std::vector<LexicalHit> ha = la.search(query, 1.5, 0.75), hb = lb.search(query, 1.5, 0.75);
      ASSERT_EQ(ha.size(), hb.size()) << query;
      for (size_t i = 0; i < ha.size(); ++i) {
        EXPECT_EQ(ha[i].index, hb[i].index);
        EXPECT_EQ(ha[i].score, hb[i].score);
      }
    }
    for (int32_t d = 0; d < la.documentCount(); ++d) EXPECT_EQ(la.documentLength(d), lb.documentLength(d));
    // The query a host sends sees the same answer.
    json request = {{"op", "query"}, {"text", "build server tests"}, {"k", 5}};
    std::string ra, rb;
    bool stop = false;
    ServeLoop other;
    testing::internal::CaptureStdout();
    answerLine(ctx, loop, request.dump(), ra, stop);
    answerLine(fresh, other, request.dump(), rb, stop);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ra, rb);
  }

  // Two memories the cache holds, in the order an edge names them, with no
  // edge between them when first asked; the same pair afterwards.
  std::pair<std::string, std::string> pairOfRows() {
    if (!pair_.first.empty()) return pair_;
    const std::vector<Edge> edges = cachedEdgeList(ctx);
    for (size_t i = 0; i < ctx.rows.size() && pair_.first.empty(); ++i) {
      for (size_t j = i + 1; j < ctx.rows.size() && pair_.first.empty(); ++j) {
        std::string a = ctx.rows[i].id, b = ctx.rows[j].id;
        if (b < a) std::swap(a, b);
        const bool linked = std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.a == a && e.b == b; });
        if (!linked) pair_ = {a, b};
      }
    }
    return pair_;
  }
  std::pair<std::string, std::string> pair_;

  std::string firstVersionOf(const std::string& id) {
    json v = call({{"op", "versions"}, {"id", id}})["versions"];
    return v.empty() ? std::string() : v[0]["ts"].get<std::string>();
  }
};

struct Change {
  const char* name;
  std::function<void()> apply;
  bool inPlace;  // the service applies it without a refill
};

TEST_F(CacheUpdateTest, EveryChangeLeavesTheCacheAsAFreshLoadWould) {
  test::TempDir linkDir;
  const std::vector<Change> changes = {
      {"write of a new memory", [this] { write("m6", "work", "a brand new note on printers"); },
       true},
      {"write superseding an old one",
       [this] { write("m7", "home", "the garden needs water every morning"); }, true},
      {"write of an id already there", [this] { write("m2", "work", "something else"); }, true},
      {"pin", [this] { call({{"op", "pin"}, {"id", "m1"}, {"importance", 0.95}}); }, true},
      {"correct",
       [this] { call({{"op", "correct"}, {"id", "m2"}, {"text", "corrected text on deploys"}}); },
       true},
      {"restore",
       [this] {
         call({{"op", "restore"}, {"id", "m2"}, {"ts", firstVersionOf("m2")}});
       },
       true},
      {"touch", [this] { call({{"op", "touch"}, {"id", "m3"}}); }, true},
      {"delete", [this] { call({{"op", "delete"}, {"id", "m1"}}); }, true},
      {"relink", [this] { call({{"op", "relink"}}); }, true},
      {"write by another process", [this] { writeBeside(box.root(), "x1", "work", "written beside the service"); },
       true},
      {"supersession by another process",
       [this] { writeBeside(box.root(), "x2", "work", "written beside the service"); }, true},
      {"removal of a memory without edges by another process",
       [this] {
         nextClockTick();
         ASSERT_EQ(edgesOf("x1"), 0u);
         deleteEntry(box.indexPath(), "x1");
       },
       true},
      {"write by another process naming the root another way",
       [this, &linkDir] {
         // Through a link to the root: the row names its file by a path the
         // service does not take as lying in its root.
         const std::string linked = linkDir / "root";
         std::filesystem::create_directory_symlink(box.root(), linked);
         writeBeside(linked, "x5", "home", "the bicycle tyre lost its air overnight");
       },
       false},
      {"edge change by another process",
       [this] {
         nextClockTick();
         strengthenEdge(box.indexPath(), "m2", "m3", 1700000000, kHebbRate);
       },
       true},
      {"edge strengthened again by another process",
       [this] {
         nextClockTick();
         strengthenEdge(box.indexPath(), "m2", "m3", 1700000100, kHebbRate);
       },
       true},
      {"edge raised by an upsert of another process",
       [this] {
         nextClockTick();
         ASSERT_TRUE(upsertEdgeMax(box.indexPath(), "m3", "m2", 0.99, 1700000200));
       },
       true},
      // Plain SQL as any writer might run it: a replaced row moves after
      // every other, as the index then orders it.
      {"edges added and one replaced by plain SQL",
       [this] {
         nextClockTick();
         test::execRaw(box.indexPath(),
                       "INSERT INTO edges VALUES ('" + pairOfRows().first + "', '" + pairOfRows().second +
                           "', 0.3, 9), ('" + pairOfRows().second + "', 'gone', 0.2, 9);"
                       "INSERT OR REPLACE INTO edges SELECT a, b, 0.25, 7 FROM edges WHERE rowid = "
                       "(SELECT min(rowid) FROM edges);");
       },
       true},
      {"edge removed and added again by plain SQL",
       [this] {
         nextClockTick();
         const std::string where = " WHERE a = '" + pairOfRows().first + "' AND b = '" + pairOfRows().second + "';";
         test::execRaw(box.indexPath(), "DELETE FROM edges" + where + "INSERT INTO edges VALUES ('" +
                                            pairOfRows().first + "', '" + pairOfRows().second +
                                            "', 0.35, 10); UPDATE edges SET w = 0.4" + where);
       },
       true},
      {"edge added beside the service while it makes a memory's links again",
       [this] {
         nextClockTick();
         const std::string id = ctx.rows.at(0).id;
         test::execRaw(box.indexPath(), "INSERT INTO edges VALUES ('" + id + "', 'zz', 0.5, 12);");
         // Landed after the request's load: the linking itself notices it,
         // and the links it replaces include it.
         autoLink(ctx, id);
       },
       true},
      {"edges decayed by another process",
       [this] {
         nextClockTick();
         ASSERT_GT(decayEdges(box.indexPath(), int64_t{1} << 40, 0, 0.5), 0u);
       },
       true},
      {"removal with edges by another process",
       [this] {
         std::string id;
         for (const IndexEntry& r : ctx.rows) {
           if (id.empty() && edgesOf(r.id) > 0) id = r.id;
         }
         ASSERT_FALSE(id.empty());
         nextClockTick();
         deleteEntry(box.indexPath(), id);
       },
       true},
      {"edge moved to another pair by plain SQL",
       [this] {
         nextClockTick();
         test::execRaw(box.indexPath(),
                       "INSERT INTO edges VALUES ('" + pairOfRows().first + "', 'here', 0.2, 11);"
                       "UPDATE edges SET b = 'elsewhere' WHERE b = 'here';");
       },
       false},
      {"edge with an empty end by plain SQL",
       [this] {
         nextClockTick();
         test::execRaw(box.indexPath(), "INSERT INTO edges VALUES ('" + pairOfRows().first + "', '', 0.2, 9);");
       },
       false},
      {"edge with a missing end by plain SQL",
       [this] {
         nextClockTick();
         test::execRaw(box.indexPath(), "INSERT INTO edges VALUES ('" + pairOfRows().first + "', NULL, 0.2, 9);");
       },
       false},
      {"write by another process past what the log keeps",
       [this] {
         writeBeside(box.root(), "x3", "home", "a second note from beside the service");
         // The log no longer holds the first of the write's changes.
         test::execRaw(box.indexPath(), "DELETE FROM changes WHERE seq < (SELECT max(seq) FROM changes);");
       },
       false},
      {"re-index by another process",
       [this] {
         nextClockTick();
         ASSERT_TRUE(reindexFromFiles(box.root(), box.indexPath(), ctx.tokenizer, ctx.embedder));
       },
       false},
      {"write by another process after a re-index",
       [this] { writeBeside(box.root(), "x4", "work", "one more note from beside the service"); }, true},
      {"write after the other process", [this] { write("m8", "home", "late evening walk"); },
       true},
  };
  expectSameAsFreshLoad("start");
  for (const Change& c : changes) {
    const int before = gRefills;
    c.apply();
    expectSameAsFreshLoad(c.name);
    if (c.inPlace) {
      EXPECT_EQ(gRefills, before) << c.name;
    } else {
      EXPECT_GT(gRefills, before) << c.name;
    }
  }
}

}  // namespace
}  // namespace mnemora
