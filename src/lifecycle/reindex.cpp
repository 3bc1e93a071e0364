// The index rebuilt from memory records: rows and vectors with the derived
// rows the retrieval side reads (similarity edges, alias terms).
#include <algorithm>
#include <unordered_map>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "retrieve/retrieve.h"

namespace mnemora {

namespace {

// Entries a row of the neighbour table keeps: twice the edge limit, so a row
// can lose a few neighbours to changed memories and still tell its edges.
constexpr int32_t kNeighbourKeep = 2 * kEdgeNeighbours;

// The similarity edges among the records, found from the neighbour table a
// previous rebuild left beside the index when there is one (only changed
// memories are compared with all), else over every pair. `table` gets the
// table for these records; false when they do not make one (vectors of two
// widths, or one id twice), and then every pair is compared as
// similarityEdges does.
bool similarEdges(const std::string& tablePath, const std::vector<std::string>& ids,
                  const std::vector<std::vector<float>>& vectors, std::vector<Edge>& edges, NeighbourTable& table) {
  std::string bytes;
  NeighbourTable before;
  const bool found = pathKind(tablePath) == PathKind::kFile && readFile(tablePath, bytes) &&
                     decodeNeighbourTable(bytes, before);
  std::string().swap(bytes);
  const bool made = found ? updateNeighbourTable(before, ids, vectors, kEdgeThreshold, kNeighbourKeep,
                                                 kEdgeNeighbours, table)
                          : buildNeighbourTable(ids, vectors, kEdgeThreshold, kNeighbourKeep, table);
  edges = made ? neighbourEdges(table, kEdgeNeighbours) : similarityEdges(ids, vectors, kEdgeThreshold, kEdgeNeighbours);
  return made;
}

}  // namespace

std::string neighbourTablePath(const std::string& dbPath) { return dbPath + ".neighbours"; }

bool rebuildIndex(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                  const std::vector<std::vector<float>>& vectors, RebuildOutcome* outcome) {
  // The neighbour search runs before the index is opened, so the database
  // is locked only while the rows are written.
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const MemoryEntry& e : records) ids.push_back(e.id);
  // One vector per record: a copy only when they are not already so (at
  // 100k memories a copy is 200 MB).
  std::vector<std::vector<float>> padded;
  if (vectors.size() != records.size()) {
    const size_t kept = std::min(vectors.size(), records.size());
    padded.assign(vectors.begin(), vectors.begin() + static_cast<std::ptrdiff_t>(kept));
    padded.resize(records.size());
  }
  DerivedRows derived;
  NeighbourTable table;
  const bool madeTable = similarEdges(neighbourTablePath(dbPath), ids,
                                      vectors.size() == records.size() ? vectors : padded, derived.similar, table);
  std::vector<std::vector<float>>().swap(padded);
  derived.aliases.reserve(records.size());
  for (const MemoryEntry& e : records) derived.aliases.push_back(aliasTerms(e.body));
  const bool written = writeIndexTables(dbPath, records, vectors, derived, outcome);
  // The table is derived from the vectors alone (each row names its vector's
  // fingerprint), so it stays true whatever became of the index; a failed
  // write only costs the next rebuild time.
  if (madeTable) writeFileAtomic(neighbourTablePath(dbPath), encodeNeighbourTable(table), 0600);
  return written;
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
                                       PassVectors&& stored, size_t width, std::vector<std::vector<float>>& vectors) {
  std::unordered_map<std::string, int> files;
  for (const MemoryEntry& e : records) ++files[e.id];
  vectors.assign(records.size(), {});
  std::vector<size_t> toEmbed;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& id = records[i].id;
    const std::vector<float>* given = nullptr;
    std::vector<float>* indexed = nullptr;
    if (files[id] == 1) {
      auto k = known.find(id);
      auto s = k == known.end() ? stored.find(id) : stored.end();
      if (k != known.end()) given = &k->second;
      if (s != stored.end()) indexed = &s->second;
    }
    const std::vector<float>* found = given ? given : indexed;
    if (!found || found->empty() || (width != 0 && found->size() != width)) {
      toEmbed.push_back(i);
      continue;
    }
    // The index's vector is moved, not copied: its id is held by this
    // record alone.
    if (given) vectors[i] = *given;
    else vectors[i] = std::move(*indexed);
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
  // An unreadable index gives none: every body is embedded.
  std::vector<std::vector<float>> vectors;
  embedInto(records, takeIndexedVectors(records, known, indexedVectors(dbPath), 0, vectors), tokenizer, embedder,
            vectors);
  return rebuildIndex(dbPath, records, vectors, outcome);
}

}  // namespace mnemora
