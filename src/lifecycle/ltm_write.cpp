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

// The entry file at `path` when it still holds memory `id`.
bool readEntryOf(const std::string& path, const std::string& id, MemoryEntry& out) {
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
                 std::string* changedId) {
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
  for (const IndexEntry& r : rows) {
    if (r.id == id && readEntryOf(r.path, id, found)) {
      logEventNow(db, id, "skipped", "same id idempotent");
      return kLtmSkipped;
    }
  }
  if (isSafeName(id) && readEntryOf(entryPath(root, e), id, found)) {
    logEventNow(db, id, "skipped", "same id idempotent");
    return kLtmSkipped;
  }

  // The candidates above the threshold, most similar first (equal: earlier
  // row first); the first whose file still holds it is replaced.
  std::vector<int32_t> near;
  for (size_t i = 0; i < rows.size() && i < sims.size(); ++i) {
    if (sims[i] > 0 && sims[i] > threshold) near.push_back(static_cast<int32_t>(i));
  }
  std::stable_sort(near.begin(), near.end(), [&](int32_t a, int32_t b) { return sims[a] > sims[b]; });
  const int64_t now = nowSeconds();
  for (int32_t i : near) {
    MemoryEntry target;
    if (!readEntryOf(rows[i].path, rows[i].id, target)) continue;
    const double bestSim = sims[i];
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
    std::printf("[supersede] %s -> %s (sim=%s)\n", id.c_str(), target.id.c_str(), formatG(bestSim).c_str());
    std::fflush(stdout);
    logEventNow(db, id, "superseded",
                "merged into " + target.id + " sim=" + formatF(bestSim) + " newlen=" + std::to_string(text.size()));
    if (changedId) *changedId = target.id;
    upsertEntry(db, toIndexEntry(root, target, std::move(vec)));
    return kLtmSuperseded;
  }

  e.created = e.last_read = now;
  if (!writeEntryFile(root, e, text)) return kLtmFailed;
  logEventNow(db, id, "created",
              domain + "/" + type + " imp=" + formatF(importance) + " len=" + std::to_string(text.size()));
  if (changedId) *changedId = id;
  upsertEntry(db, toIndexEntry(root, e, std::move(vec)));
  return kLtmCreated;
}

int ltmWrite(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
             const std::string& type, float importance, const std::string& text, const Tokenizer& tokenizer,
             const Embedder& embedder, double threshold) {
  std::vector<float> vec = embedText(tokenizer, embedder, text);
  if (vec.empty()) return kLtmFailed;
  std::vector<IndexEntry> rows;
  loadEntries(db, rows);
  std::vector<float> sims(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) sims[i] = static_cast<float>(similarity(vec, rows[i].vector));
  return ltmWriteNear(root, db, id, domain, type, importance, text, std::move(vec), rows, sims, threshold);
}

}  // namespace mnemora
