#include <optional>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/internal.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

int sweepTemporary(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                   const Embedder& embedder, bool* indexFailed) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  const int64_t now = nowSeconds();
  int count = 0;
  // Held open so that no event's close checkpoints the log; let go before
  // the re-index.
  std::optional<IndexKeeper> keeper(std::in_place, db);
  for (const MemoryEntry& e : entries) {
    if (e.type != kTempType || now - e.last_read <= kTempIdleSeconds) continue;
    // A memory that cannot be moved stays in the tree and is not counted.
    if (!archiveEntry(root, e)) continue;
    logDeletion(root, e, "-", "temp expired");
    logEventNow(db, e.id, "temp_archived", "temp ttl expired");
    ++count;
  }
  keeper.reset();
  const bool failed = count > 0 && !reindexKeepingVectors(root, db, tokenizer, embedder, PassVectors());
  if (indexFailed) *indexFailed = failed;
  printLine("[sweep] archived " + std::to_string(count) + " temp memories\n");
  return count;
}

}  // namespace mnemora
