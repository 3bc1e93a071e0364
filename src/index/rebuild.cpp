// Recreates the derived tables from memory records and their vectors.
#include "embed/embed.h"
#include "index/index.h"
#include "platform/platform.h"
#include "retrieve/retrieve.h"
#include "store/store.h"

namespace mnemora {

bool rebuildIndex(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                  const std::vector<std::vector<float>>& vectors) {
  ensureParentDirectory(dbPath);
  IndexDb db;
  if (!db.open(dbPath)) return false;
  for (const char* sql : {"DROP TABLE IF EXISTS entries;", "DROP TABLE IF EXISTS vectors;",
                          "DROP TABLE IF EXISTS stats;", "DROP TABLE IF EXISTS edges;",
                          "DROP TABLE IF EXISTS aliases;"})
    db.exec(sql);
  db.exec(kCreateEventsIfMissing);
  for (const char* sql : {kCreateEntries, kCreateVectors, kCreateStats, kCreateEdges, kCreateAliases}) db.exec(sql);
  db.exec("BEGIN;");

  // A repeated id fails its inserts on the primary key: the first one wins.
  for (size_t i = 0; i < records.size(); ++i) {
    const MemoryEntry& e = records[i];
    db.run("INSERT INTO entries VALUES (?1,?2,?3,?4,?5,?6,CAST(?7 AS REAL),?8,?9,?10,?11);",
           {sqlText(e.id), sqlText(e.path), sqlText(e.domain), sqlText(e.type), sqlText(e.cluster),
            sqlText(e.state), sqlReal(e.importance), sqlInteger(e.created), sqlInteger(e.last_read),
            sqlInteger(e.reads), sqlInteger(e.level)});
    if (i < vectors.size() && !vectors[i].empty()) {
      std::string blob = encodeVector(vectors[i]);
      db.run("INSERT INTO vectors VALUES (?1,?2,?3);",
             {sqlText(e.id), sqlInteger(static_cast<int64_t>(vectors[i].size())), sqlBlob(blob)});
    }
    showProgress("rebuild rows", i + 1, records.size());
  }

  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const MemoryEntry& e : records) ids.push_back(e.id);
  std::vector<std::vector<float>> padded(vectors.begin(), vectors.end());
  padded.resize(records.size());
  for (const Edge& edge : similarityEdges(ids, padded, kEdgeThreshold, kEdgeNeighbours)) {
    db.run("INSERT INTO edges VALUES (?1,?2,CAST(?3 AS REAL),0);",
           {sqlText(edge.a), sqlText(edge.b), sqlReal(edge.w)});
  }

  for (size_t i = 0; i < records.size(); ++i) {
    for (const std::string& term : aliasTerms(records[i].body))
      db.run("INSERT INTO aliases VALUES (?1,?2);", {sqlText(term), sqlText(records[i].id)});
  }
  db.exec("COMMIT;");
  db.close();
  return true;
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
                      const Embedder& embedder) {
  std::vector<MemoryEntry> records;
  scanLtm(root, records);
  // Failed embeddings become zero vectors so every memory keeps a row that
  // loads; a zero vector never forms edges or ranks by similarity.
  return rebuildIndex(dbPath, records, embedBodies(records, tokenizer, embedder, true));
}

}  // namespace mnemora
