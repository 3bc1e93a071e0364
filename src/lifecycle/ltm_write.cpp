#include <cstdio>
#include <unordered_map>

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

int ltmWrite(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
             const std::string& type, float importance, const std::string& text, const Tokenizer& tokenizer,
             const Embedder& embedder, double threshold) {
  std::vector<float> vec = embedText(tokenizer, embedder, text);
  // A text the tokenizer turns into no tokens at all (an empty one, say) is
  // stored like any other, with a zero vector: it never ranks by similarity
  // and never supersedes, but it is not silently dropped.
  if (vec.empty() && embedder.ready && tokenizer.encode(text, kMaxTokens).empty())
    vec.assign(static_cast<size_t>(embedder.width > 0 ? embedder.width : kDefaultVectorWidth), 0.0f);
  if (vec.empty()) return 0;

  // Everything from here on decides on the store's state and writes over it.
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kLtmBusy;

  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  std::vector<IndexEntry> rows;
  loadEntries(db, rows);
  std::unordered_map<std::string, const std::vector<float>*> vectors;
  vectors.reserve(rows.size());
  for (const IndexEntry& r : rows) vectors.emplace(r.id, &r.vector);  // first row of an id wins

  int best = -1;
  double bestSim = 0.0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) {
      logEventNow(db, id, "skipped", "same id idempotent");
      return 3;
    }
    auto it = vectors.find(entries[i].id);
    if (it == vectors.end()) continue;
    double s = similarity(vec, *it->second);
    if (s > bestSim) {
      bestSim = s;
      best = static_cast<int>(i);
    }
  }

  const int64_t now = nowSeconds();
  if (best >= 0 && bestSim > threshold) {
    MemoryEntry target = entries[static_cast<size_t>(best)];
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
    if (!writeEntryFile(root, target, text)) return 0;
    std::printf("[supersede] %s -> %s (sim=%s)\n", escapeControlBytes(id).c_str(), escapeControlBytes(target.id).c_str(),
                formatG(bestSim).c_str());
    std::fflush(stdout);
    logEventNow(db, id, "superseded",
                "merged into " + target.id + " sim=" + formatF(bestSim) + " newlen=" + std::to_string(text.size()));
    if (!upsertEntry(db, toIndexEntry(root, target, std::move(vec)))) return kLtmIndexFailed;
    return 2;
  }

  MemoryEntry e;
  e.id = id;
  e.domain = domain;
  e.type = type;
  e.cluster = domain;
  e.state = "ltm";
  e.importance = importance;
  e.created = e.last_read = now;
  if (!writeEntryFile(root, e, text)) return 0;
  logEventNow(db, id, "created",
              domain + "/" + type + " imp=" + formatF(importance) + " len=" + std::to_string(text.size()));
  if (!upsertEntry(db, toIndexEntry(root, e, std::move(vec)))) return kLtmIndexFailed;
  return 1;
}

}  // namespace mnemora
