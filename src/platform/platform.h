// Operating-system services the rest of mnemora needs, behind one thin layer.
// Everything here is Linux; the rest of the program never includes system
// headers for these concerns directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace mnemora {

// Console output is UTF-8 already; kept as a call so start-up reads the same
// on every platform.
void setConsoleUtf8();

// Command-line text arrives in UTF-8, so conversion is the identity.
std::string argumentToUtf8(const char* arg);

// Seconds since the Unix epoch from the system clock.
int64_t nowSeconds();

// Logical processors the system reports; 0 when unknown.
int hardwareThreads();

// Sets the allocator up for this program's loads, once at start: blocks up
// to 32 MiB come from its pools instead of mappings of their own. A model's
// load allocates and frees many blocks of a few MiB; each fresh mapping
// would fault its pages in (and have them zeroed) again.
void tuneAllocator();

// For a long-running service once its load is done: freed space at the top
// of a pool stays there (up to 64 MiB) for the next request's scratch
// instead of going back to the system and faulting in again.
void keepFreeMemory();

// Hands the allocator's free pages back to the system (every thread's
// pool): after a large transient load, the freed space would otherwise stay
// resident.
void releaseFreeMemory();

// Calls work(0) .. work(parts - 1), each part on its own thread but the
// first, which runs on the caller's; a thread that cannot be started leaves
// its part to the caller. Returns when every part is done; then raises the
// first exception a part threw, if any.
void runParts(int parts, const std::function<void(int part)>& work);

// Asks the system to back [data, data + bytes) with large pages where it
// can (a hint: large tables filled once fault in far fewer pieces). Call it
// before the memory is first written.
void adviseLargePages(void* data, size_t bytes);

// Directory of the running executable (no trailing separator); "" on failure.
std::string executableDir();

// The user's home directory ($HOME), "" when unset.
std::string homeDir();

// The temporary directory: $TMPDIR when set, else "/tmp".
std::string tempDir();

// Built-in memory root: $HOME/orvane_Memory, or ./orvane_Memory without HOME.
std::string defaultMemoryRoot();

// Default index path for a root as command handlers derive it.
std::string defaultIndexPathFor(const std::string& root);

// Cumulative processor times in clock ticks, summed over all processors.
// kernel includes idle time, as the system-times convention expects.
bool processorTimes(uint64_t& idle, uint64_t& kernel, uint64_t& user);

// Name of the first display adapter the system lists; "" when there is none.
std::string displayAdapterName();

// Dynamic libraries. openLibrary tries a bare file name beside the program
// first, then the system's search; nullptr and error filled on failure.
void* openLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);

// True when the file descriptor is a terminal (progress output goes there).
bool isTerminal(int fd);

// Progress of a long pass on standard error, only when it is a terminal:
// "\r[label] done/total", finished by a line feed when done == total.
// Standard output is never touched.
void showProgress(const char* label, size_t done, size_t total);

}  // namespace mnemora

// ---- Advisory file locks ----
namespace mnemora {

enum class LockStatus {
  kHeld,         // the lock is held
  kTimedOut,     // another process held it for the whole wait
  kUnavailable,  // the lock file could not be created or locked at all
};

// An exclusive advisory lock (flock) on a file, created when missing and
// never removed. The file is opened without following a link and must be a
// regular file: a link (wherever it points), a directory, a FIFO or a device
// in its place makes the lock kUnavailable, and nothing is created. The kernel drops the lock when its holder exits, however it
// exits, so a lock file left behind by a killed process never blocks anyone.
// Taking a lock this process already holds on the same file nests (counted
// per file, whatever path names it) instead of waiting on itself; the file is
// unlocked when the outermost holder releases it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits at most waitMs milliseconds for the lock; 0 tries once.
  LockStatus acquire(const std::string& path, int waitMs);
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace mnemora
