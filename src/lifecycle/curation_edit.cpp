// Curation of one memory by hand: pin, correct, delete.

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

bool reindexMemory(const std::string& root, const std::string& db, const MemoryEntry& entry,
                   const std::string& text, const Tokenizer& tokenizer, const Embedder& embedder) {
  return upsertEntry(db, toIndexEntry(root, entry, embedText(tokenizer, embedder, text)));
}

int pinMemory(const std::string& root, const std::string& db, const IndexEntry& row, float importance, int64_t now) {
  std::vector<MemoryEntry> scanned;
  scanLtm(root, scanned);
  const MemoryEntry* found = nullptr;
  for (const MemoryEntry& s : scanned)
    if (s.id == row.id) found = &s;  // the last one wins
  // Without the file there is nothing to pin; writing a header made up
  // from defaults would create a stray memory.
  if (!found) return kCurationNotFound;

  MemoryEntry e = *found;
  e.importance = importance;
  e.last_read = now;
  // Rewritten where the scan found it, even when its header disagrees with
  // its folder: never a second file.
  if (!writeEntryFileAt(found->path, e, e.body)) return kCurationWriteFailed;
  logEventNow(db, e.id, "pinned", "importance=" + formatF(importance));
  IndexEntry updated = toIndexEntry(root, e, row.vector);
  updated.path = row.path;
  upsertEntry(db, updated);
  return kCurationOk;
}

int correctMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& oldText,
                  const std::string& newText, const Tokenizer& tokenizer, const Embedder& embedder, int64_t now) {
  MemoryEntry e = entryFromRow(row);
  e.last_read = now;
  // The replaced text must be kept before it is overwritten.
  if (!oldText.empty() && !snapshotVersion(root, e, oldText, kVersionsKept)) return kCurationSnapshotFailed;
  // The file is rewritten where it is: a header that disagrees with its
  // folder must not lead to a second file beside the old one.
  const std::string path = findEntryFile(root, e, row.path);
  if (!(path.empty() ? writeEntryFile(root, e, newText) : writeEntryFileAt(path, e, newText)))
    return kCurationWriteFailed;
  logEventNow(db, e.id, "corrected", "manual edit len=" + std::to_string(newText.size()));
  reindexMemory(root, db, e, newText, tokenizer, embedder);
  return kCurationOk;
}

int deleteMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& text) {
  // The version is the only way back, so no file is removed without it.
  if (!text.empty() && !snapshotVersion(root, entryFromRow(row), text, kVersionsKept)) return kCurationSnapshotFailed;
  // The row's path is only a hint (it may name another root or, in a doctored
  // index, any file): the file is found from this root and the id.
  const std::string path = findEntryFile(root, entryFromRow(row), row.path);
  if (!path.empty() && !removeFile(path)) return kCurationRemoveFailed;
  logEventNow(db, row.id, "deleted", "manual delete: " + (path.empty() ? row.path : path));
  if (!deleteEntry(db, row.id)) return kCurationIndexFailed;
  return kCurationOk;
}

}  // namespace mnemora
