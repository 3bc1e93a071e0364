#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace mnemora {
namespace {

// The supply chain: the runtime library fetched by setup loads, exports its
// entry point and hands out the API table at the version the embedder uses.
TEST(RuntimeLibrary, ProvidesApiVersion20) {
  std::string err;
  void* lib = openLibrary(MNEMORA_ORT_LIBRARY, err);
  ASSERT_NE(lib, nullptr) << err;
  using GetApiBase = const OrtApiBase* (*)();
  auto getBase = reinterpret_cast<GetApiBase>(findSymbol(lib, "OrtGetApiBase"));
  ASSERT_NE(getBase, nullptr);
  const OrtApiBase* base = getBase();
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->GetApi(20), nullptr);
  EXPECT_NE(std::string(base->GetVersionString()), "");
  closeLibrary(lib);
}

TEST(RuntimeLibrary, MissingLibraryReportsError) {
  std::string err;
  EXPECT_EQ(openLibrary("/nonexistent/libnothing.so", err), nullptr);
  EXPECT_FALSE(err.empty());
}

// Every part runs exactly once, the first on the calling thread, and all
// are done when the call returns.
TEST(Platform, RunPartsRunsEveryPartOnce) {
  for (int parts : {1, 2, 4}) {
    std::vector<std::atomic<int>> calls(parts);
    std::atomic<int> onCaller{0};
    const std::thread::id caller = std::this_thread::get_id();
    runParts(parts, [&](int part) {
      ++calls[part];
      if (std::this_thread::get_id() == caller) ++onCaller;
    });
    for (int p = 0; p < parts; ++p) EXPECT_EQ(calls[p].load(), 1) << parts << " " << p;
    EXPECT_GE(onCaller.load(), 1) << parts;
  }
}

// A part that throws, on the caller's thread or a helper's, lets every
// other part finish; the call then raises the exception of the first part
// that threw.
TEST(Platform, RunPartsRaisesWhatAPartThrewAfterAllAreDone) {
  for (int thrower : {0, 1, 2}) {
    std::vector<std::atomic<int>> calls(3);
    try {
      runParts(3, [&](int part) {
        if (part == thrower) throw std::runtime_error("part " + std::to_string(part));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++calls[part];
      });
      ADD_FAILURE() << "nothing raised for part " << thrower;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(thrower));
    }
    for (int p = 0; p < 3; ++p) EXPECT_EQ(calls[p].load(), p == thrower ? 0 : 1) << thrower << " " << p;
  }
}

// Calls made at once from several threads, and calls made from inside a
// part, each run all their parts: the kept helper takes part 1 of one call
// at a time and the others start threads of their own.
TEST(Platform, RunPartsNestedAndConcurrentCallsAllFinish) {
  std::atomic<int> calls{0};
  auto inner = [&] {
    for (int round = 0; round < 50; ++round) {
      runParts(2, [&](int) {
        ++calls;
        runParts(2, [&](int) { ++calls; });
      });
    }
  };
  std::thread other(inner);
  inner();
  other.join();
  EXPECT_EQ(calls.load(), 2 * 50 * (2 + 2 * 2));
}

// A child made by fork while the kept helper exists (and may be waiting)
// runs its own parts: it neither waits on the parent's helper nor on a lock
// copied in a held state.
TEST(Platform, RunPartsWorksInAForkedChild) {
  std::atomic<int> calls{0};
  runParts(2, [&](int) { ++calls; });  // the parent's helper now exists
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child that hangs ends by a signal, which fails the test
    std::atomic<int> inChild{0};
    for (int round = 0; round < 20; ++round) runParts(2, [&](int) { ++inChild; });
    ::_exit(inChild.load() == 40 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(calls.load(), 2);
}

TEST(Platform, DirectoriesAndTimes) {
  EXPECT_FALSE(executableDir().empty());
  EXPECT_GT(nowSeconds(), 1600000000);
  uint64_t idle = 0, kernel = 0, user = 0;
  ASSERT_TRUE(processorTimes(idle, kernel, user));
  EXPECT_GE(kernel, idle);
  setenv("TMPDIR", "/x/tmp", 1);
  EXPECT_EQ(tempDir(), "/x/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(tempDir(), "/tmp");
  std::string home = homeDir();
  EXPECT_EQ(defaultMemoryRoot(), home.empty() ? "./orvane_Memory" : home + "/orvane_Memory");
  EXPECT_EQ(argumentToUtf8("中文"), "中文");
}

}  // namespace
}  // namespace mnemora
