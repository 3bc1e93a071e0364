#include <gtest/gtest.h>

#include <random>

#include "serve/serve.h"

namespace mnemora {
namespace {

IndexEntry rowWithId(const std::string& id) {
  IndexEntry r;
  r.id = id;
  return r;
}

// The cached edges replaced by `edges`, as a refill adds them.
void setCachedEdges(ServeContext& ctx, const std::vector<Edge>& edges) {
  ctx.edges = CachedEdges();
  reserveCachedEdges(ctx, edges.size());
  for (const Edge& e : edges) addCachedEdge(ctx, e);
}

// The edges as strings, and each end as a fresh resolution would give it.
void expectSameAsFreshEdges(const ServeContext& ctx, const std::vector<Edge>& expected) {
  ServeContext fresh;
  fresh.rows = ctx.rows;
  buildRowIds(fresh.rowIndex, fresh.rows);
  setCachedEdges(fresh, expected);
  const std::vector<Edge> got = cachedEdgeList(ctx);
  ASSERT_EQ(got.size(), expected.size());
  int64_t unresolved = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].a, expected[k].a) << k;
    EXPECT_EQ(got[k].b, expected[k].b) << k;
    EXPECT_EQ(got[k].w, expected[k].w) << k;
    EXPECT_EQ(got[k].last_co, expected[k].last_co) << k;
    EXPECT_EQ(std::max(ctx.edges.endA[k], -1), std::max(fresh.edges.endA[k], -1)) << k;
    EXPECT_EQ(std::max(ctx.edges.endB[k], -1), std::max(fresh.edges.endB[k], -1)) << k;
    unresolved += (fresh.edges.endA[k] < 0) + (fresh.edges.endB[k] < 0);
  }
  EXPECT_EQ(ctx.edges.unresolved, unresolved);
}

// Rows leave and arrive anywhere (some named by edges, some that edges wait
// for), edges come and go: after every step the ends equal a fresh
// resolution of the same edges against the same rows.
TEST(CachedEdges, EndsFollowTheRows) {
  std::mt19937 rng(9);
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back("mem-" + std::to_string(i));
  ServeContext ctx;
  for (int i = 0; i < 20; ++i) ctx.rows.push_back(rowWithId(pool[i]));
  buildRowIds(ctx.rowIndex, ctx.rows);
  std::vector<Edge> edges;
  for (int k = 0; k < 60; ++k) {
    const std::string& a = pool[rng() % pool.size()];
    const std::string& b = rng() % 6 == 0 ? a : pool[rng() % pool.size()];
    edges.push_back({a, b, 0.1f * static_cast<float>(k % 9), k});
  }
  setCachedEdges(ctx, edges);
  expectSameAsFreshEdges(ctx, edges);
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0 && !ctx.rows.empty()) {
      const int32_t at = static_cast<int32_t>(rng() % ctx.rows.size());
      edgesLoseRow(ctx, at);
      ctx.rows.erase(ctx.rows.begin() + at);
    } else if (kind == 1) {
      // A memory not among the rows arrives anywhere.
      std::vector<std::string> missing;
      for (const std::string& id : pool) {
        bool there = false;
        for (const IndexEntry& r : ctx.rows) there = there || r.id == id;
        if (!there) missing.push_back(id);
      }
      if (missing.empty()) continue;
      const int32_t at = static_cast<int32_t>(rng() % (ctx.rows.size() + 1));
      ctx.rows.insert(ctx.rows.begin() + at, rowWithId(missing[rng() % missing.size()]));
      edgesGainRow(ctx, at);
    } else if (kind == 2) {
      const Edge e{pool[rng() % pool.size()], pool[rng() % pool.size()], 0.5f, step};
      addCachedEdge(ctx, e);
      edges.push_back(e);
    } else {
      const std::string& id = pool[rng() % pool.size()];
      dropCachedEdgesOf(ctx, id);
      std::erase_if(edges, [&](const Edge& e) { return e.a == id || e.b == id; });
    }
    // As the cache update does after rows moved: the per-row edge lists
    // behind the drops are built again.
    if (kind < 2) ctx.graphFresh = false;
    buildRowIds(ctx.rowIndex, ctx.rows);
    expectSameAsFreshEdges(ctx, edges);
  }
}

// Ends that wait for the same id again and again leave no growing list of
// ids behind, while ends that wait for ids that never come keep theirs.
TEST(CachedEdges, WaitingIdsDoNotPileUp) {
  ServeContext ctx;
  ctx.rows = {rowWithId("a"), rowWithId("b")};
  buildRowIds(ctx.rowIndex, ctx.rows);
  const std::vector<Edge> edges = {{"a", "b", 0.5f, 1}, {"ghost", "a", 0.25f, 2}, {"b", "phantom", 0.75f, 3}};
  setCachedEdges(ctx, edges);
  for (int i = 0; i < 5000; ++i) {
    edgesLoseRow(ctx, 1);
    ctx.rows.pop_back();
    ctx.rows.push_back(rowWithId("b"));
    edgesGainRow(ctx, 1);
  }
  EXPECT_EQ(ctx.edges.unresolved, 2);
  EXPECT_LE(ctx.edges.orphanIds.size(), 1030u);
  EXPECT_EQ(ctx.edges.endB[0], 1);
  expectSameAsFreshEdges(ctx, edges);
}

}  // namespace
}  // namespace mnemora
