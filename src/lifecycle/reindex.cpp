// The index rebuilt from memory records: rows and vectors with the derived
// rows the retrieval side reads (similarity edges, alias terms).
#include <unordered_map>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "retrieve/retrieve.h"

namespace mnemora {

bool rebuildIndex(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                  const std::vector<std::vector<float>>& vectors, RebuildOutcome* outcome) {
  // The quadratic neighbour search runs before the index is opened, so the
  // database is locked only while the rows are written.
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const MemoryEntry& e : records) ids.push_back(e.id);
  std::vector<std::vector<float>> padded(vectors.begin(), vectors.end());
  padded.resize(records.size());
  DerivedRows derived;
  derived.similar = similarityEdges(ids, padded, kEdgeThreshold, kEdgeNeighbours);
  derived.aliases.reserve(records.size());
  for (const MemoryEntry& e : records) derived.aliases.push_back(aliasTerms(e.body));
  return writeIndexTables(dbPath, records, vectors, derived, outcome);
}

std::vector<std::vector<float>> embedBodies(const std::vector<MemoryEntry>& records, const Tokenizer& tokenizer,
                                            const Embedder& embedder, bool zeroForFailures) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<float> v = embedText(tokenizer, embedder, records[i].body);
    if (v.empty() && zeroForFailures) v.assign(kDefaultVectorWidth, 0.0f);
    vectors.push_back(std::move(v));
    showProgress("embed", i + 1, records.size());
  }
  return vectors;
}

bool reindexFromFiles(const std::string& root, const std::string& dbPath, const Tokenizer& tokenizer,
                      const Embedder& embedder, RebuildOutcome* outcome) {
  std::vector<MemoryEntry> records;
  scanLtm(root, records);
  // Failed embeddings become zero vectors so every memory keeps a row that
  // loads; a zero vector never forms edges or ranks by similarity.
  return rebuildIndex(dbPath, records, embedBodies(records, tokenizer, embedder, true), outcome);
}

PassVectors indexedVectors(const std::string& dbPath) {
  std::vector<IndexEntry> rows;
  PassVectors out;
  // Reading never creates the file.
  if (pathKind(dbPath) == PathKind::kMissing || !loadEntries(dbPath, rows)) return out;
  out.reserve(rows.size());
  for (IndexEntry& r : rows) out.try_emplace(r.id, std::move(r.vector));  // the first row of an id wins
  return out;
}

std::vector<size_t> takeIndexedVectors(const std::vector<MemoryEntry>& records, const PassVectors& known,
                                       const PassVectors& stored, size_t width,
                                       std::vector<std::vector<float>>& vectors) {
  std::unordered_map<std::string, int> files;
  for (const MemoryEntry& e : records) ++files[e.id];
  vectors.assign(records.size(), {});
  std::vector<size_t> toEmbed;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& id = records[i].id;
    const std::vector<float>* found = nullptr;
    if (files[id] == 1) {
      auto it = known.find(id);
      if (it != known.end()) found = &it->second;
      else if ((it = stored.find(id)) != stored.end()) found = &it->second;
    }
    if (!found || found->empty() || (width != 0 && found->size() != width)) {
      toEmbed.push_back(i);
      continue;
    }
    vectors[i] = *found;
  }
  return toEmbed;
}

void embedInto(const std::vector<MemoryEntry>& records, const std::vector<size_t>& positions,
               const Tokenizer& tokenizer, const Embedder& embedder, std::vector<std::vector<float>>& vectors) {
  for (size_t k = 0; k < positions.size(); ++k) {
    std::vector<float> v = embedText(tokenizer, embedder, records[positions[k]].body);
    // As a full re-index does: a failure becomes a zero vector.
    if (v.empty()) v.assign(kDefaultVectorWidth, 0.0f);
    vectors[positions[k]] = std::move(v);
    showProgress("embed", k + 1, positions.size());
  }
}

bool reindexKeepingVectors(const std::string& root, const std::string& dbPath, const Tokenizer& tokenizer,
                           const Embedder& embedder, const PassVectors& known, RebuildOutcome* outcome) {
  std::vector<MemoryEntry> records;
  scanLtm(root, records);
  const PassVectors stored = indexedVectors(dbPath);  // unreadable: every body is embedded
  std::vector<std::vector<float>> vectors;
  embedInto(records, takeIndexedVectors(records, known, stored, 0, vectors), tokenizer, embedder, vectors);
  return rebuildIndex(dbPath, records, vectors, outcome);
}

}  // namespace mnemora
