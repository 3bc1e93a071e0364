// Bulk import of a memories file: near-duplicates merge into their nearest
// memory, everything else becomes a new memory, and the index is rebuilt
// once from the resulting set.
#include <cstdio>
#include <span>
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

  // The first row with the largest similarity above 0, or -1.
  int64_t nearest(const std::vector<float>& q, double& bestSim) {
    scores_.resize(vectors_.size());
    if (built_ > 0) matrix_.dotAll(std::span<const float>(q), scores_.data());
    for (size_t i : loose_) scores_[i] = static_cast<float>(similarity(q, vectors_[i]));
    int64_t best = -1;
    bestSim = 0.0;
    for (size_t i = 0; i < vectors_.size(); ++i) {
      if (scores_[i] > bestSim) {
        bestSim = scores_[i];
        best = static_cast<int64_t>(i);
      }
    }
    return best;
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
  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  NearestSearch search(embedBodies(entries, tokenizer, embedder, true));
  std::unordered_set<std::string> ids;
  for (const MemoryEntry& e : entries) ids.insert(e.id);

  std::vector<MemoryRecord> records;
  readMemoryRecords(file, records);

  ImportCounts counts;
  for (size_t r = 0; r < records.size(); ++r) {
    showProgress("import", r + 1, records.size());
    const MemoryRecord& rec = records[r];
    std::vector<float> vec = embedText(tokenizer, embedder, rec.text);
    if (vec.empty()) {
      ++counts.failed;
      continue;
    }
    const int64_t now = nowSeconds();
    double sim = 0.0;
    const int64_t best = search.nearest(vec, sim);
    if (best >= 0 && sim > dupThreshold) {
      MemoryEntry merged = entries[static_cast<size_t>(best)];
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
      std::fputs(formatImportMergeLine(rec.id, entries[static_cast<size_t>(best)].id, sim).c_str(), stdout);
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
