// The event log and the key/value statistics.
#include <sqlite3.h>

#include "index/index.h"
#include "platform/platform.h"

namespace mnemora {

void logEvent(const std::string& dbPath, const std::string& memId, const std::string& type,
              const std::string& detail, int64_t ts) {
  // The first write to a fresh root may come before anything made meta/;
  // without the directory the event would be lost.
  ensureParentDirectory(dbPath);
  IndexDb db;
  if (!db.open(dbPath)) return;
  db.exec(kCreateEventsIfMissing);
  db.run("INSERT INTO events (ts, mem_id, type, detail) VALUES (?1,?2,?3,?4);",
         {sqlInteger(ts), sqlText(memId), sqlText(type), sqlText(detail)});
  db.close();
}

void logEventNow(const std::string& dbPath, const std::string& memId, const std::string& type,
                 const std::string& detail) {
  logEvent(dbPath, memId, type, detail, nowSeconds());
}

bool hasEvents(const std::string& dbPath, const std::string& memId) {
  IndexDb db;
  if (!db.openPlain(dbPath)) return false;
  // Stays 0 when the query fails, so an index without an events table reads as having no events.
  int64_t count = 0;
  db.query("SELECT COUNT(*) FROM events WHERE mem_id=?1;", {sqlText(memId)},
           [&](sqlite3_stmt* st) { count = sqlite3_column_int64(st, 0); });
  db.close();
  return count > 0;
}

bool listEvents(const std::string& dbPath, const std::string& memIdFilter, int limit, std::vector<Event>& out) {
  IndexDb db;
  if (!db.openPlain(dbPath)) return false;
  std::string sql = "SELECT ts,mem_id,type,detail FROM events";
  if (!memIdFilter.empty()) sql += " WHERE mem_id=?1";
  // Sorted by seq rather than ts, so a time passed to logEvent does not decide an event's place.
  sql += " ORDER BY seq DESC";
  // The limit's parameter number follows from the filter: it is ?2 when the memory id takes ?1,
  // else ?1. The value lists bound below must keep the same order.
  if (limit > 0) sql += memIdFilter.empty() ? " LIMIT ?1" : " LIMIT ?2";
  sql += ";";
  auto onRow = [&](sqlite3_stmt* st) {
    Event& e = out.emplace_back();
    e.ts = sqlite3_column_int64(st, 0);
    columnTextInto(st, 1, e.mem_id);
    columnTextInto(st, 2, e.type);
    columnTextInto(st, 3, e.detail);
  };
  const size_t before = out.size();
  bool ok;
  if (memIdFilter.empty()) {
    ok = limit > 0 ? db.query(sql, {sqlInteger(limit)}, onRow) : db.query(sql, {}, onRow);
  } else {
    ok = limit > 0 ? db.query(sql, {sqlText(memIdFilter), sqlInteger(limit)}, onRow)
                   : db.query(sql, {sqlText(memIdFilter)}, onRow);
  }
  db.close();
  // Events that were in the list before the call stay.
  if (!ok) out.resize(before);
  return ok;
}

int purgeBackfillEvents(const std::string& dbPath) {
  IndexDb db;
  if (!db.open(dbPath)) return 0;
  // changes() is read only after a successful run, because it reports on the most recent
  // statement. The parentheses in the pattern are literal, so a detail such as "read (backfill) 3"
  // matches.
  int count = db.run("DELETE FROM events WHERE detail LIKE '%(backfill)%';") ? db.changes() : 0;
  db.close();
  return count;
}

std::string getStat(const std::string& dbPath, const std::string& key) {
  IndexDb db;
  if (!db.openPlain(dbPath)) return "";
  std::string value;
  bool first = true;
  // Only the first row is taken. A missing key calls back for no row and returns the same empty
  // string as a stored empty value.
  db.query("SELECT value FROM stats WHERE key=?1;", {sqlText(key)}, [&](sqlite3_stmt* st) {
    if (first) columnTextInto(st, 0, value);
    first = false;
  });
  db.close();
  return value;
}

void setStat(const std::string& dbPath, const std::string& key, const std::string& value) {
  IndexDb db;
  if (!db.open(dbPath)) return;
  // A second write to the same key replaces its value, so a key holds one row.
  db.run("INSERT INTO stats VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value;",
         {sqlText(key), sqlText(value)});
  db.close();
}

}  // namespace mnemora
