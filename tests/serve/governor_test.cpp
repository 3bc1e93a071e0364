/*
 * Checks how the service sizes itself to the machine: the worker threads it picks from the
 * processor load, and the disk use it measures against a quota. The thread rule is pure arithmetic
 * and is tested with exact numbers, whereas live samples can only be held to their bounds. Tree
 * sizes are measured on small temporary roots.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

TEST(Governor, IdleThreadCountFollowsTheIdleShareOfTheMachine) {
  struct Case {
    int hw;
    double load;
    int expected;
  } cases[] = {
      {8, 0.25, 6}, {8, 1.0, 1}, {8, 0.0, 8}, {8, 0.9, 1}, {8, 0.5625, 4},  // 3.5 rounds away from zero
      {1, 0.0, 1},  {0, 0.0, 1}, {-1, 0.5, 1}, {2, 0.3, 1}, {16, 0.01, 16},
  };
  // The count is the machine's threads times the idle share, rounded and never below 1: 8 threads
  // at load 0.25 give 6, and at 0.9 the 0.8 becomes 1.
  for (const Case& c : cases) EXPECT_EQ(idleThreadCount(c.hw, c.load), c.expected) << c.hw << " " << c.load;
}

TEST(Governor, ProcessorLoadIsAShareAndAutomaticCountFitsTheMachine) {
  for (int i = 0; i < 3; ++i) {
    double load = sampleProcessorLoad();
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 1.0);
  }
  int n = automaticThreadCount();
  EXPECT_GE(n, 1);
  // The hardware count may be unknown and read as 0, hence the floor of 1.
  EXPECT_LE(n, std::max(1, hardwareThreads()));
}

TEST(Governor, TreeSizeSumsRegularFilesAtEveryDepth) {
  test::TempDir dir;
  test::writeAll(dir / "a.md", std::string(100, 'x'));
  test::writeAll(dir / "ltm/d/t/b.md", std::string(23, 'y'));
  test::writeAll(dir / "meta/index.db", std::string(1000, 'z'));
  fs::create_directories(dir / "empty/deeper");
  // 100 + 23 + 1000 bytes make 1123; the empty directories add nothing.
  TreeSize t = measureTreeSize(dir.path(), 1123);
  EXPECT_EQ(t.used, 1123);
  EXPECT_EQ(t.max, 1123);
  EXPECT_FALSE(t.over);  // over only when strictly above
  EXPECT_TRUE(measureTreeSize(dir.path(), 1122).over);
}

TEST(Governor, TreeSizeOfAMissingRootIsZero) {
  test::TempDir dir;
  TreeSize t = measureTreeSize(dir / "nope", kQuotaBytes);
  EXPECT_EQ(t.used, 0);
  EXPECT_EQ(t.max, kQuotaBytes);
  EXPECT_FALSE(t.over);
}

TEST(Governor, QuotaReportsARootAboveTwoGibibytes) {
  test::TempDir dir;
  test::writeAll(dir / "ltm/big.bin", "");
  fs::resize_file(dir / "ltm/big.bin", uintmax_t{3} << 30);  // sparse: no real disk use
  ServeContext ctx;
  ctx.root = dir.path();
  nlohmann::json reply;
  opQuota(ctx, nlohmann::json::object(), reply);
  EXPECT_EQ(formatReply(reply), R"({"max":2147483648,"over":true,"used":3221225472})");
}

}  // namespace
}  // namespace mnemora
