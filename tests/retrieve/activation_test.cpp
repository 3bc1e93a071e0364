#include <gtest/gtest.h>

#include <random>

#include "reference.h"
#include "retrieve/retrieve.h"
#include "store/store.h"

namespace mnemora {
namespace {

Edge edge(const std::string& a, const std::string& b, float w) { return Edge{a, b, w, 0}; }

std::string formatHits(const std::vector<std::string>& ids, const std::vector<ActivationHit>& hits) {
  std::string s;
  for (const ActivationHit& h : hits) s += " " + ids[h.index] + ":" + formatG(h.activation);
  return s;
}

struct WalkCase {
  const char* name;
  std::vector<std::string> ids;
  std::vector<Edge> edges;
  std::vector<ActivationSeed> seeds;
  int topN;
  std::string expect;
};

TEST(SpreadActivation, WorkedValuesAndRules) {
  const WalkCase cases[] = {
      {"single edge", {"A", "B"}, {edge("A", "B", 0.5f)}, {{0, 1.0f}}, 5, " B:0.369004"},
      {"chain", {"A", "B", "C"}, {edge("A", "B", 1), edge("B", "C", 1)}, {{0, 1.0f}}, 5, " B:0.369004 C:0.240498"},
      {"split", {"A", "B", "C"}, {edge("A", "B", 0.8f), edge("A", "C", 0.2f)}, {{0, 1.0f}}, 5,
       " B:0.295203 C:0.0738007"},
      {"scaled seeds change nothing", {"A", "B"}, {edge("A", "B", 0.5f)}, {{0, 7.0f}}, 5, " B:0.369004"},
      {"no edges", {"A", "B"}, {}, {{0, 1.0f}}, 5, ""},
      {"isolated memory never returned", {"A", "B", "Z"}, {edge("A", "B", 0.5f)}, {{0, 1.0f}}, 5, " B:0.369004"},
      {"unknown endpoint ignored", {"A", "B"}, {edge("A", "B", 0.5f), edge("A", "ghost", 9)}, {{0, 1.0f}}, 5,
       " B:0.369004"},
      {"seed out of range contributes nothing", {"A", "B"}, {edge("A", "B", 0.5f)}, {{0, 1.0f}, {9, 5.0f}, {-1, 1.0f}},
       5, " B:0.369004"},
      {"zero-weight seed is still excluded", {"A", "B", "C"}, {edge("A", "B", 1), edge("B", "C", 1)},
       {{0, 1.0f}, {1, 0.0f}}, 5, " C:0.240498"},
      {"topN keeps the strongest", {"A", "B", "C"}, {edge("A", "B", 0.8f), edge("A", "C", 0.2f)}, {{0, 1.0f}}, 1,
       " B:0.295203"},
      {"empty memory list", {}, {edge("A", "B", 1)}, {{0, 1.0f}}, 5, ""},
  };
  for (const WalkCase& c : cases) {
    const auto hits = spreadActivation(c.ids, c.edges, c.seeds, 0.85f, 10, c.topN);
    EXPECT_EQ(formatHits(c.ids, hits), c.expect) << c.name;
    EXPECT_EQ(formatHits(c.ids, ref::spread(c.ids, c.edges, c.seeds, 0.85f, 10, c.topN)), c.expect) << c.name;
  }
}

TEST(SpreadActivation, EdgeStoredBothWaysCountsTwice) {
  // A-B stored twice (both directions) against a single A-C: B gets twice C's
  // share of A's flow.
  const std::vector<std::string> ids = {"A", "B", "C"};
  const auto hits = spreadActivation(ids, {edge("A", "B", 0.5f), edge("B", "A", 0.5f), edge("A", "C", 0.5f)},
                                     {{0, 1.0f}}, 0.85f, 1, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(ids[hits[0].index], "B");
  EXPECT_FLOAT_EQ(hits[0].activation, 2 * hits[1].activation);
}

TEST(SpreadActivation, SeedsSummingToZeroStayUnnormalised) {
  const std::vector<std::string> ids = {"A", "B", "C"};
  const std::vector<Edge> edges = {edge("A", "C", 1), edge("B", "C", 1)};
  const std::vector<ActivationSeed> seeds = {{0, 1.0f}, {1, -1.0f}};
  // C receives +x from A and -x from B: exactly 0, not returned.
  EXPECT_TRUE(spreadActivation(ids, edges, seeds, 0.85f, 10, 5).empty());
  EXPECT_TRUE(ref::spread(ids, edges, seeds, 0.85f, 10, 5).empty());
}

TEST(DenseSeeds, RelativeToBestAndSkippedWithoutPositiveBest) {
  const std::vector<DenseHit> ranking = {{4, 2.0}, {1, 1.0}, {0, 0.5}};
  const auto seeds = denseSeeds(ranking, 2);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].index, 4);
  EXPECT_EQ(seeds[0].weight, 1.0f);
  EXPECT_EQ(seeds[1].index, 1);
  EXPECT_EQ(seeds[1].weight, 0.5f);
  EXPECT_EQ(denseSeeds(ranking, 10).size(), 3u);
  EXPECT_TRUE(denseSeeds({}, 5).empty());
  EXPECT_TRUE(denseSeeds({{0, 0.0}, {1, -1.0}}, 5).empty());
  EXPECT_TRUE(denseSeeds({{0, -0.5}}, 5).empty());
}

// Random graphs (clustered and dense, duplicate ids, parallel edges, self
// loops, unknown endpoints, zero and negative weights): the resolved graph
// with its sparse steps must give the plain walk's values bit for bit.
TEST(SpreadActivation, SameAsPlainWalkOnRandomGraphs) {
  std::mt19937 rng(23);
  for (int round = 0; round < 60; ++round) {
    const int n = std::uniform_int_distribution<int>(1, 200)(rng);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(round % 5 == 0 ? i % (n / 2 + 1) : i));
    const int m = std::uniform_int_distribution<int>(0, round % 2 ? 3 * n : n / 2)(rng);
    std::vector<Edge> edges;
    for (int e = 0; e < m; ++e) {
      const int a = std::uniform_int_distribution<int>(0, n - 1)(rng);
      int b = round % 3 == 0 ? std::uniform_int_distribution<int>(0, n - 1)(rng)
                             : std::clamp(a + std::uniform_int_distribution<int>(-3, 3)(rng), 0, n - 1);
      float w = std::uniform_int_distribution<int>(0, 10)(rng) / 10.0f;
      if (round % 7 == 0 && e % 5 == 0) w = -w;
      edges.push_back(edge(e % 17 == 0 ? "ghost" : ids[a], ids[b], w));
    }
    std::vector<ActivationSeed> seeds;
    const int s = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int k = 0; k < s; ++k) {
      seeds.push_back({std::uniform_int_distribution<int>(-1, n)(rng), std::uniform_int_distribution<int>(0, 4)(rng) / 4.0f});
    }
    const int iterations = std::uniform_int_distribution<int>(0, 12)(rng);
    const auto expect = ref::spread(ids, edges, seeds, 0.85f, iterations, 7);
    const auto got = spreadActivation(ids, edges, seeds, 0.85f, iterations, 7);
    ASSERT_EQ(got.size(), expect.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].index, expect[i].index) << "round " << round << " #" << i;
      ASSERT_EQ(got[i].activation, expect[i].activation);
    }
  }
}

}  // namespace
}  // namespace mnemora

namespace mnemora {
namespace {

void expectSameGraph(const ActivationGraph& x, const ActivationGraph& y) {
  EXPECT_EQ(x.nodes, y.nodes);
  EXPECT_EQ(x.edgeA, y.edgeA);
  EXPECT_EQ(x.edgeB, y.edgeB);
  EXPECT_EQ(x.weight, y.weight);
  EXPECT_EQ(x.shareA, y.shareA);  // bit for bit: degrees summed in the same order
  EXPECT_EQ(x.shareB, y.shareB);
  EXPECT_EQ(x.flowsA, y.flowsA);
  EXPECT_EQ(x.flowsB, y.flowsB);
  for (int32_t v = 0; v < std::max(x.nodes, y.nodes); ++v) {
    EXPECT_EQ(incidentItems(x.adjacent, v), incidentItems(y.adjacent, v)) << "node " << v;
  }
  EXPECT_EQ(x.finite, y.finite);
  EXPECT_EQ(x.edgesSeen, y.edgesSeen);
}

// Items added in steps of a few up to thousands, so that some stay recent
// and some steps pack everything: every node's list equals the edges that
// touch it, ascending, as a plain scan finds them; so do the lists of one
// cleared and filled from the first edge at every step (packed in the room
// of the step before once they are many).
TEST(Incidence, ListsEqualAScanAfterEveryStep) {
  std::mt19937 rng(11);
  Incidence inc, reused;
  std::vector<int32_t> endA, endB;
  int32_t nodes = 50;
  for (int step = 0; step < 60; ++step) {
    const size_t from = endA.size();
    const int added = step % 10 == 9 ? 1500 : static_cast<int>(rng() % 40);
    nodes += static_cast<int32_t>(rng() % 4);
    for (int k = 0; k < added; ++k) {
      const int32_t a = static_cast<int32_t>(rng() % (nodes + 1)) - 1;  // -1: no node
      endA.push_back(a);
      endB.push_back(rng() % 6 == 0 ? a : static_cast<int32_t>(rng() % nodes));
    }
    extendIncidence(inc, endA, endB, from);
    clearIncidence(reused);
    extendIncidence(reused, endA, endB, 0);
    SCOPED_TRACE(testing::Message() << "step " << step << " recent " << inc.recent.size());
    for (int32_t v = -1; v <= nodes; ++v) {
      std::vector<int32_t> expect;
      for (size_t k = 0; k < endA.size(); ++k) {
        if (endA[k] == v || endB[k] == v) expect.push_back(static_cast<int32_t>(k));
      }
      if (v < 0) expect.clear();  // -1 names no node
      ASSERT_EQ(incidentItems(inc, v), expect) << "node " << v;
      ASSERT_EQ(incidentItems(reused, v), expect) << "cleared, node " << v;
    }
  }
}

// Edges appended in several steps, nodes added between them (loops, ends
// naming no node, zero and huge weights among them): each step equals the
// graph built afresh from the whole list, and so does a graph that held the
// last step's (or the last round's, larger or smaller) and was cleared.
TEST(ExtendActivationGraph, EachStepEqualsAFreshBuild) {
  std::mt19937 rng(5);
  ActivationGraph reused;
  for (int round = 0; round < 40; ++round) {
    int32_t nodes = 1 + static_cast<int32_t>(rng() % 30);
    std::vector<float> weights;
    std::vector<int32_t> endA, endB;
    ActivationGraph g = buildActivationGraph(nodes, endA, endB, weights);
    for (int step = 0; step < 5; ++step) {
      nodes += static_cast<int32_t>(rng() % 3);
      const int added = static_cast<int>(rng() % 12);
      for (int k = 0; k < added; ++k) {
        const int32_t a = static_cast<int32_t>(rng() % (nodes + 2)) - 1;  // -1: no such node
        const int32_t b = rng() % 5 == 0 ? a : static_cast<int32_t>(rng() % nodes);
        const float w = rng() % 7 == 0 ? 0.0f : (rng() % 50 == 0 ? 3e38f : 0.1f * static_cast<float>(rng() % 10 + 1));
        weights.push_back(w);
        endA.push_back(a < nodes ? a : -1);
        endB.push_back(b);
      }
      extendActivationGraph(g, nodes, endA, endB, weights);
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      expectSameGraph(g, buildActivationGraph(nodes, endA, endB, weights));
      clearActivationGraph(reused);
      extendActivationGraph(reused, nodes, endA, endB, weights);
      expectSameGraph(reused, g);
      // The shares straight from their definition: w over the sum of the
      // weights at that end, summed in list order.
      std::vector<double> degree(nodes, 0.0);
      std::vector<double> shareA, shareB;
      for (size_t k = 0; k < weights.size(); ++k) {
        if (endA[k] < 0 || endB[k] < 0) continue;
        degree[endA[k]] += weights[k];
        degree[endB[k]] += weights[k];
      }
      for (size_t k = 0; k < weights.size(); ++k) {
        if (endA[k] < 0 || endB[k] < 0) continue;
        const double da = degree[endA[k]], db = degree[endB[k]];
        shareA.push_back(da > 1e-9 ? weights[k] / da : 0.0);
        shareB.push_back(db > 1e-9 ? weights[k] / db : 0.0);
      }
      EXPECT_EQ(g.shareA, shareA);
      EXPECT_EQ(g.shareB, shareB);
    }
  }
}

}  // namespace
}  // namespace mnemora
