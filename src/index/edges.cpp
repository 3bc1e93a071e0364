// Association edges: load, Hebbian strengthening, decay, removal and the
// keep-the-larger upsert.
#include <sqlite3.h>

#include "index/index.h"

namespace mnemora {

// Reads and changes the association edges, opening a connection per call and closing it before
// returning. Loading streams rows through callbacks: forEachEdge announces the count, then hands
// over one row at a time, and loadEdges collects them in a vector. Strengthening and decay compute
// the new weight inside one SQL statement, so no weight is read out and written back. Pair order
// matters: strengthenEdge uses (a, b) as passed, while relinkEdges and upsertEdgeMax put the
// smaller id first and share one upsert.
bool forEachEdge(const std::string& dbPath, const std::function<void(int64_t count)>& expect,
                 const std::function<void(const Edge&)>& take, bool* complete) {
  if (complete) *complete = false;
  IndexDb db;
  if (!db.openPlain(dbPath)) return false;
  int64_t count = 0;
  db.query("SELECT COUNT(*) FROM edges;", {}, [&](sqlite3_stmt* st) { count = sqlite3_column_int64(st, 0); });
  if (expect) expect(count);
  // The count only helps the receiver size itself, so an error it left must not make the scan look
  // incomplete below.
  db.error.clear();
  Edge e;  // one record reused: ids that fit in place cost no allocation
  bool ok = db.query("SELECT a,b,w,last_co FROM edges;", {}, [&](sqlite3_stmt* st) {
    columnTextInto(st, 0, e.a);
    columnTextInto(st, 1, e.b);
    e.w = static_cast<float>(sqlite3_column_double(st, 2));
    e.last_co = sqlite3_column_int64(st, 3);
    take(e);
  });
  // A step that failed part-way leaves the rows read so far.
  if (complete) *complete = ok && db.error.empty();
  db.close();
  return ok;
}

bool loadEdges(const std::string& dbPath, std::vector<Edge>& out, bool* complete) {
  const size_t before = out.size();
  const bool ok = forEachEdge(
      dbPath,
      [&](int64_t count) {
        // Sized once: a list grown by doubling copies every edge several
        // times. An eighth more is room for the links a service adds later.
        if (count > 0 && out.capacity() < before + static_cast<size_t>(count)) {
          // With an empty list and 800 edges this reserves 900 places.
          out.reserve(before + static_cast<size_t>(count) + static_cast<size_t>(count) / 8);
          adviseLargePages(out.data() + before, (out.capacity() - before) * sizeof(Edge));
        }
      },
      [&](const Edge& e) { out.push_back(e); }, complete);
  // Drops the partial rows but keeps the edges the caller already had.
  if (!ok) out.resize(before);
  return ok;
}

bool strengthenEdge(const std::string& dbPath, const std::string& a, const std::string& b, int64_t now,
                    double rate) {
  IndexDb db;
  if (!db.open(dbPath)) return false;
  // A new pair is stored at 0.5 without applying the rate. With rate 0.1 the next calls give 0.5 +
  // 0.1*0.5 = 0.55, then 0.595, so the weight nears 1 without passing it.
  db.run("INSERT INTO edges(a,b,w,last_co) VALUES (?1,?2,0.5,?3) ON CONFLICT(a,b) DO UPDATE SET w = w + "
         "CAST(?4 AS REAL)*(1.0-w), last_co = excluded.last_co;",
         {sqlText(a), sqlText(b), sqlInteger(now), sqlReal(rate)});
  db.close();
  return true;
}

unsigned decayEdges(const std::string& dbPath, int64_t now, int64_t age, double factor) {
  IndexDb db;
  if (!db.open(dbPath)) return 0;
  const int64_t cutoff = now - age;
  unsigned changed = 0;
  // last_co is left alone, so an old edge shrinks again on every call: with factor 0.9, 0.5
  // becomes 0.45, then 0.405. An edge exactly at the cutoff is not touched.
  if (db.run("UPDATE edges SET w = w*CAST(?1 AS REAL) WHERE last_co > 0 AND last_co < ?2;",
             {sqlReal(factor), sqlInteger(cutoff)})) {
    changed = static_cast<unsigned>(db.changes());
  }
  db.close();
  return changed;
}

bool deleteEdgesOf(const std::string& dbPath, const std::string& id) {
  IndexDb db;
  if (!db.open(dbPath)) return false;
  db.run("DELETE FROM edges WHERE a=?1 OR b=?1;", {sqlText(id)});
  db.close();
  return true;
}

namespace {

// On conflict only w can change; the stored last_co stays. Offering 0.45 to an edge at 0.6 leaves
// 0.6.
const char* const kUpsertEdgeMax =
    "INSERT INTO edges(a,b,w,last_co) VALUES (?1,?2,CAST(?3 AS REAL),?4) ON CONFLICT(a,b) DO UPDATE SET w = "
    "MAX(w, excluded.w);";

}  // namespace

bool relinkEdges(const std::string& dbPath, const std::string& id,
                 const std::vector<std::pair<std::string, double>>& links, int64_t last_co,
                 const std::vector<std::pair<std::string, std::string>>* current) {
  IndexDb db;
  if (!db.open(dbPath)) return false;
  bool ok = db.exec("BEGIN;");
  // Null means the edges are unknown and must be searched for; a pointer to an empty list means
  // there are none to delete.
  if (current) {
    for (const auto& [a, b] : *current) {
      if (a != id && b != id) continue;
      ok = ok && db.run("DELETE FROM edges WHERE a=?1 AND b=?2;", {sqlText(a), sqlText(b)});
    }
  } else {
    ok = ok && db.run("DELETE FROM edges WHERE a=?1 OR b=?1;", {sqlText(id)});
  }
  for (const auto& [other, weight] : links) {
    if (!ok) break;
    if (id.empty() || other.empty() || id == other) continue;
    // Ordering the ends gives both directions one key: m2 linked to m1 is stored as (m1, m2), so a
    // repeated link meets the conflict rule instead of adding a row.
    const std::string& a = id < other ? id : other;
    const std::string& b = id < other ? other : id;
    ok = db.run(kUpsertEdgeMax, {sqlText(a), sqlText(b), sqlReal(weight), sqlInteger(last_co)});
  }
  ok = ok && db.exec("COMMIT;");
  // A COMMIT that fails can leave the transaction open, so it is rolled back here too.
  if (!ok) db.exec("ROLLBACK;");
  db.close();
  return ok;
}

bool upsertEdgeMax(const std::string& dbPath, const std::string& x, const std::string& y, double weight,
                   int64_t last_co) {
  if (x.empty() || y.empty() || x == y) return false;
  const std::string& a = x < y ? x : y;
  const std::string& b = x < y ? y : x;
  IndexDb db;
  if (!db.open(dbPath)) return false;
  db.run(kUpsertEdgeMax, {sqlText(a), sqlText(b), sqlReal(weight), sqlInteger(last_co)});
  db.close();
  return true;
}

}  // namespace mnemora
