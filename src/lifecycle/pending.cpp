#include <filesystem>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/internal.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

bool addPending(const std::string& root, const std::string& id, const std::string& domain, const std::string& type,
                float importance, const std::string& text) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return false;
  MemoryEntry e;
  e.id = id;
  e.domain = domain;
  e.type = type;
  e.cluster = domain;
  e.state = "pending";
  e.importance = importance;
  e.created = e.last_read = nowSeconds();
  const std::string path = pendingPath(root, id);
  if (!staysInRoot(root, path)) return false;
  if (!makeDirectories(root + "/pending") || !staysInRoot(root, path)) return false;
  // The writer refuses ids and domains that fail the name rules: the id names
  // the file, and an empty id would give a file no scan can read back.
  return writeEntryFileAt(path, e, text);
}

bool confirmPending(const std::string& root, const std::string& db, const std::string& id, const Tokenizer& tokenizer,
                    const Embedder& embedder) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return false;
  std::vector<MemoryEntry> entries;
  scanEntries(root + "/pending", entries);
  for (const MemoryEntry& e : entries) {
    if (e.id != id) continue;
    // Until the long-term write has succeeded the pending file is the only copy.
    if (ltmWrite(root, db, e.id, e.domain, e.type, e.importance, e.body, tokenizer, embedder, kSupersedeThreshold) ==
        kLtmFailed) {
      return false;
    }
    logEventNow(db, id, "pend_confirmed", e.domain + "/" + e.type);
    removeFile(e.path);
    printLine("[pend] confirmed " + id + "\n");
    return true;
  }
  return false;
}

int expirePending(const std::string& root, int days) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  std::vector<MemoryEntry> entries;
  scanEntries(root + "/pending", entries);
  const int64_t now = nowSeconds();
  int count = 0;
  for (const MemoryEntry& e : entries) {
    const double age = static_cast<double>(now - e.created) / 86400.0;
    if (age <= days) continue;
    // The id names the archive file; anything but a plain name could leave archive/.
    if (!isSafeName(e.id)) continue;
    std::string bytes;
    if (!readFile(e.path, bytes)) continue;
    if (!staysInRoot(root, archivePath(root, e.id))) continue;
    if (!relocateFile(e.path, archivePath(root, e.id), bytes)) continue;
    logDeletion(root, e, "-", "pending expired");
    logEventNow(indexPath(root), e.id, "pend_expired", std::to_string(static_cast<int64_t>(age)) + " days");
    printLine("[pend] expired " + e.id + "\n");
    ++count;
  }
  return count;
}

}  // namespace mnemora
