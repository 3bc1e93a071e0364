#include <gtest/gtest.h>

#include <random>

#include "reference.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

std::string describe(const std::vector<Edge>& edges) {
  std::string s;
  for (const Edge& e : edges) s += e.a + "-" + e.b + " ";
  return s;
}

// A unit vector in 2-d whose dot product with (1, 0) is exactly s.
std::vector<float> at(float s) { return {s, std::sqrt(1 - s * s)}; }

TEST(SimilarityEdges, ThresholdIsInclusive) {
  const std::vector<std::vector<float>> v = {{1.0f, 0.0f}, at(0.45f), at(0.449999f)};
  const auto ab = similarityEdges({"a", "b"}, {v[0], v[1]}, 0.45f, 6);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].a, "a");
  EXPECT_EQ(ab[0].b, "b");
  EXPECT_EQ(ab[0].w, 0.45f);
  EXPECT_EQ(ab[0].last_co, 0);
  EXPECT_TRUE(similarityEdges({"a", "c"}, {v[0], v[2]}, 0.45f, 6).empty());
}

TEST(SimilarityEdges, NeighbourLimitAndTheEarlierMemorysList) {
  // Memory 0 has eight neighbours at or above the threshold; only its six
  // most similar become edges from its list.
  std::vector<std::string> ids;
  std::vector<std::vector<float>> v = {{1.0f, 0.0f, 0.0f}};
  ids.push_back("m0");
  for (int k = 1; k <= 8; ++k) {
    const float s = 0.5f + 0.05f * k;  // m8 closest
    v.push_back({s, 0.0f, std::sqrt(1 - s * s)});
    ids.push_back("m" + std::to_string(k));
  }
  // (The neighbours are also close to each other; only the hub's edges matter here.)
  auto edges = similarityEdges(ids, v, 0.45f, 6);
  std::vector<Edge> fromHub;
  for (const Edge& e : edges) {
    if (e.a == "m0") fromHub.push_back(e);
  }
  EXPECT_EQ(describe(fromHub), "m0-m3 m0-m4 m0-m5 m0-m6 m0-m7 m0-m8 ");
  EXPECT_EQ(describe(edges), describe(ref::similarityEdges(ids, v, 0.45f, 6)));
}

TEST(SimilarityEdges, LinkNeedsTheLaterAmongTheEarliersNeighbours) {
  // X (first) has its limit of 1 taken by Y, which is closer to it than Z;
  // Z's own closest is X. X-Y is linked; X-Z is not, although X is among Z's.
  const std::vector<std::string> ids = {"X", "Y", "Z"};
  const std::vector<std::vector<float>> v = {{1.0f, 0.0f, 0.0f}, {0.9f, 0.43589f, 0.0f}, {0.8f, -0.3f, 0.52f}};
  const auto edges = similarityEdges(ids, v, 0.45f, 1);
  EXPECT_EQ(describe(edges), "X-Y ");
  EXPECT_EQ(describe(edges), describe(ref::similarityEdges(ids, v, 0.45f, 1)));
  // With the order reversed the later memory is X: Z's list decides.
  const auto reversed = similarityEdges({"Z", "Y", "X"}, {v[2], v[1], v[0]}, 0.45f, 1);
  EXPECT_EQ(describe(reversed), describe(ref::similarityEdges({"Z", "Y", "X"}, {v[2], v[1], v[0]}, 0.45f, 1)));
}

TEST(SimilarityEdges, SortedByIdsNotByPosition) {
  const std::vector<std::string> ids = {"zeta", "alpha", "mid"};
  const std::vector<std::vector<float>> v = {{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
  EXPECT_EQ(describe(similarityEdges(ids, v, 0.45f, 6)), "alpha-mid zeta-alpha zeta-mid ");
  EXPECT_TRUE(similarityEdges(ids, v, 0.45f, 0).empty());
  EXPECT_TRUE(similarityEdges({}, std::vector<std::vector<float>>{}, 0.45f, 6).empty());
}

// Random stores with clusters of equal vectors (ties), zero vectors, empty
// vectors and vectors of another length, across several limits and
// thresholds, against the plain all-pairs pass.
TEST(SimilarityEdges, SameAsPlainAllPairs) {
  std::mt19937 rng(29);
  for (int round = 0; round < 24; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 90)(rng);
    const size_t width = round % 2 ? 40 : 9;
    std::vector<std::vector<float>> centres;
    for (int k = 0; k < 4; ++k) centres.push_back(ref::randomUnit(rng, width));
    std::vector<std::string> ids;
    std::vector<std::vector<float>> v;
    for (int i = 0; i < n; ++i) {
      ids.push_back("id" + std::to_string(std::uniform_int_distribution<int>(0, round % 4 ? 1000 : 20)(rng)));
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      if (kind == 0) {
        v.push_back({});
      } else if (kind == 1) {
        v.push_back(std::vector<float>(width, 0.0f));
      } else if (kind == 2) {
        v.push_back(ref::randomUnit(rng, width + 2));
      } else if (kind < 6) {
        v.push_back(centres[kind - 3]);
      } else {
        std::vector<float> x = centres[kind % 4];
        std::vector<float> noise = ref::randomUnit(rng, width);
        for (size_t d = 0; d < width; ++d) x[d] += 0.4f * noise[d];
        v.push_back(x);
      }
    }
    for (float threshold : {0.45f, 0.9f, 0.0f, -0.2f}) {
      for (int limit : {1, 6, 1000}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " threshold " << threshold << " limit " << limit);
        const auto expect = ref::similarityEdges(ids, v, threshold, limit);
        const auto got = similarityEdges(ids, v, threshold, limit);
        ASSERT_EQ(got.size(), expect.size());
        for (size_t e = 0; e < got.size(); ++e) {
          ASSERT_EQ(got[e].a, expect[e].a);
          ASSERT_EQ(got[e].b, expect[e].b);
          ASSERT_EQ(got[e].w, expect[e].w);
        }
      }
    }
  }
}

TEST(AliasTerms, Table) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Use x+/Qt_5 e-mail", {"/qt_5", "e-mail", "use"}},
      {"", {}},
      {"ab cd", {}},
      {"Foo foo FOO", {"foo"}},
      {"path\\to\\file.txt", {"path\\to\\file", "txt"}},
      {"中文abc中文", {"abc"}},
      {"zeta alpha beta", {"alpha", "beta", "zeta"}},
      {"abc", {"abc"}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(aliasTerms(text), terms) << text;
}

}  // namespace
}  // namespace mnemora
