#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The plain greedy search, pair by pair and member by member.
std::vector<int32_t> referenceAgglomerate(const SquareMatrix& m, double threshold) {
  std::vector<std::vector<size_t>> clusters;
  for (size_t i = 0; i < m.n; ++i) clusters.push_back({i});
  while (clusters.size() >= 2) {
    double best = -1.0;
    size_t bj = 0, bk = 0;
    bool kept = false;
    for (size_t j = 0; j < clusters.size(); ++j) {
      for (size_t k = j + 1; k < clusters.size(); ++k) {
        double link = 0.0;
        bool first = true;
        for (size_t a : clusters[j])
          for (size_t b : clusters[k])
            if (first || m.at(a, b) < link) {
              link = m.at(a, b);
              first = false;
            }
        if (link > best) {
          best = link;
          bj = j;
          bk = k;
          kept = true;
        }
      }
    }
    if (!kept || best < threshold) break;
    clusters[bj].insert(clusters[bj].end(), clusters[bk].begin(), clusters[bk].end());
    clusters.erase(clusters.begin() + static_cast<long>(bk));
  }
  std::vector<int32_t> labels(m.n);
  for (size_t c = 0; c < clusters.size(); ++c)
    for (size_t i : clusters[c]) labels[i] = static_cast<int32_t>(c);
  return labels;
}

SquareMatrix symmetric(size_t n, const std::function<double(size_t, size_t)>& value) {
  SquareMatrix m(n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) m.at(i, j) = m.at(j, i) = value(i, j);
  return m;
}

TEST(Agglomerate, SameMergesAsPlainSearchOnRandomInputsWithTies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const size_t n = rng() % 30;
    // Few distinct levels make equal links common; some rounds use the full
    // range including values at or below -1, which are never merged.
    const int levels = round % 3 == 0 ? 0 : 2 + static_cast<int>(rng() % 5);
    SquareMatrix m = symmetric(n, [&](size_t, size_t) {
      if (levels == 0) return std::uniform_real_distribution<double>(-1.2, 1.0)(rng);
      return -1.0 + 2.0 * static_cast<double>(rng() % levels) / (levels - 1);
    });
    for (double threshold : {-2.0, -1.0, 0.0, 0.35, 0.6, 1.0}) {
      ASSERT_EQ(agglomerate(m, threshold), referenceAgglomerate(m, threshold))
          << "round " << round << " n " << n << " threshold " << threshold;
    }
  }
}

TEST(Agglomerate, CompleteLinkAndFirstPairOnTies) {
  // A-B 0.9, B-C 0.65, A-C 0.5: {A,B} links to C at 0.5.
  SquareMatrix abc = symmetric(3, [](size_t i, size_t j) {
    return (i == 0 && j == 1) ? 0.9 : (i == 1 && j == 2) ? 0.65 : 0.5;
  });
  EXPECT_EQ(agglomerate(abc, 0.6), (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(agglomerate(abc, 0.35), (std::vector<int32_t>{0, 0, 0}));
  // Pairs (0,3) and (1,2) both at 0.8: (0,3) comes first, then (1,2).
  SquareMatrix ties = symmetric(4, [](size_t i, size_t j) { return (i + j == 3) ? 0.8 : 0.1; });
  EXPECT_EQ(agglomerate(ties, 0.5), (std::vector<int32_t>{0, 1, 1, 0}));
  EXPECT_EQ(agglomerate(SquareMatrix(0), 0.5), std::vector<int32_t>{});
  EXPECT_EQ(agglomerate(SquareMatrix(1), 0.5), std::vector<int32_t>{0});
}

TEST(ClusterNames, SmallestIdInByteOrderAndEmptyForSingles) {
  std::vector<std::string> ids = {"m9", "m12", "Z", "x", "m2"};
  EXPECT_EQ(clusterNames({0, 0, 1, 2, 0}, ids, "c-s"),
            (std::vector<std::string>{"c-s_m12", "c-s_m12", "", "", "c-s_m12"}));
  EXPECT_EQ(clusterNames({1, 0, 0, 1, 2}, ids, "c-p"),
            (std::vector<std::string>{"c-p_m9", "c-p_Z", "c-p_Z", "c-p_m9", ""}));
}

// Unit vectors in the plane at the given angles (degrees).
std::vector<float> at(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
}

TEST(ClusterDomain, PathsAtTwoThresholds) {
  // b-a cos 0.7 (45.57 deg); c nearly orthogonal to both.
  const double apart = std::acos(0.7) * 180.0 / M_PI;
  auto out = clusterDomain({"b", "a", "c"}, {at(0), at(apart), {0.0f, 0.2f, 0.98f}}, 0.6, 0.35);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(clusterPathOf(out[0], "work"), "c-p_a/c-s_a");
  EXPECT_EQ(clusterPathOf(out[1], "work"), "c-p_a/c-s_a");
  EXPECT_EQ(clusterPathOf(out[2], "work"), "work");
  // Equal thresholds give the same clusters at both levels; an empty
  // vector stays alone.
  out = clusterDomain({"x", "y", "z"}, {at(0), at(10), {}}, 0.6, 0.6);
  EXPECT_EQ(clusterPathOf(out[0], "d"), "c-p_x/c-s_x");
  EXPECT_EQ(clusterPathOf(out[2], "d"), "d");
  EXPECT_EQ(clusterPathOf({"i", "", "c-s_i"}, "d"), "c-s_i");
}

// Entry files written by hand plus an index holding chosen vectors.
class ClusterPassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(models.ok); }
  std::string root() const { return dir.path(); }
  std::string db() const { return indexPath(root()); }
  void add(const std::string& id, const std::string& domain, const std::string& cluster, const std::string& body,
           std::vector<float> vec = {}) {
    MemoryEntry e;
    e.id = id;
    e.domain = domain;
    e.cluster = cluster;
    e.created = e.last_read = 1000;
    e.body = body;
    ASSERT_TRUE(writeEntryFile(root(), e, body));
    e.path = entryPath(root(), e);
    entries.push_back(e);
    vectors.push_back(std::move(vec));
  }
  void storeVectors() { ASSERT_TRUE(rebuildIndex(db(), entries, vectors)); }
  int pass(double sub = 0.6, double parent = 0.35) {
    testing::internal::CaptureStdout();
    int moved = clusterPass(root(), db(), *models.tokenizer, *models.embedder, sub, parent);
    out = testing::internal::GetCapturedStdout();
    return moved;
  }
  // id -> (path below root, cluster field); fails on an id found twice.
  std::map<std::string, std::pair<std::string, std::string>> placed() {
    std::vector<MemoryEntry> found;
    scanLtm(root(), found);
    std::map<std::string, std::pair<std::string, std::string>> where;
    for (auto& e : found) {
      EXPECT_EQ(where.count(e.id), 0u) << e.id << " is in two places";
      where[e.id] = {e.path.substr(root().size() + 1), e.cluster};
    }
    return where;
  }

  static test::FixtureModels models;
  TempDir dir;
  std::vector<MemoryEntry> entries;
  std::vector<std::vector<float>> vectors;
  std::string out;
};
test::FixtureModels ClusterPassTest::models;

TEST_F(ClusterPassTest, FilesCloseMemoriesAndLeavesOthersThenSettles) {
  add("p2", "work", "work", "who fixes the printer");
  add("p1", "work", "work", "tom repaired the office printer");
  add("d1", "work", "work", "my dog is a puppy");
  add("w1", "home", "home", "sunny weather");
  EXPECT_EQ(pass(), 2);
  EXPECT_EQ(out, "[cluster] moved 2 files\n");
  auto where = placed();
  EXPECT_EQ(where["p1"], std::make_pair(std::string("ltm/work/c-p_p1/c-s_p1/p1.md"), std::string("c-p_p1/c-s_p1")));
  EXPECT_EQ(where["p2"], std::make_pair(std::string("ltm/work/c-p_p1/c-s_p1/p2.md"), std::string("c-p_p1/c-s_p1")));
  EXPECT_EQ(where["d1"], std::make_pair(std::string("ltm/work/d1.md"), std::string("work")));
  EXPECT_EQ(where["w1"], std::make_pair(std::string("ltm/home/w1.md"), std::string("home")));
  // The index was rebuilt from the files at their new places.
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 4u);
  for (auto& r : rows) {
    if (r.id == "p1") {
      EXPECT_EQ(r.path, root() + "/ltm/work/c-p_p1/c-s_p1/p1.md");
    }
  }
  EXPECT_NE(test::readAll(root() + "/ltm/work/c-p_p1/c-s_p1/p2.md").find("cluster: c-p_p1/c-s_p1\n"),
            std::string::npos);

  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(out, "[cluster] moved 0 files\n");
}

TEST_F(ClusterPassTest, NoMemoriesMovesNothing) {
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(out, "[cluster] moved 0 files\n");
}

TEST_F(ClusterPassTest, MemoryThatStillFitsKeepsItsCluster) {
  // cos 0.59 is below the sub threshold but both are close to their centroid.
  const double apart = std::acos(0.59) * 180.0 / M_PI;
  add("m1", "work", "c-p_m1/c-s_m1", "first", at(0));
  add("m2", "work", "c-p_m1/c-s_m1", "second", at(apart));
  add("m3", "work", "c-s_m3", "alone in its own sub cluster", {0.0f, 0.0f, 1.0f});
  add("m4", "work", "work", "stays in the domain", at(180));
  storeVectors();
  EXPECT_EQ(pass(), 0);
  auto where = placed();
  EXPECT_EQ(where["m1"].first, "ltm/work/c-p_m1/c-s_m1/m1.md");
  EXPECT_EQ(where["m3"].first, "ltm/work/c-s_m3/m3.md");
  EXPECT_EQ(where["m4"].first, "ltm/work/m4.md");

  // Below the margin the pair is split up and both return to the domain.
  EXPECT_EQ(pass(0.95, 0.95), 2);
  where = placed();
  EXPECT_EQ(where["m1"], std::make_pair(std::string("ltm/work/m1.md"), std::string("work")));
  EXPECT_EQ(where["m2"], std::make_pair(std::string("ltm/work/m2.md"), std::string("work")));
  // The emptied sub directory goes now, its parent on the next pass.
  EXPECT_FALSE(test::exists(root() + "/ltm/work/c-p_m1/c-s_m1"));
  EXPECT_TRUE(test::exists(root() + "/ltm/work/c-p_m1"));
  removeEmptyDirectories(root());
  EXPECT_FALSE(test::exists(root() + "/ltm/work/c-p_m1"));
}

TEST_F(ClusterPassTest, FailedMovesLeaveEveryMemoryInOnePlace) {
  // Two pairs whose targets are blocked in different ways, one pair beside
  // the leftover of a crashed move, and one pair that can move.
  add("a1", "work", "work", "a one", at(0));
  add("a2", "work", "work", "a two", at(1));
  add("b1", "work", "work", "b one", at(60));
  add("b2", "work", "work", "b two", at(61));
  add("c1", "work", "work", "c one", at(120));
  add("c2", "work", "work", "c two", at(121));
  add("e1", "work", "work", "e one", at(180));
  add("e2", "work", "work", "e two", at(181));
  storeVectors();
  // A regular file where the parent cluster directory must go.
  test::writeAll(root() + "/ltm/work/c-p_a1", "in the way");
  // A directory where b1's file must go.
  ASSERT_TRUE(makeDirectories(root() + "/ltm/work/c-p_b1/c-s_b1/b1.md/x"));
  // A crashed move's staging leftover under the old fixed staging name: staged
  // copies are named per process and call, so it blocks nothing.
  ASSERT_TRUE(makeDirectories(root() + "/ltm/work/c-p_c1/c-s_c1/c2.md.moving/x"));

  EXPECT_EQ(pass(0.9, 0.9), 5);  // b2, c1, c2, e1, e2
  auto where = placed();
  ASSERT_EQ(where.size(), 8u);
  EXPECT_EQ(where["a1"].first, "ltm/work/a1.md");
  EXPECT_EQ(where["a2"].first, "ltm/work/a2.md");
  EXPECT_EQ(where["b1"], std::make_pair(std::string("ltm/work/b1.md"), std::string("work")));
  EXPECT_EQ(where["b2"].first, "ltm/work/c-p_b1/c-s_b1/b2.md");
  EXPECT_EQ(where["c1"].first, "ltm/work/c-p_c1/c-s_c1/c1.md");
  EXPECT_EQ(where["c2"].first, "ltm/work/c-p_c1/c-s_c1/c2.md");
  EXPECT_EQ(where["e1"].first, "ltm/work/c-p_e1/c-s_e1/e1.md");
  std::vector<MemoryEntry> found;
  scanLtm(root(), found);
  for (auto& e : entries) {
    for (auto& f : found) {
      if (f.id == e.id) {
        EXPECT_EQ(f.body, e.body);
      }
    }
  }
  EXPECT_EQ(test::readAll(root() + "/ltm/work/c-p_a1"), "in the way");
  // No staged copies are left behind by failed moves.
  for (auto& p : fs::recursive_directory_iterator(root() + "/ltm")) {
    if (p.is_regular_file()) {
      EXPECT_EQ(p.path().filename().string().find(".moving"), std::string::npos) << p.path();
    }
  }
}

TEST(RemoveEmptyDirectories, PreOrderOneLevelPerPass) {
  TempDir dir;
  ASSERT_TRUE(makeDirectories(dir / "ltm/work/a/b"));
  ASSERT_TRUE(makeDirectories(dir / "ltm/work/c"));
  test::writeAll(dir / "ltm/work/keep.md", "x");
  removeEmptyDirectories(dir.path());
  EXPECT_TRUE(test::exists(dir / "ltm/work/a"));
  EXPECT_FALSE(test::exists(dir / "ltm/work/a/b"));
  EXPECT_FALSE(test::exists(dir / "ltm/work/c"));
  removeEmptyDirectories(dir.path());
  EXPECT_FALSE(test::exists(dir / "ltm/work/a"));
  EXPECT_TRUE(test::exists(dir / "ltm/work/keep.md"));
  EXPECT_TRUE(test::exists(dir / "ltm"));
}

}  // namespace
}  // namespace mnemora
