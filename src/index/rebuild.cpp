// Recreates the derived tables from memory records and their vectors.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "index/index.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {

namespace {

// True when the connection's last failure says the file is not a sound
// database (truncated, overwritten, or with damaged pages).
bool failedAsDamaged(const IndexDb& db) {
  if (!db.db) return false;
  const int code = sqlite3_extended_errcode(db.db) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

enum class FileCheck { kSound, kDamaged, kFailed };

// Checks the file's structure before anything is written: a damaged page
// may sit where none of the rebuild's own statements would look. A check
// that cannot run for another reason (a lock held too long) is a plain
// failure: a sound file is never taken for a damaged one.
FileCheck checkFile(IndexDb& db) {
  std::string verdict;
  db.error.clear();
  db.query("PRAGMA quick_check(1);", {}, [&](sqlite3_stmt* st) { verdict = columnText(st, 0); });
  if (failedAsDamaged(db)) return FileCheck::kDamaged;
  if (!db.error.empty()) return FileCheck::kFailed;
  return verdict == "ok" ? FileCheck::kSound : FileCheck::kDamaged;
}

// Whether the index holds the table `name`; false when the look-up fails.
bool findTable(IndexDb& db, const std::string& name, bool& present) {
  present = false;
  return db.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1;", {sqlText(name)},
                  [&](sqlite3_stmt*) { present = true; });
}

// Edges learned from use (co-activation, Hebbian updates, links made by
// serve) carry a non-zero last_co; similarity edges of a rebuild carry 0.
bool loadLearnedEdges(IndexDb& db, std::vector<Edge>& out) {
  bool hasTable = false;
  if (!findTable(db, "edges", hasTable)) return false;
  if (!hasTable) return true;
  return db.query("SELECT a,b,w,last_co FROM edges WHERE last_co<>0;", {}, [&](sqlite3_stmt* st) {
    Edge e;
    columnTextInto(st, 0, e.a);
    columnTextInto(st, 1, e.b);
    e.w = static_cast<float>(sqlite3_column_double(st, 2));
    e.last_co = sqlite3_column_int64(st, 3);
    out.push_back(std::move(e));
  });
}

// The order in which the index holds its rows now (the order memories were
// written or imported in); ids that are not there are absent from the map.
bool loadRowOrder(IndexDb& db, std::unordered_map<std::string, int64_t>& out) {
  bool hasTable = false;
  if (!findTable(db, "entries", hasTable)) return false;
  if (!hasTable) return true;
  return db.query("SELECT id FROM vectors ORDER BY rowid;", {}, [&](sqlite3_stmt* st) {
    std::string id;
    columnTextInto(st, 0, id);
    out.emplace(std::move(id), static_cast<int64_t>(out.size()));
  });
}

// Whether the vectors table is there exactly as a rebuild creates it, so
// its rows can be brought up to date where they are: most vectors come
// through a rebuild unchanged, and they are most of the file.
bool vectorsTableInShape(IndexDb& db, bool& inShape) {
  inShape = false;
  std::string sql = kCreateVectors;
  if (!sql.empty() && sql.back() == ';') sql.pop_back();  // the schema keeps the text without it
  return db.query("SELECT sql FROM sqlite_master WHERE type='table' AND name='vectors';", {},
                  [&](sqlite3_stmt* st) { inShape = columnText(st, 0) == sql; });
}

// Brings the kept vectors table to the rows a new one would get: rows of ids
// that lost their memory or their vector go, a changed vector is rewritten in
// its row, and new memories' rows follow in the order given, so the rows
// stand in the order a new table would give them.
bool updateVectorRows(IndexDb& db, const std::vector<MemoryEntry>& records,
                      const std::vector<std::vector<float>>& vectors, const std::vector<size_t>& order,
                      const std::unordered_map<std::string, int64_t>& previous) {
  // As in a new table, where later rows of an id are ignored: an id's row
  // holds the vector of its first record in `order` that has one.
  auto hasVector = [&](size_t i) { return i < vectors.size() && !vectors[i].empty(); };
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i : order) {
    if (hasVector(i)) first.emplace(records[i].id, i);
  }
  bool ok = true;
  // The change log's triggers (see installChangeLog) go with the table's
  // rewrite, as they go with every table a rebuild drops: whoever keeps the
  // log puts them back, and a broken log never blocks a rebuild.
  for (const char* what : {"_added", "_changed", "_removed"})
    ok = ok && db.exec(std::string("DROP TRIGGER IF EXISTS vectors") + what + ";");
  for (const auto& [id, rank] : previous) {
    if (!first.count(id)) ok = ok && db.run("DELETE FROM vectors WHERE id=?1;", {sqlText(id)});
  }
  for (size_t k = 0; ok && k < order.size(); ++k) {
    const size_t i = order[k];
    const std::string& id = records[i].id;
    if (!hasVector(i) || first.at(id) != i) continue;
    const std::string blob = encodeVector(vectors[i]);
    const SqlValue dim = sqlInteger(static_cast<int64_t>(vectors[i].size()));
    if (previous.count(id)) {
      ok = db.run("UPDATE vectors SET dim=?2, vec=?3 WHERE id=?1 AND (dim IS NOT ?2 OR vec IS NOT ?3);",
                  {sqlText(id), dim, sqlBlob(blob)});
    } else {
      ok = db.run("INSERT INTO vectors VALUES (?1,?2,?3);", {sqlText(id), dim, sqlBlob(blob)});
    }
  }
  return ok;
}

// The whole rewrite as one chain of steps inside one transaction: the first
// failing step ends it, and the caller rolls back.
bool writeDerivedTables(IndexDb& db, const std::vector<MemoryEntry>& records,
                        const std::vector<std::vector<float>>& vectors, const DerivedRows& derived) {
  const std::vector<Edge>& similar = derived.similar;
  if (!db.exec("BEGIN IMMEDIATE;")) return false;
  std::vector<Edge> learned;
  if (!loadLearnedEdges(db, learned) || !db.error.empty()) return false;
  // Rows keep the order they had (the write order, which the hybrid ranking
  // reads); memories new to the index follow in the order given. An id given
  // twice keeps its first record first, so the first one still wins.
  std::unordered_map<std::string, int64_t> previous;
  if (!loadRowOrder(db, previous) || !db.error.empty()) return false;
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](size_t i) {
    auto it = previous.find(records[i].id);
    return it == previous.end() ? INT64_MAX : it->second;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return rank(x) < rank(y); });
  // The kept table's order is read through the entries table's presence
  // (see loadRowOrder): without it every row is written anew.
  bool keepVectors = false, hasEntries = false;
  if (!vectorsTableInShape(db, keepVectors) || !findTable(db, "entries", hasEntries) || !db.error.empty()) return false;
  keepVectors = keepVectors && hasEntries;
  bool ok = true;
  for (const char* sql : {"DROP TABLE IF EXISTS entries;", "DROP TABLE IF EXISTS stats;",
                          "DROP TABLE IF EXISTS edges;", "DROP TABLE IF EXISTS aliases;"})
    ok = ok && db.exec(sql);
  if (!keepVectors) ok = ok && db.exec("DROP TABLE IF EXISTS vectors;") && db.exec(kCreateVectors);
  ok = ok && db.exec(kCreateEventsIfMissing);
  for (const char* sql : {kCreateEntries, kCreateStats, kCreateEdges, kCreateAliases})
    ok = ok && db.exec(sql);
  if (!ok || (keepVectors && !updateVectorRows(db, records, vectors, order, previous))) return false;

  // A repeated id is ignored on the primary key: the first one wins.
  for (size_t k = 0; ok && k < order.size(); ++k) {
    const size_t i = order[k];
    const MemoryEntry& e = records[i];
    ok = db.run("INSERT OR IGNORE INTO entries VALUES (?1,?2,?3,?4,?5,?6,CAST(?7 AS REAL),?8,?9,?10,?11);",
                {sqlText(e.id), sqlText(e.path), sqlText(e.domain), sqlText(e.type), sqlText(e.cluster),
                 sqlText(e.state), sqlReal(e.importance), sqlInteger(e.created), sqlInteger(e.last_read),
                 sqlInteger(e.reads), sqlInteger(e.level)});
    if (ok && !keepVectors && i < vectors.size() && !vectors[i].empty()) {
      std::string blob = encodeVector(vectors[i]);
      ok = db.run("INSERT OR IGNORE INTO vectors VALUES (?1,?2,?3);",
                  {sqlText(e.id), sqlInteger(static_cast<int64_t>(vectors[i].size())), sqlBlob(blob)});
    }
    showProgress("rebuild rows", k + 1, records.size());
  }
  for (size_t i = 0; ok && i < similar.size(); ++i) {
    const Edge& edge = similar[i];
    ok = db.run("INSERT OR IGNORE INTO edges VALUES (?1,?2,CAST(?3 AS REAL),0);",
                {sqlText(edge.a), sqlText(edge.b), sqlReal(edge.w)});
  }
  // Learned edges between memories that still exist keep their weight and
  // time; they replace a similarity edge on the same pair.
  std::unordered_set<std::string> live;
  for (const MemoryEntry& e : records) live.insert(e.id);
  for (size_t i = 0; ok && i < learned.size(); ++i) {
    const Edge& edge = learned[i];
    if (!live.count(edge.a) || !live.count(edge.b)) continue;
    ok = db.run("INSERT OR REPLACE INTO edges VALUES (?1,?2,?3,?4);",
                {sqlText(edge.a), sqlText(edge.b), sqlReal(edge.w), sqlInteger(edge.last_co)});
  }
  for (size_t i = 0; ok && i < records.size() && i < derived.aliases.size(); ++i) {
    for (const std::string& term : derived.aliases[i]) {
      ok = db.run("INSERT INTO aliases VALUES (?1,?2);", {sqlText(term), sqlText(records[i].id)});
      if (!ok) break;
    }
  }
  return ok && db.exec("COMMIT;");
}

// Moves a damaged database file (and its WAL companions) aside under a new
// name; it is derived data, but never deleted. "" when it could not be moved.
std::string moveAside(const std::string& dbPath) {
  const std::string aside = dbPath + ".damaged-" + std::to_string(nowSeconds());
  std::string target = aside;
  for (int i = 1; pathKind(target) != PathKind::kMissing && i < 100; ++i) target = aside + "_" + std::to_string(i);
  if (!renameNoReplace(dbPath, target)) return "";
  for (const char* suffix : {"-wal", "-shm"}) {
    if (pathKind(dbPath + suffix) == PathKind::kFile) renameNoReplace(dbPath + suffix, target + suffix);
  }
  return target;
}

bool rebuildOnce(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                 const std::vector<std::vector<float>>& vectors, const DerivedRows& derived, bool& damaged,
                 std::string& error) {
  damaged = false;
  IndexDb db;
  if (!db.open(dbPath)) {
    error = db.error;
    return false;
  }
  switch (checkFile(db)) {
    case FileCheck::kSound: break;
    case FileCheck::kDamaged:
      damaged = true;
      error = db.error.empty() ? "database disk image is malformed" : db.error;
      return false;
    case FileCheck::kFailed:
      error = db.error;
      return false;
  }
  db.error.clear();
  if (writeDerivedTables(db, records, vectors, derived)) return true;
  damaged = failedAsDamaged(db);
  error = db.error.empty() ? "rebuild failed" : db.error;
  db.exec("ROLLBACK;");
  return false;
}

}  // namespace

bool writeIndexTables(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                      const std::vector<std::vector<float>>& vectors, const DerivedRows& derived,
                      RebuildOutcome* outcome) {
  RebuildOutcome local;
  RebuildOutcome& out = outcome ? *outcome : local;
  out = RebuildOutcome();
  ensureParentDirectory(dbPath);

  bool damaged = false;
  if (rebuildOnce(dbPath, records, vectors, derived, damaged, out.error)) return true;
  if (!damaged) return false;
  // Everything but the event log is derived from the files: a damaged file
  // is moved aside (it may still hold events worth reading) and recreated.
  out.movedAside = moveAside(dbPath);
  if (out.movedAside.empty()) {
    out.error = "damaged index could not be moved aside: " + out.error;
    return false;
  }
  return rebuildOnce(dbPath, records, vectors, derived, damaged, out.error);
}

}  // namespace mnemora
