// The index rebuilt from memory records: rows and vectors with the derived
// rows the retrieval side reads (similarity edges, alias terms).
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

}  // namespace mnemora
