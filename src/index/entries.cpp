// Entry and vector rows: upsert, delete and the whole-index load.
#include <sqlite3.h>

#include <string_view>
#include <unordered_map>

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
  // An update in place keeps the row's place (its rowid): a rewritten
  // memory stays where it was written among the others, which the write
  // order of the hybrid ranking and the cache's row order both follow.
  ok = ok && db.run("INSERT INTO entries VALUES (?1,?2,?3,?4,?5,?6,CAST(?7 AS REAL),?8,?9,?10,?11) "
                    "ON CONFLICT(id) DO UPDATE SET path=excluded.path, domain=excluded.domain, type=excluded.type, "
                    "cluster=excluded.cluster, state=excluded.state, importance=excluded.importance, "
                    "created=excluded.created, last_read=excluded.last_read, reads=excluded.reads, "
                    "level=excluded.level;",
         {sqlText(entry.id), sqlText(entry.path), sqlText(entry.domain), sqlText(entry.type),
          sqlText(entry.cluster), sqlText(entry.state), sqlReal(entry.importance), sqlInteger(entry.created),
          sqlInteger(entry.last_read), sqlInteger(entry.reads), sqlInteger(entry.level)});
  // Without a new vector the stored one (if any) stays in place.
  if (ok && !entry.vector.empty()) {
    std::string blob = encodeVector(entry.vector);
    ok = db.run("INSERT INTO vectors VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET dim=excluded.dim, "
                "vec=excluded.vec;",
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

// The whole-index load's two scans; a readable index reads through both.
constexpr char kEntriesScan[] =
    "SELECT id,path,domain,type,cluster,state,importance,created,last_read,reads,level FROM entries;";
constexpr char kVectorsScan[] = "SELECT id,dim,vec,rowid FROM vectors ORDER BY rowid;";

// An id as the join on ids compares them: a NULL id names nothing, and a
// text and a blob with the same bytes are different ids.
enum class IdClass : uint8_t { kNull, kText, kBlob };

IdClass idClass(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      return IdClass::kNull;
    case SQLITE_BLOB:
      return IdClass::kBlob;
    default:
      return IdClass::kText;
  }
}

void readEntryColumns(sqlite3_stmt* st, IndexEntry& e) {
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
}

// A row's vector from columns dim, vec and the vectors rowid (from `col`
// on): to the sink when there is one (through `scratch`), else into `row`;
// the rowid, its position key, to `order` when given.
void takeVector(sqlite3_stmt* st, int col, const VectorSink* sink, std::vector<float>& scratch,
                std::vector<float>& row, std::vector<int64_t>* order) {
  const void* blob = sqlite3_column_blob(st, col + 1);
  const int bytes = sqlite3_column_bytes(st, col + 1);
  if (sink) {
    decodeVector(blob, bytes, sqlite3_column_int(st, col), scratch);
    sink->take(sink->self, scratch);
  } else {
    decodeVector(blob, bytes, sqlite3_column_int(st, col), row);
  }
  if (order) order->push_back(sqlite3_column_int64(st, col + 2));
}

// Moves out[at + perm[k]] to out[at + k] for every k and drops the rows no k
// names; perm names each row at most once.
void keepInOrder(std::vector<IndexEntry>& out, size_t at, const std::vector<int32_t>& perm) {
  const size_t n = out.size() - at;
  std::vector<int32_t> dest(n, -1);
  for (size_t k = 0; k < perm.size(); ++k) dest[static_cast<size_t>(perm[k])] = static_cast<int32_t>(k);
  int32_t rest = static_cast<int32_t>(perm.size());
  for (int32_t& d : dest) {
    if (d < 0) d = rest++;
  }
  // dest is now a permutation: each swap puts one row where it belongs.
  for (size_t p = 0; p < n; ++p) {
    while (dest[p] != static_cast<int32_t>(p)) {
      const size_t q = static_cast<size_t>(dest[p]);
      std::swap(out[at + p], out[at + q]);
      std::swap(dest[p], dest[q]);
    }
  }
  out.resize(at + perm.size());
}

// Every row of the index: the entries in one pass, then the vectors in
// theirs (rowid order, the rows' order), each vector matched to its entry by
// id. Two plain scans read each page once, where a join looked each
// vector's entry up through the id index. The caller holds one read
// transaction over both.
bool loadAllEntryRows(IndexDb& db, std::vector<IndexEntry>& out, std::vector<int64_t>* order, const VectorSink* sink) {
  const size_t before = out.size();
  std::vector<IdClass> classes;
  bool ok = db.query(kEntriesScan, {}, [&](sqlite3_stmt* st) {
    // The type first: reading a blob as text converts it.
    classes.push_back(idClass(st, 0));
    readEntryColumns(st, out.emplace_back());
  });
  ok = ok && db.error.empty();
  const size_t n = out.size() - before;
  // Entries usually lie in the vectors' order: the next entry is tried
  // first, and the ids are looked up by hash only once that fails.
  std::unordered_map<std::string_view, int32_t> byText, byBlob;
  bool mapped = false;
  auto lookUp = [&](IdClass c, std::string_view id) -> int32_t {
    if (!mapped) {
      for (size_t k = 0; k < n; ++k) {
        if (classes[k] == IdClass::kNull) continue;
        (classes[k] == IdClass::kBlob ? byBlob : byText).emplace(out[before + k].id, static_cast<int32_t>(k));
      }
      mapped = true;
    }
    const auto& ids = c == IdClass::kBlob ? byBlob : byText;
    auto it = ids.find(id);
    return it == ids.end() ? -1 : it->second;
  };
  std::vector<int32_t> perm;
  perm.reserve(n);
  std::vector<uint8_t> taken(n, 0);
  size_t next = 0;
  std::vector<float> scratch;
  ok = ok && db.query(kVectorsScan, {}, [&](sqlite3_stmt* st) {
    const IdClass c = idClass(st, 0);
    if (c == IdClass::kNull) return;
    const void* bytes = c == IdClass::kBlob ? sqlite3_column_blob(st, 0) : sqlite3_column_text(st, 0);
    const std::string_view id = bytes ? std::string_view(static_cast<const char*>(bytes),
                                                         static_cast<size_t>(sqlite3_column_bytes(st, 0)))
                                      : std::string_view();
    int32_t k = -1;
    if (next < n && classes[next] == c && out[before + next].id == id) {
      k = static_cast<int32_t>(next);
    } else {
      k = lookUp(c, id);
    }
    // Ids are unique in both tables; a damaged index that repeats one
    // still gives each entry one row.
    if (k < 0 || taken[static_cast<size_t>(k)]) return;
    taken[static_cast<size_t>(k)] = 1;
    next = static_cast<size_t>(k) + 1;
    perm.push_back(k);
    takeVector(st, 1, sink, scratch, out[before + static_cast<size_t>(k)].vector, order);
  });
  if (!ok) return false;
  bool inPlace = perm.size() == n;
  for (size_t k = 0; inPlace && k < perm.size(); ++k) inPlace = perm[k] == static_cast<int32_t>(k);
  if (!inPlace) keepInOrder(out, before, perm);
  return true;
}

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
  bool ok = true;
  db.error.clear();
  if (!ids) {
    // One snapshot for the count and both scans.
    db.exec("BEGIN;");
    // Size the list once: the entries count bounds the rows.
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
    db.error.clear();
    ok = loadAllEntryRows(db, out, order, sink);
    db.exec("COMMIT;");
  } else {
    std::vector<float> scratch;
    auto onRow = [&](sqlite3_stmt* st) {
      IndexEntry& e = out.emplace_back();
      readEntryColumns(st, e);
      takeVector(st, 11, sink, scratch, e.vector, order);
    };
    const std::string columns =
        "SELECT e.id,e.path,e.domain,e.type,e.cluster,e.state,e.importance,e.created,e.last_read,e.reads,e.level,"
        "v.dim,v.vec,v.rowid FROM entries e JOIN vectors v ON v.id=e.id WHERE v.id=?1;";
    for (const std::string& id : *ids) ok = ok && db.query(columns, {sqlText(id)}, onRow);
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
  // The schema must read; when it lists the entries table, every row the
  // load reads must read too (a damaged page fails a scan part-way).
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
    rc = sqlite3_exec(handle, (std::string(kEntriesScan) + kVectorsScan).c_str(), nullptr, nullptr, &msg);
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
