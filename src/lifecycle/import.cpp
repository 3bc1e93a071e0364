// Bulk import of a memories file: near-duplicates merge into their nearest
// memory, everything else becomes a new memory, and the index is rebuilt
// once from the resulting set (the memories it held keep their vectors).
#include <cstdio>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "retrieve/retrieve.h"

namespace mnemora {

namespace {

// Rows not yet in the matrix (appended or replaced since it was built) are
// compared one by one; past this many the matrix is built again.
constexpr size_t kLooseRows = 512;

// The vector list with a nearest-row search: most rows sit in a contiguous
// VectorMatrix, the few changed since it was built are compared directly.
class NearestSearch {
 public:
  explicit NearestSearch(std::vector<std::vector<float>> vectors) : vectors_(std::move(vectors)) { rebuild(); }

  void append(std::vector<float> v) {
    vectors_.push_back(std::move(v));
    loose_.push_back(vectors_.size() - 1);
    maybeRebuild();
  }
  void replace(size_t i, std::vector<float> v) {
    vectors_[i] = std::move(v);
    if (i < built_ && stale_.insert(i).second) loose_.push_back(i);
    maybeRebuild();
  }

  const std::vector<std::vector<float>>& vectors() const { return vectors_; }

  // Up to `limit` rows with a similarity above max(floor, 0), most similar
  // first (equal: earlier row first).
  std::vector<std::pair<size_t, double>> closest(const std::vector<float>& q, double floor, size_t limit) {
    scores_.resize(vectors_.size());
    if (built_ > 0) matrix_.dotAll(std::span<const float>(q), scores_.data());
    for (size_t i : loose_) scores_[i] = static_cast<float>(similarity(q, vectors_[i]));
    std::vector<std::pair<size_t, double>> out;
    for (size_t i = 0; i < vectors_.size(); ++i) {
      if (scores_[i] > 0 && scores_[i] > floor) out.emplace_back(i, scores_[i]);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > limit) out.resize(limit);
    return out;
  }

 private:
  void rebuild() {
    matrix_ = VectorMatrix::fromVectors(vectors_);
    built_ = vectors_.size();
    loose_.clear();
    stale_.clear();
  }
  void maybeRebuild() {
    if (loose_.size() > kLooseRows) rebuild();
  }

  std::vector<std::vector<float>> vectors_;
  VectorMatrix matrix_;
  size_t built_ = 0;
  std::vector<size_t> loose_;
  std::unordered_set<size_t> stale_;
  std::vector<float> scores_;
};

}  // namespace

ImportCounts importMemories(const std::string& file, const std::string& root, const std::string& db,
                            const Tokenizer& tokenizer, const Embedder& embedder, double dupThreshold) {
  // Embedding comes first, without the lock: every record, and every memory
  // body the index holds no vector for (of the records' width) as the tree
  // holds it now. Under the lock the tree is scanned again and only bodies
  // written meanwhile by other processes are embedded, so the rebuilt index
  // keeps their memories. A memory the index holds keeps its vector there.
  std::vector<MemoryRecord> records;
  readMemoryRecords(file, records);
  std::vector<std::vector<float>> recordVectors(records.size());
  size_t width = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    recordVectors[r] = embedText(tokenizer, embedder, records[r].text);
    if (width == 0) width = recordVectors[r].size();
    showProgress("embed", r + 1, records.size());
  }
  std::unordered_map<std::string, std::vector<float>> bodyVectors;
  {
    std::vector<MemoryEntry> early;
    scanLtm(root, early);
    std::vector<std::vector<float>> vecs;
    const std::vector<size_t> missing = takeIndexedVectors(early, {}, indexedVectors(db), width, vecs);
    embedInto(early, missing, tokenizer, embedder, vecs);
    for (size_t i : missing) bodyVectors.emplace(early[i].body, std::move(vecs[i]));
  }

  ImportCounts counts;
  FileLock lock;
  const LockStatus status = lockRoot(root, lock);
  if (status != LockStatus::kHeld) {
    counts.busy = true;
    return counts;
  }
  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  std::vector<std::vector<float>> entryVectors;
  for (size_t i : takeIndexedVectors(entries, {}, indexedVectors(db), width, entryVectors)) {
    auto it = bodyVectors.find(entries[i].body);
    if (it != bodyVectors.end()) {
      entryVectors[i] = it->second;
      continue;
    }
    std::vector<float> v = embedText(tokenizer, embedder, entries[i].body);
    if (v.empty()) v.assign(kDefaultVectorWidth, 0.0f);
    entryVectors[i] = std::move(v);
  }
  bodyVectors.clear();
  NearestSearch search(std::move(entryVectors));
  std::unordered_set<std::string> ids;
  for (const MemoryEntry& e : entries) ids.insert(e.id);

  for (size_t r = 0; r < records.size(); ++r) {
    showProgress("import", r + 1, records.size());
    const MemoryRecord& rec = records[r];
    std::vector<float> vec = std::move(recordVectors[r]);
    if (vec.empty()) {
      ++counts.failed;
      continue;
    }
    const int64_t now = nowSeconds();
    // The closest memory that states the same fact; memories that only read
    // alike (another person, another host, another value) are left alone.
    double sim = 0.0;
    int64_t best = -1;
    for (const auto& [row, s] : search.closest(vec, factFloor(dupThreshold), kFactCandidates)) {
      if (factMerges(sameFact(entries[row].body, rec.text, s, dupThreshold).match)) {
        best = static_cast<int64_t>(row);
        sim = s;
        break;
      }
    }
    if (best >= 0) {
      MemoryEntry merged = entries[static_cast<size_t>(best)];
      // The replaced text is kept the way a supersession keeps it (a version
      // with the memory's header, and a history record) before the file is
      // rewritten; without a copy the merge does not happen.
      const std::string replaced = merged.body;
      const bool keeps = replaced != rec.text;
      if (keeps) {
        if (!replaced.empty() && !snapshotVersion(root, merged, replaced, kVersionsKept)) {
          ++counts.failed;
          std::fprintf(stderr, "[fail] %s: text of %s could not be kept, not merged\n", rec.id.c_str(),
                       merged.id.c_str());
          continue;
        }
        appendHistory(root, merged.id, replaced, now);
      }
      merged.body = rec.text;
      merged.last_read = now;
      merged.reads += 1;
      // Rewritten where the scan found it, so the memory keeps one file.
      const bool written = merged.path.empty() ? writeEntryFile(root, merged, merged.body)
                                               : writeEntryFileAt(merged.path, merged, merged.body);
      if (!written) {
        ++counts.failed;
        std::fprintf(stderr, "[fail] %s: entry file of %s not written\n", rec.id.c_str(), merged.id.c_str());
        continue;
      }
      if (merged.path.empty()) merged.path = entryPath(root, merged);
      entries[static_cast<size_t>(best)] = std::move(merged);
      search.replace(static_cast<size_t>(best), std::move(vec));
      ++counts.merged;
      const std::string& into = entries[static_cast<size_t>(best)].id;
      std::fputs(formatImportMergeLine(rec.id, into, sim).c_str(), stdout);
      // Where the replaced text was kept, right below the merge that
      // replaced it.
      if (keeps) {
        counts.kept.push_back(into);
        std::fputs(formatImportKeptLine(root, into).c_str(), stdout);
      }
      continue;
    }

    if (ids.count(rec.id) != 0) {
      // Adding it would overwrite or shadow the memory of that id.
      ++counts.failed;
      std::fprintf(stderr, "[fail] %s: id exists, record skipped\n", rec.id.c_str());
      continue;
    }
    MemoryEntry e;
    e.id = rec.id;
    e.domain = rec.domain;
    e.type = rec.type;
    e.cluster = rec.domain;
    e.state = "ltm";
    e.importance = rec.importance;
    e.created = e.last_read = now;
    e.reads = 0;
    e.level = 0;
    e.body = rec.text;
    if (!writeEntryFile(root, e, e.body)) {
      ++counts.failed;
      std::fprintf(stderr, "[fail] %s: entry file not written\n", rec.id.c_str());
      continue;
    }
    e.path = entryPath(root, e);
    ids.insert(e.id);
    entries.push_back(std::move(e));
    search.append(std::move(vec));
    ++counts.imported;
  }
  std::fflush(stdout);

  // The index must reflect exactly the entry list, vectors in step with it.
  RebuildOutcome outcome;
  if (!rebuildIndex(db, entries, search.vectors(), &outcome)) {
    std::fputs("[fail] rebuild index\n", stderr);
    counts.indexFailed = true;
  }
  return counts;
}

}  // namespace mnemora
