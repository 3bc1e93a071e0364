// Curation of one memory by hand: pin, correct, delete.

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

bool reindexMemory(const std::string& root, const std::string& db, const MemoryEntry& entry,
                   const std::string& text, const Tokenizer& tokenizer, const Embedder& embedder) {
  return upsertEntry(db, toIndexEntry(root, entry, embedText(tokenizer, embedder, text)));
}

namespace {

// The entry file of id as the tree holds it now (the last one scanned wins,
// as everywhere in curation); false when there is none.
bool liveEntry(const std::string& root, const std::string& id, MemoryEntry& out) {
  return findLtmEntry(root, id, EntryPick::kLast, out);
}

}  // namespace

int pinMemory(const std::string& root, const std::string& db, const IndexEntry& row, float importance, int64_t now) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kCurationBusy;
  MemoryEntry e;
  // Without the file there is nothing to pin; writing a header made up
  // from defaults would create a stray memory.
  if (!liveEntry(root, row.id, e)) return kCurationNotFound;
  e.importance = importance;
  e.last_read = now;
  // Rewritten where the scan found it, even when its header disagrees with
  // its folder: never a second file.
  if (!writeEntryFileAt(e.path, e, e.body)) return kCurationWriteFailed;
  logEventNow(db, e.id, "pinned", "importance=" + formatF(importance));
  IndexEntry updated = toIndexEntry(root, e, row.vector);
  updated.path = row.path;
  upsertEntry(db, updated);
  return kCurationOk;
}

int correctMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& oldText,
                  const std::string& newText, const Tokenizer& tokenizer, const Embedder& embedder, int64_t now) {
  std::vector<float> vec = embedText(tokenizer, embedder, newText);
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kCurationBusy;
  MemoryEntry e;
  std::string replaced;
  if (liveEntry(root, row.id, e)) {
    replaced = e.body;
  } else {
    e = entryFromRow(row);
    replaced = oldText;
  }
  e.last_read = now;
  // The replaced text must be kept before it is overwritten.
  if (!replaced.empty() && !snapshotVersion(root, e, replaced, kVersionsKept)) return kCurationSnapshotFailed;
  // The file is rewritten where it is: a header that disagrees with its
  // folder must not lead to a second file beside the old one.
  const std::string path = e.path.empty() ? findEntryFile(root, e, row.path) : e.path;
  if (!(path.empty() ? writeEntryFile(root, e, newText) : writeEntryFileAt(path, e, newText)))
    return kCurationWriteFailed;
  logEventNow(db, e.id, "corrected", "manual edit len=" + std::to_string(newText.size()));
  // The row names the file the text is in, as a rebuild would.
  IndexEntry updated = toIndexEntry(root, e, std::move(vec));
  if (!path.empty()) updated.path = path;
  upsertEntry(db, updated);
  return kCurationOk;
}

int deleteMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& text) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kCurationBusy;
  MemoryEntry e;
  std::string body = text;
  std::string path = row.path;
  if (liveEntry(root, row.id, e)) {
    body = e.body;
    path = e.path;
  } else {
    e = entryFromRow(row);
  }
  // The version is the only way back, so no file is removed without it.
  if (!body.empty() && !snapshotVersion(root, e, body, kVersionsKept)) return kCurationSnapshotFailed;
  // A stored path is only a hint (another root's, or any file in a doctored
  // index): without a live file, the file is looked for from the root and id.
  if (path == row.path) path = findEntryFile(root, entryFromRow(row), row.path);
  if (!path.empty() && !removeFile(path)) return kCurationRemoveFailed;
  logEventNow(db, row.id, "deleted", "manual delete: " + (path.empty() ? row.path : path));
  if (!deleteEntry(db, row.id)) return kCurationIndexFailed;
  return kCurationOk;
}

}  // namespace mnemora
