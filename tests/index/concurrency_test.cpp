// Several processes (serve mode and commands) write one index at the same
// time; a write that meets another's lock must wait, not vanish.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "index/index.h"
#include "index_support.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::scalar;
using test::TempDir;

// Runs `work(worker)` in `workers` child processes released together; true
// when every child exited with status 0.
bool runTogether(int workers, const std::function<void(int)>& work) {
  int gate[2];
  if (pipe(gate) != 0) return false;
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) < 0) _exit(3);  // returns 0 once the parent closes the pipe
      work(w);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  bool ok = true;
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  return ok;
}

TEST(Concurrency, TwoProcessesLoggingEventsLoseNothing) {
  TempDir dir;
  std::string db = dir / "meta/index.db";
  ensureParentDirectory(db);  // a fresh file: both race to create it and switch it to WAL
  const int perWorker = 150;
  ASSERT_TRUE(runTogether(2, [&](int w) {
    for (int i = 0; i < perWorker; ++i) logEventNow(db, "w" + std::to_string(w), "read", "n=" + std::to_string(i));
  }));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM events;"), std::to_string(2 * perWorker));
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT mem_id || detail) FROM events;"), std::to_string(2 * perWorker));
  // Each writer's own events keep their order.
  std::vector<Event> w0;
  ASSERT_TRUE(listEvents(db, "w0", 0, w0));
  ASSERT_EQ(w0.size(), static_cast<size_t>(perWorker));
  EXPECT_EQ(w0.front().detail, "n=" + std::to_string(perWorker - 1));
  EXPECT_EQ(w0.back().detail, "n=0");
}

TEST(Concurrency, MixedWritersLoseNothing) {
  TempDir dir;
  std::string db = dir / "index.db";
  test::createAllTables(db);
  const int perWorker = 60;
  ASSERT_TRUE(runTogether(3, [&](int w) {
    for (int i = 0; i < perWorker; ++i) {
      if (w == 0) strengthenEdge(db, "a", "b", 1, 0.1);
      if (w == 1) upsertEntry(db, test::makeEntry("m" + std::to_string(i), {1.0f, float(i)}));
      if (w == 2) setStat(db, "k" + std::to_string(i), std::to_string(i));
      logEventNow(db, "w", "t", "x");
    }
  }));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM events;"), std::to_string(3 * perWorker));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entries JOIN vectors USING (id);"), std::to_string(perWorker));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM stats;"), std::to_string(perWorker));
  // Every Hebbian step was applied: 0.5 first, then perWorker - 1 updates.
  std::vector<Edge> edges;
  ASSERT_TRUE(loadEdges(db, edges));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_NEAR(edges[0].w, 1.0 - 0.5 * std::pow(0.9, perWorker - 1), 1e-6);
}

}  // namespace
}  // namespace mnemora
