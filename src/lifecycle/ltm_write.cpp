#include <algorithm>
#include <cstdio>
#include <fstream>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

IndexEntry toIndexEntry(const std::string& root, const MemoryEntry& e, std::vector<float> vec) {
  IndexEntry r;
  r.id = e.id;
  r.domain = e.domain;
  r.type = e.type;
  r.cluster = e.cluster;
  r.state = e.state;
  r.importance = e.importance;
  r.created = e.created;
  r.last_read = e.last_read;
  r.reads = e.reads;
  r.level = e.level;
  r.path = entryPath(root, e);
  r.vector = std::move(vec);
  return r;
}

namespace {

// The entry file at `path` when it still holds memory `id`. A path (an index
// row's) that leads out of the long-term tree, through a link or to an
// oversized file is never read.
bool readEntryOf(const std::string& root, const std::string& path, const std::string& id, MemoryEntry& out) {
  if (!staysInRoot(root + "/ltm", path) || pathKind(path) != PathKind::kFile) return false;
  const int64_t size = fileSize(path);
  if (size < 0 || size > kMaxEntryFileBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  MemoryEntry e;
  std::string body;
  if (!parseEntryFile(in, e, body) || e.id != id) return false;
  e.body = std::move(body);
  e.path = path;
  out = std::move(e);
  return true;
}

}  // namespace

int ltmWriteNear(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
                 const std::string& type, float importance, const std::string& text, std::vector<float> vec,
                 const std::vector<IndexEntry>& rows, std::span<const float> sims, double threshold,
                 std::string* changedId, std::optional<int32_t> idRow, std::optional<int32_t> replaceRow) {
  if (vec.empty()) return kLtmFailed;

  MemoryEntry e;
  e.id = id;
  e.domain = domain;
  e.type = type;
  e.cluster = domain;
  e.state = "ltm";
  e.importance = importance;

  // A memory with this id is there when its indexed file still holds it or
  // when a file with it sits where the new memory would go.
  MemoryEntry found;
  auto holdsId = [&](const IndexEntry& r) { return r.id == id && readEntryOf(root, r.path, id, found); };
  const bool indexedFileHoldsId =
      idRow ? *idRow >= 0 && static_cast<size_t>(*idRow) < rows.size() && holdsId(rows[*idRow])
            : std::any_of(rows.begin(), rows.end(), holdsId);
  if (indexedFileHoldsId) {
    logEventNow(db, id, "skipped", "same id idempotent");
    return kLtmSkipped;
  }
  if (isSafeName(id) && readEntryOf(root, entryPath(root, e), id, found)) {
    logEventNow(db, id, "skipped", "same id idempotent");
    return kLtmSkipped;
  }

  // The candidates close enough to be the same fact, most similar first
  // (equal: earlier row first). The first whose file still holds it and
  // whose text says the same fact is replaced; a memory that merely reads
  // alike (another person, another host, another value with no sign of an
  // update) is kept beside the new one. With `replaceRow` the host named
  // the memory to replace, and that one is replaced whatever the texts say.
  std::vector<int32_t> near;
  if (replaceRow) {
    if (*replaceRow < 0 || static_cast<size_t>(*replaceRow) >= rows.size()) return kLtmFailed;
    near.push_back(*replaceRow);
  } else {
    for (size_t i = 0; i < rows.size() && i < sims.size(); ++i) {
      if (sims[i] > 0 && sims[i] > factFloor(threshold)) near.push_back(static_cast<int32_t>(i));
    }
    std::stable_sort(near.begin(), near.end(), [&](int32_t a, int32_t b) { return sims[a] > sims[b]; });
    if (near.size() > kFactCandidates) near.resize(kFactCandidates);
  }
  const int64_t now = nowSeconds();
  for (int32_t i : near) {
    MemoryEntry target;
    if (!readEntryOf(root, rows[i].path, rows[i].id, target)) {
      if (replaceRow) return kLtmFailed;
      continue;
    }
    const double bestSim = static_cast<size_t>(i) < sims.size() ? sims[i] : 0.0;
    if (!replaceRow && !factMerges(sameFact(target.body, text, bestSim, threshold).match)) continue;
    const std::string replaced = target.body;
    MemoryEntry snapshotRecord;
    snapshotRecord.id = target.id;
    snapshotVersion(root, snapshotRecord, replaced, 3);
    // The replaced text is on disk twice (snapshot and history) before the
    // entry file is replaced.
    appendHistory(root, target.id, replaced, now);
    target.body = text;
    target.last_read = now;
    target.reads += 1;
    if (!writeEntryFile(root, target, text)) return kLtmFailed;
    std::printf("[supersede] %s -> %s (sim=%s)\n", escapeControlBytes(id).c_str(), escapeControlBytes(target.id).c_str(),
                formatG(bestSim).c_str());
    std::fflush(stdout);
    logEventNow(db, id, "superseded",
                "merged into " + target.id + " sim=" + formatF(bestSim) + " newlen=" + std::to_string(text.size()));
    if (changedId) *changedId = target.id;
    if (!upsertEntry(db, toIndexEntry(root, target, std::move(vec)))) return kLtmIndexFailed;
    return kLtmSuperseded;
  }
  if (replaceRow) return kLtmFailed;

  e.created = e.last_read = now;
  if (!writeEntryFile(root, e, text)) return kLtmFailed;
  logEventNow(db, id, "created",
              domain + "/" + type + " imp=" + formatF(importance) + " len=" + std::to_string(text.size()));
  if (changedId) *changedId = id;
  if (!upsertEntry(db, toIndexEntry(root, e, std::move(vec)))) return kLtmIndexFailed;
  return kLtmCreated;
}

std::vector<float> embedMemoryText(const Tokenizer& tokenizer, const Embedder& embedder, const std::string& text) {
  std::vector<float> vec = embedText(tokenizer, embedder, text);
  // A text the tokenizer turns into no tokens at all (an empty one, say) is
  // stored like any other, with a zero vector: it never ranks by similarity
  // and never supersedes, but it is not silently dropped.
  if (vec.empty() && embedder.ready && tokenizer.encode(text, kMaxTokens).empty())
    vec.assign(static_cast<size_t>(embedder.width > 0 ? embedder.width : kDefaultVectorWidth), 0.0f);
  return vec;
}

int ltmWrite(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
             const std::string& type, float importance, const std::string& text, const Tokenizer& tokenizer,
             const Embedder& embedder, double threshold) {
  std::vector<float> vec = embedMemoryText(tokenizer, embedder, text);
  if (vec.empty()) return kLtmFailed;

  // Everything from here on decides on the store's state and writes over it.
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kLtmBusy;

  std::vector<IndexEntry> rows;
  loadEntries(db, rows);
  std::vector<float> sims(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) sims[i] = static_cast<float>(similarity(vec, rows[i].vector));
  return ltmWriteNear(root, db, id, domain, type, importance, text, std::move(vec), rows, sims, threshold);
}

}  // namespace mnemora
