#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/internal.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "retrieve/retrieve.h"

namespace mnemora {

namespace {

// The header rules a long-term entry file must meet before it is written.
bool fitsLongTermTree(const MemoryEntry& e) {
  if (!isSafeName(e.id) || !isSafeName(e.domain)) return false;
  return e.cluster.empty() || e.cluster == e.domain || isSafeCluster(e.cluster);
}

bool sharesTerm(const std::vector<std::string>& sortedA, const std::vector<std::string>& sortedB) {
  size_t i = 0, j = 0;
  while (i < sortedA.size() && j < sortedB.size()) {
    if (sortedA[i] == sortedB[j]) return true;
    if (sortedA[i] < sortedB[j])
      ++i;
    else
      ++j;
  }
  return false;
}

// Moves one archived memory back into the tree; false leaves it archived.
bool reviveEntry(const std::string& root, const std::string& db, const MemoryEntry& archived, double sim, int64_t now) {
  MemoryEntry e = archived;
  e.state = "ltm";
  if (e.level > 0) e.level -= 1;
  e.reads += kReviveExtraReads;
  e.last_read = now;
  if (!fitsLongTermTree(e)) return false;
  if (!staysInRoot(root, entryPath(root, e))) return false;
  if (!relocateFile(sourcePathOf(root, archived), entryPath(root, e), formatEntryFile(e, e.body))) return false;
  setStat(db, kReviveHitPrefix + e.id, "0");
  logDeletion(root, e, "-", "revived");
  const std::string lr = "L" + std::to_string(e.level) + " reads=" + std::to_string(e.reads);
  printLine("[revive] " + e.id + " " + lr + " sim=" + formatG(sim) + "\n");
  logEventNow(db, e.id, "revived", lr + " sim=" + formatF(sim));
  return true;
}

}  // namespace

ReviveCounts reviveArchived(const std::string& root, const std::string& db, const std::string& text,
                            const Tokenizer& tokenizer, const Embedder& embedder, double theta, double delta) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return ReviveCounts{};
  ReviveCounts c;
  std::vector<MemoryEntry> entries;
  scanEntries(root + "/archive", entries);
  if (entries.empty()) return c;
  const std::vector<float> query = embedText(tokenizer, embedder, text);
  const std::vector<std::string> queryTerms = aliasTerms(text);
  const int64_t now = nowSeconds();
  PassVectors revived;
  // Held open so that no stat or event write checkpoints the log on close;
  // let go before the re-index.
  std::optional<IndexKeeper> keeper(std::in_place, db);
  for (size_t i = 0; i < entries.size(); ++i) {
    showProgress("revive", i + 1, entries.size());
    const MemoryEntry& e = entries[i];
    std::vector<float> vector = embedText(tokenizer, embedder, e.body);
    const double sim = similarity(query, vector);
    bool revive = sim >= theta || sharesTerm(aliasTerms(e.body), queryTerms);
    if (!revive && sim >= theta - delta) {
      // A near miss: the second one revives the memory.
      const std::string key = kReviveHitPrefix + e.id;
      const int64_t previous = readInt32(getStat(db, key));
      setStat(db, key, std::to_string(previous + 1));
      c.low_hits += 1;
      revive = previous >= 1 && previous < INT32_MAX;
    }
    if (revive && reviveEntry(root, db, e, sim, now)) {
      c.revived += 1;
      revived[e.id] = std::move(vector);  // the body comes back unchanged
    }
  }
  keeper.reset();
  if (c.revived > 0) c.indexFailed = !reindexKeepingVectors(root, db, tokenizer, embedder, revived);
  return c;
}

int purgeArchive(const std::string& root, int days) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  std::vector<MemoryEntry> entries;
  scanEntries(root + "/archive", entries);
  const int64_t now = nowSeconds();
  int count = 0;
  IndexKeeper keeper(indexPath(root));  // one checkpoint for all the events
  for (const MemoryEntry& e : entries) {
    const double age = static_cast<double>(now - e.last_read) / 86400.0;
    if (age <= days) continue;
    // The file the scan found, so an odd id cannot name a path elsewhere.
    if (!removeFile(e.path)) continue;
    const std::string n = std::to_string(static_cast<int64_t>(age));
    logDeletion(root, e, "-", "ttl deleted permanently");
    logEventNow(indexPath(root), e.id, "deleted", "ttl " + n + " days");
    printLine("[ttl] deleted " + e.id + " (" + n + "d)\n");
    ++count;
  }
  return count;
}

}  // namespace mnemora
