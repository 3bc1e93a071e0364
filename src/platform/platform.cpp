#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <system_error>
#include <thread>

namespace mnemora {

void setConsoleUtf8() {}

std::string argumentToUtf8(const char* arg) { return arg ? std::string(arg) : std::string(); }

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void adviseLargePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void tuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void keepFreeMemory() {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

// One thread kept for the life of the process, which takes a part while it
// is idle: handing a part over costs a wake-up, where starting a thread
// costs about 50 us, a good share of a query's time. A wake-up from a wait
// on the system costs some 20 us too, so both sides first poll a while: the
// helper for its next part (a query hands over several in quick
// succession), the caller for the part's end. It is never stopped (a
// waiting thread does not hold the process at exit). A child made by fork,
// which has no such thread and may have copied a held lock, gets a helper of
// its own.
class KeptHelper {
 public:
  // Runs `job` on the helper when it is idle; false when it is busy with
  // another caller's part or cannot be started.
  bool tryStart(const std::function<void()>& job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_) return false;
    if (!running_) {
      try {
        std::thread(&KeptHelper::loop, this).detach();
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    busy_ = true;
    done_.store(false, std::memory_order_relaxed);
    job_.store(&job, std::memory_order_release);
    if (sleeping_) wake_.notify_one();
    return true;
  }
  // Waits for the part handed over by tryStart.
  void finish() {
    const auto until = std::chrono::steady_clock::now() + kPoll;
    while (!done_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) pauseBriefly();
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire); });
    busy_ = false;
  }

 private:
  static constexpr std::chrono::microseconds kPoll{250};

  // Gives the processor to any other thread that waits for it (when the
  // two sides share one, each waits for the other's progress).
  static void pauseBriefly() { std::this_thread::yield(); }

  void loop() {
    for (;;) {
      const std::function<void()>* job = nullptr;
      const auto until = std::chrono::steady_clock::now() + kPoll;
      while ((job = job_.exchange(nullptr, std::memory_order_acquire)) == nullptr &&
             std::chrono::steady_clock::now() < until) {
        pauseBriefly();
      }
      if (job == nullptr) {
        std::unique_lock<std::mutex> lock(mu_);
        sleeping_ = true;
        wake_.wait(lock, [&] { return job_.load(std::memory_order_acquire) != nullptr; });
        sleeping_ = false;
        job = job_.exchange(nullptr, std::memory_order_acquire);
      }
      (*job)();  // never throws: runParts hands over a guarded part
      // Set under the lock so that a caller about to wait cannot miss it.
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_.store(true, std::memory_order_release);
      }
      finished_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  std::atomic<const std::function<void()>*> job_{nullptr};
  std::atomic<bool> done_{false};
  bool busy_ = false, running_ = false, sleeping_ = false;
};

// Never destroyed: its thread may still wait at exit.
KeptHelper* gKeptHelper = nullptr;

KeptHelper& keptHelper() {
  static std::once_flag once;
  std::call_once(once, [] {
    gKeptHelper = new KeptHelper;
    ::pthread_atfork(nullptr, nullptr, [] { gKeptHelper = new KeptHelper; });
  });
  return *gKeptHelper;
}

}  // namespace

void runParts(int parts, const std::function<void(int part)>& work) {
  // What a part throws is caught where it runs and raised again here once
  // every part is done: it must neither end the process on a helper thread
  // nor leave a helper running behind the caller.
  std::vector<std::exception_ptr> failed(static_cast<size_t>(std::max(parts, 1)));
  auto guarded = [&](int part) {
    try {
      work(part);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  // Part 1 goes to the kept helper when it is free; the others (and part 1
  // when it is not) to threads of their own.
  const std::function<void()> second = [&] { guarded(1); };
  const bool kept = parts > 1 && keptHelper().tryStart(second);
  std::vector<std::thread> helpers;
  int started = kept ? 2 : 1;
  try {
    for (; started < parts; ++started) helpers.emplace_back(guarded, started);
  } catch (...) {
    // No more threads (or memory for one) to be had: the caller does the
    // rest, and nothing leaves before the parts handed out are done.
  }
  guarded(0);
  for (int part = started; part < parts; ++part) guarded(part);
  for (std::thread& h : helpers) h.join();
  if (kept) keptHelper().finish();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

int hardwareThreads() { return static_cast<int>(std::thread::hardware_concurrency()); }

std::string executableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.parent_path().string();
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::string defaultMemoryRoot() {
  std::string home = homeDir();
  if (home.empty()) return "./orvane_Memory";
  return home + "/orvane_Memory";
}

std::string defaultIndexPathFor(const std::string& root) { return root + "/meta/index.db"; }

bool processorTimes(uint64_t& idle, uint64_t& kernel, uint64_t& user) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  std::istringstream ls(line);
  std::string cpu;
  uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ls >> cpu;
  if (cpu != "cpu") return false;
  for (auto& x : v) {
    if (!(ls >> x)) break;
  }
  // user nice system idle iowait irq softirq steal
  idle = v[3] + v[4];
  user = v[0] + v[1];
  kernel = v[2] + v[5] + v[6] + v[7] + idle;
  return true;
}

std::string displayAdapterName() {
  // DRM cards in the order the kernel lists them; a headless machine has none.
  std::error_code ec;
  std::filesystem::path drm("/sys/class/drm");
  if (!std::filesystem::is_directory(drm, ec)) return "";
  std::string best;
  for (auto& e : std::filesystem::directory_iterator(drm, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("card", 0) != 0 || n.find('-') != std::string::npos) continue;
    if (best.empty() || n < best) best = n;
  }
  if (best.empty()) return "";
  std::ifstream f(drm / best / "device" / "uevent");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("DRIVER=", 0) == 0) return line.substr(7);
  }
  return best;
}

void* openLibrary(const std::string& path, std::string& error) {
  // A bare file name is looked up beside the program first, as the loader of
  // the program's home system does. The run path alone is not enough: under
  // a sanitizer dlopen is called from the sanitizer's own library, whose
  // search path does not include the program's directory.
  // Once loaded a library stays mapped (RTLD_NODELETE): the runtime is
  // reopened whenever the thread count changes, and a library that set up
  // process-wide state is not unmapped under it.
  const int flags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
  void* h = nullptr;
  if (path.find('/') == std::string::npos) {
    const std::string dir = executableDir();
    if (!dir.empty()) h = dlopen((dir + "/" + path).c_str(), flags);
  }
  if (!h) h = dlopen(path.c_str(), flags);
  if (!h) {
    const char* e = dlerror();
    error = e ? e : "dlopen failed";
  }
  return h;
}

void* findSymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void closeLibrary(void* library) {
  if (library) dlclose(library);
}

bool isTerminal(int fd) { return isatty(fd) == 1; }

void showProgress(const char* label, size_t done, size_t total) {
  static const bool tty = isTerminal(2);
  if (!tty || total == 0) return;
  // Every 1% (and the last step) is enough for the eye.
  size_t step = total / 100 + 1;
  if (done != total && done % step != 0) return;
  std::fprintf(stderr, "\r[%s] %zu/%zu", label, done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace mnemora
