#include "index/index.h"
#include "lifecycle/internal.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

bool touchMemory(const std::string& root, const std::string& id) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return false;
  MemoryEntry e;
  if (!findLtmEntry(root, id, EntryPick::kFirst, e)) return false;
  e.reads += 1;
  e.last_read = nowSeconds();
  // Rewritten where the scan found it; a read that could not be stored is
  // not reported as one.
  if (!writeEntryFileAt(sourcePathOf(root, e), e, e.body)) return false;
  const std::string reads = std::to_string(e.reads);
  logEventNow(indexPath(root), id, "read", "reads=" + reads);
  printLine("[touch] " + id + " reads=" + reads + " last_read=" + std::to_string(e.last_read) + "\n");
  return true;
}

}  // namespace mnemora
