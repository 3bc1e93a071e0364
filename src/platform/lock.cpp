// Advisory file locks: flock on a descriptor kept open while held, one
// descriptor per locked file and process, with nesting counted here.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace mnemora {

namespace {

struct HeldFile {
  int fd = -1;
  int depth = 0;
  pid_t owner = 0;  // a forked child inherits the table, not the holds
};

// Locks held by this process, by (device, inode) of the lock file. flock
// locks belong to an open file description, so a second descriptor of the
// same file would wait on the first: nested takers share the first one.
std::mutex& heldMutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<uint64_t, uint64_t>, HeldFile>& heldFiles() {
  static std::map<std::pair<uint64_t, uint64_t>, HeldFile> files;
  return files;
}

bool identify(int fd, uint64_t& device, uint64_t& inode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool isRegular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

LockStatus FileLock::acquire(const std::string& path, int waitMs) {
  release();
  // Never through a link (whatever it names would be created and locked in
  // its place), and only a regular file: opening a FIFO or device could
  // block or act on it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return LockStatus::kUnavailable;
  uint64_t device = 0, inode = 0;
  if (!identify(fd, device, inode) || !isRegular(fd)) {
    ::close(fd);
    return LockStatus::kUnavailable;
  }
  const auto key = std::make_pair(device, inode);
  {
    std::lock_guard<std::mutex> guard(heldMutex());
    auto it = heldFiles().find(key);
    if (it != heldFiles().end() && it->second.owner != ::getpid()) {
      // Inherited across fork: the lock belongs to the parent. Dropping the
      // inherited descriptor leaves the parent's lock as it is.
      ::close(it->second.fd);
      heldFiles().erase(it);
      it = heldFiles().end();
    }
    if (it != heldFiles().end()) {
      ::close(fd);
      ++it->second.depth;
      held_ = true;
      device_ = device;
      inode_ = inode;
      return LockStatus::kHeld;
    }
  }
  // Polling with a short, growing sleep: a blocking flock cannot be given a
  // deadline without signals, and the holders' critical sections are short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
  std::chrono::microseconds pause(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return LockStatus::kUnavailable;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return LockStatus::kTimedOut;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  {
    std::lock_guard<std::mutex> guard(heldMutex());
    heldFiles()[key] = HeldFile{fd, 1, ::getpid()};
  }
  held_ = true;
  device_ = device;
  inode_ = inode;
  return LockStatus::kHeld;
}

void FileLock::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> guard(heldMutex());
  auto it = heldFiles().find({device_, inode_});
  if (it == heldFiles().end() || it->second.owner != ::getpid()) return;
  if (--it->second.depth > 0) return;
  // Closing the only descriptor of the description drops the flock.
  ::close(it->second.fd);
  heldFiles().erase(it);
}

}  // namespace mnemora
