/*
 * Locks a root through one file under its meta/ directory and turns the resulting status into a
 * printable failure line.
 */
#include "store/store.h"

namespace mnemora {

std::string writerLockPath(const std::string& root) { return root + "/meta/writer.lock"; }

LockStatus lockRoot(const std::string& root, FileLock& lock) {
  // On a new root meta/ must exist before the lock file can.
  if (!makeDirectories(root + "/meta")) return LockStatus::kUnavailable;
  return lock.acquire(writerLockPath(root), kWriterLockWaitMs);
}

const char* lockErrorText(LockStatus status) {
  switch (status) {
    case LockStatus::kHeld: return "";
    case LockStatus::kTimedOut: return "root busy";
    // Leaves the switch so that a value outside the enum also gets a text.
    case LockStatus::kUnavailable: break;
  }
  return "lock unavailable";
}

std::string lockFailureLine(const std::string& root, LockStatus status) {
  return std::string("[fail] ") + lockErrorText(status) + ": " + writerLockPath(root) + "\n";
}

}  // namespace mnemora
