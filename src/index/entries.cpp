// Entry and vector rows: upsert, delete and the whole-index load.
#include <sqlite3.h>

#include "index/index.h"

namespace mnemora {

bool upsertEntry(const std::string& dbPath, const IndexEntry& entry) {
  ensureParentDirectory(dbPath);
  IndexDb db;
  if (!db.open(dbPath)) return false;
  db.error.clear();  // a pragma the file refused is not a failed write
  bool ok = db.exec(kCreateEventsIfMissing);
  ok = db.exec(kCreateEntriesIfMissing) && ok;
  ok = db.exec(kCreateVectorsIfMissing) && ok;
  ok = ok && db.exec("BEGIN;");
  ok = ok && db.run("INSERT OR REPLACE INTO entries VALUES (?1,?2,?3,?4,?5,?6,CAST(?7 AS REAL),?8,?9,?10,?11);",
         {sqlText(entry.id), sqlText(entry.path), sqlText(entry.domain), sqlText(entry.type),
          sqlText(entry.cluster), sqlText(entry.state), sqlReal(entry.importance), sqlInteger(entry.created),
          sqlInteger(entry.last_read), sqlInteger(entry.reads), sqlInteger(entry.level)});
  // Without a new vector the stored one (if any) stays in place.
  if (ok && !entry.vector.empty()) {
    std::string blob = encodeVector(entry.vector);
    ok = db.run("INSERT OR REPLACE INTO vectors VALUES (?1,?2,?3);",
                {sqlText(entry.id), sqlInteger(static_cast<int32_t>(entry.vector.size())), sqlBlob(blob)});
  }
  ok = ok && db.exec("COMMIT;");
  if (!ok) db.exec("ROLLBACK;");
  db.close();
  return ok;
}

bool deleteEntry(const std::string& dbPath, const std::string& id) {
  IndexDb db;
  if (!db.open(dbPath)) return false;
  db.exec("BEGIN;");
  db.run("DELETE FROM entries WHERE id=?1;", {sqlText(id)});
  db.run("DELETE FROM vectors WHERE id=?1;", {sqlText(id)});
  db.run("DELETE FROM edges WHERE a=?1 OR b=?1;", {sqlText(id)});
  db.run("DELETE FROM aliases WHERE id=?1;", {sqlText(id)});
  db.exec("COMMIT;");
  db.close();
  return true;
}

namespace {

// Rows come in the order of the vectors table: a memory whose vector is
// written again moves to the end, one whose entry alone changes stays.
// `order` receives each row's vectors rowid when given; `ids`, when given,
// limits the rows to those memories; `sink`, when given, takes each vector
// in place of the row.
bool loadEntryRows(const std::string& dbPath, std::vector<IndexEntry>& out, std::vector<int64_t>* order,
                   const std::vector<std::string>* ids, const VectorSink* sink = nullptr) {
  IndexDb db;
  if (!db.openPlain(dbPath)) return false;
  const size_t before = out.size();
  const size_t orderBefore = order ? order->size() : 0;
  if (!ids) {
    // Size the list once: the entries count bounds the join.
    int64_t count = 0;
    db.query("SELECT COUNT(*) FROM entries;", {}, [&](sqlite3_stmt* st) { count = sqlite3_column_int64(st, 0); });
    // With room for an eighth more: the rows a service adds later would
    // otherwise move every row on the first addition.
    if (count > 0 && out.capacity() < before + static_cast<size_t>(count)) {
      out.reserve(before + static_cast<size_t>(count) + static_cast<size_t>(count) / 8);
      // Filled once, end to end: in large pages, far fewer faults.
      adviseLargePages(out.data() + before, (out.capacity() - before) * sizeof(IndexEntry));
    }
    if (sink && sink->expect) sink->expect(sink->self, count);
  }
  std::vector<float> scratch;
  auto onRow = [&](sqlite3_stmt* st) {
    IndexEntry& e = out.emplace_back();
    columnTextInto(st, 0, e.id);
    columnTextInto(st, 1, e.path);
    columnTextInto(st, 2, e.domain);
    columnTextInto(st, 3, e.type);
    columnTextInto(st, 4, e.cluster);
    columnTextInto(st, 5, e.state);
    e.importance = static_cast<float>(sqlite3_column_double(st, 6));
    e.created = sqlite3_column_int64(st, 7);
    e.last_read = sqlite3_column_int64(st, 8);
    e.reads = sqlite3_column_int(st, 9);
    e.level = sqlite3_column_int(st, 10);
    int dim = sqlite3_column_int(st, 11);
    const void* blob = sqlite3_column_blob(st, 12);
    int bytes = sqlite3_column_bytes(st, 12);
    if (sink) {
      decodeVector(blob, bytes, dim, scratch);
      sink->take(sink->self, scratch);
    } else {
      decodeVector(blob, bytes, dim, e.vector);
    }
    if (order) order->push_back(sqlite3_column_int64(st, 13));
  };
  const std::string columns =
      "SELECT e.id,e.path,e.domain,e.type,e.cluster,e.state,e.importance,e.created,e.last_read,e.reads,e.level,"
      "v.dim,v.vec,v.rowid FROM entries e JOIN vectors v ON v.id=e.id";
  bool ok = true;
  db.error.clear();
  if (!ids) {
    ok = db.query(columns + " ORDER BY v.rowid;", {}, onRow);
  } else {
    for (const std::string& id : *ids) {
      ok = ok && db.query(columns + " WHERE v.id=?1;", {sqlText(id)}, onRow);
    }
  }
  // A step that failed part-way (a damaged page) must not pass for the
  // whole index.
  ok = ok && db.error.empty();
  db.close();
  if (!ok) {
    out.resize(before);
    if (order) order->resize(orderBefore);
  }
  return ok;
}

}  // namespace

bool indexReadable(const std::string& dbPath, std::string& error) {
  if (pathKind(dbPath) == PathKind::kMissing) return true;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = handle ? sqlite3_errmsg(handle) : "open failed";
    sqlite3_close(handle);
    return false;
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // The schema must read; when it lists the entries table, every row of the
  // join the load runs must read too (a damaged page fails it part-way).
  char* msg = nullptr;
  bool hasEntries = false;
  int rc = sqlite3_exec(
      handle, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='entries';",
      [](void* flag, int, char**, char**) {
        *static_cast<bool*>(flag) = true;
        return 0;
      },
      &hasEntries, &msg);
  if (rc == SQLITE_OK && hasEntries) {
    sqlite3_free(msg);
    msg = nullptr;
    rc = sqlite3_exec(handle, "SELECT e.id,v.dim,v.vec FROM entries e JOIN vectors v ON v.id=e.id;", nullptr, nullptr,
                      &msg);
  }
  if (rc != SQLITE_OK) error = msg ? msg : "exec failed";
  sqlite3_free(msg);
  sqlite3_close(handle);
  return rc == SQLITE_OK;
}

bool loadEntries(const std::string& dbPath, std::vector<IndexEntry>& out) {
  return loadEntryRows(dbPath, out, nullptr, nullptr);
}

bool loadEntriesInOrder(const std::string& dbPath, std::vector<IndexEntry>& out, std::vector<int64_t>& order) {
  return loadEntryRows(dbPath, out, &order, nullptr);
}

bool loadEntriesInOrder(const std::string& dbPath, std::vector<IndexEntry>& out, std::vector<int64_t>& order,
                        const VectorSink& sink) {
  return loadEntryRows(dbPath, out, &order, nullptr, &sink);
}

bool loadEntriesOf(const std::string& dbPath, const std::vector<std::string>& ids, std::vector<IndexEntry>& out,
                   std::vector<int64_t>& order) {
  return loadEntryRows(dbPath, out, &order, &ids);
}

}  // namespace mnemora
