// What the root's writer lock costs a single writer: taking and releasing it
// uncontended (the file exists after the first time), taking it again while
// held (the nested case of a pass that calls the long-term write), and a
// read-tracking step (scan, rewrite, event) with the lock inside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <string>

#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {
namespace {

std::string scratchRoot() {
  char tmpl[] = "/tmp/mnemora-lock-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? std::string(dir) : std::string("/tmp/mnemora-lock-bench");
}

void BM_RootLockUncontended(benchmark::State& state) {
  const std::string root = scratchRoot();
  for (auto _ : state) {
    FileLock lock;
    if (lockRoot(root, lock) != LockStatus::kHeld) state.SkipWithError("lock not taken");
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RootLockUncontended)->Unit(benchmark::kMicrosecond);

void BM_RootLockNested(benchmark::State& state) {
  const std::string root = scratchRoot();
  FileLock outer;
  lockRoot(root, outer);
  for (auto _ : state) {
    FileLock inner;
    if (lockRoot(root, inner) != LockStatus::kHeld) state.SkipWithError("lock not taken");
  }
  outer.release();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RootLockNested)->Unit(benchmark::kMicrosecond);

// A store of `n` memories; each iteration counts one read of one of them.
void BM_TouchWithLock(benchmark::State& state) {
  const std::string root = scratchRoot();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    MemoryEntry e;
    e.id = "m" + std::to_string(i);
    e.domain = e.cluster = "work";
    writeEntryFile(root, e, "memory number " + std::to_string(i));
  }
  // The progress line of each touch goes nowhere.
  std::fflush(stdout);
  const int saved = dup(1);
  const int sink = open("/dev/null", O_WRONLY);
  dup2(sink, 1);
  for (auto _ : state) {
    if (!touchMemory(root, "m0")) state.SkipWithError("touch failed");
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(sink);
  close(saved);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_TouchWithLock)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mnemora
