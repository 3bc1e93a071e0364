// The advisory file lock: exclusive between processes, nested within one,
// released when the holder exits however it exits, and reported when the
// lock file cannot exist.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/platform.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

// A child process that takes the lock, reports on the pipe, then either
// holds it until killed or exits (releasing it) after holdMs.
pid_t holdInChild(const std::string& path, int holdMs) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    FileLock lock;
    const char c = lock.acquire(path, 1000) == LockStatus::kHeld ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (holdMs < 0) {
      for (;;) pause();
    }
    usleep(static_cast<useconds_t>(holdMs) * 1000);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 'y') {
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

int reap(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(FileLock, AnotherProcessWaitsThenTimesOut) {
  TempDir dir;
  const std::string path = dir / "writer.lock";
  pid_t child = holdInChild(path, -1);
  ASSERT_GT(child, 0);
  FileLock lock;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.acquire(path, 150), LockStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.acquire(path, 0), LockStatus::kTimedOut);
  // A holder killed outright leaves the file behind but not the lock.
  kill(child, SIGKILL);
  reap(child);
  EXPECT_TRUE(test::exists(path));
  EXPECT_EQ(lock.acquire(path, 2000), LockStatus::kHeld);
  EXPECT_TRUE(lock.held());
}

TEST(FileLock, WaiterGetsTheLockWhenTheHolderExits) {
  TempDir dir;
  const std::string path = dir / "writer.lock";
  pid_t child = holdInChild(path, 100);
  ASSERT_GT(child, 0);
  FileLock lock;
  EXPECT_EQ(lock.acquire(path, 5000), LockStatus::kHeld);
  reap(child);
}

TEST(FileLock, NestsWithinOneProcessWhateverPathNamesTheFile) {
  TempDir dir;
  const std::string path = dir / "writer.lock";
  FileLock outer;
  ASSERT_EQ(outer.acquire(path, 0), LockStatus::kHeld);
  {
    FileLock inner;
    EXPECT_EQ(inner.acquire(dir.path() + "//./writer.lock", 0), LockStatus::kHeld);
  }
  // The inner release leaves the outer hold in place.
  pid_t pid = fork();
  if (pid == 0) {
    FileLock other;
    _exit(other.acquire(path, 0) == LockStatus::kTimedOut ? 0 : 1);
  }
  int st = reap(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  outer.release();
  EXPECT_FALSE(outer.held());
  pid = fork();
  if (pid == 0) {
    FileLock other;
    _exit(other.acquire(path, 0) == LockStatus::kHeld ? 0 : 1);
  }
  st = reap(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(FileLock, LockFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  FileLock lock;
  EXPECT_EQ(lock.acquire(dir / "missing/dir/writer.lock", 100), LockStatus::kUnavailable);
  test::writeAll(dir / "file", "x");
  EXPECT_EQ(lock.acquire(dir / "file/writer.lock", 100), LockStatus::kUnavailable);
  EXPECT_FALSE(lock.held());
}

// What stands in the lock file's place when it is not a regular file: the
// lock is unavailable, and nothing is created or locked through a link.
TEST(FileLock, OnlyARegularFileNotALinkIsLocked) {
  struct Case {
    const char* name;
    void (*make)(const TempDir& dir);
  };
  const Case cases[] = {
      {"link to a missing outside file", [](const TempDir& d) { ASSERT_EQ(symlink((d / "outside/new").c_str(), (d / "lock").c_str()), 0); }},
      {"link to an outside file", [](const TempDir& d) {
         test::writeAll(d / "outside/old", "x");
         ASSERT_EQ(symlink((d / "outside/old").c_str(), (d / "lock").c_str()), 0);
       }},
      {"dangling relative link", [](const TempDir& d) { ASSERT_EQ(symlink("outside/new", (d / "lock").c_str()), 0); }},
      {"link to a directory", [](const TempDir& d) { ASSERT_EQ(symlink((d / "outside").c_str(), (d / "lock").c_str()), 0); }},
      {"directory", [](const TempDir& d) { ASSERT_EQ(mkdir((d / "lock").c_str(), 0755), 0); }},
      {"FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "lock").c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    c.make(dir);
    FileLock lock;
    EXPECT_EQ(lock.acquire(dir / "lock", 100), LockStatus::kUnavailable);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(test::exists(dir / "outside/new"));
  }
  // An outside file a link named is not locked: another process takes it.
  TempDir dir;
  test::writeAll(dir / "outside", "x");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "lock").c_str()), 0);
  FileLock lock;
  ASSERT_EQ(lock.acquire(dir / "lock", 0), LockStatus::kUnavailable);
  pid_t pid = fork();
  if (pid == 0) {
    FileLock other;
    _exit(other.acquire(dir / "outside", 0) == LockStatus::kHeld ? 0 : 1);
  }
  const int st = reap(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace mnemora
