// The change log: triggers in the index record every change to the rows and
// edges, whichever process makes it, so a holder of a copy can follow them.
#include <sqlite3.h>

#include <string>

#include "index/index.h"
#include "store/store.h"

namespace mnemora {

namespace {

constexpr const char* kLoggedTables[] = {"entries", "vectors", "edges"};

// The log's statements for one table: rows name their memory; an edge
// change is logged without one.
std::string triggerStatements(const std::string& t) {
  const bool row = t != "edges";
  const std::string added = row ? "('row', NEW.id)" : "('edge', NULL)";
  const std::string removed = row ? "('row', OLD.id)" : "('edge', NULL)";
  return "CREATE TRIGGER IF NOT EXISTS " + t + "_added AFTER INSERT ON " + t +
         " BEGIN INSERT INTO changes(kind, id) VALUES " + added + "; END;" + "CREATE TRIGGER IF NOT EXISTS " + t +
         "_changed AFTER UPDATE ON " + t + " BEGIN INSERT INTO changes(kind, id) VALUES " + removed +
         "; INSERT INTO changes(kind, id) VALUES " + added + "; END;" + "CREATE TRIGGER IF NOT EXISTS " + t +
         "_removed AFTER DELETE ON " + t + " BEGIN INSERT INTO changes(kind, id) VALUES " + removed + "; END;";
}

// Which of the logged tables the index holds and how many of the log's
// triggers are in place (the trimming one and three per logged table).
bool readSchema(IndexDb& db, std::vector<std::string>& tables, bool& logTable, int64_t& triggers) {
  tables.clear();
  logTable = false;
  triggers = 0;
  std::string names = "'changes_kept'";
  for (const char* t : kLoggedTables) {
    for (const char* what : {"_added", "_changed", "_removed"}) names += std::string(",'") + t + what + "'";
  }
  return db.query("SELECT type, name FROM sqlite_master WHERE (type='table' AND name IN "
                  "('entries','vectors','edges','changes')) OR (type='trigger' AND name IN (" + names + "));",
                  {}, [&](sqlite3_stmt* st) {
                    const std::string type = columnText(st, 0), name = columnText(st, 1);
                    if (type == "trigger") ++triggers;
                    else if (name == "changes") logTable = true;
                    else tables.push_back(name);
                  });
}

// Reads the schema version and the log's state on an open connection.
bool readMark(IndexDb& db, IndexChangeMark& mark) {
  mark = IndexChangeMark();
  int64_t schema = -1, triggers = 0;
  std::vector<std::string> tables;
  bool logTable = false;
  bool ok = db.query("PRAGMA schema_version;", {}, [&](sqlite3_stmt* st) { schema = sqlite3_column_int64(st, 0); });
  ok = ok && readSchema(db, tables, logTable, triggers);
  if (!ok || !db.error.empty() || schema < 0) return false;
  mark.schema = schema;
  // A table made later changes the schema version, which a reader notices.
  if (!logTable || triggers != 1 + 3 * static_cast<int64_t>(tables.size())) return true;  // no complete log
  int64_t last = 0;
  if (!db.query("SELECT seq FROM sqlite_sequence WHERE name='changes';", {},
                [&](sqlite3_stmt* st) { last = sqlite3_column_int64(st, 0); }) ||
      !db.error.empty()) {
    return false;
  }
  mark.last = last;
  return true;
}

bool openExisting(IndexDb& db, const std::string& dbPath) {
  return pathKind(dbPath) == PathKind::kFile && db.openPlain(dbPath);
}

}  // namespace

bool installChangeLog(const std::string& dbPath, IndexChangeMark& mark) {
  mark = IndexChangeMark();
  IndexDb db;
  if (!openExisting(db, dbPath)) return false;
  // Never queues behind another writer: the log can wait for the next try.
  sqlite3_busy_timeout(db.db, 0);
  if (!readMark(db, mark)) return false;
  if (mark.last >= 0) return true;
  if (!db.exec("BEGIN IMMEDIATE;")) return false;
  std::vector<std::string> tables;
  bool logTable = false;
  int64_t triggers = 0;
  std::string sql =
      "CREATE TABLE IF NOT EXISTS changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, id TEXT);"
      "CREATE TRIGGER IF NOT EXISTS changes_kept AFTER INSERT ON changes WHEN NEW.seq % 256 = 0 BEGIN "
      "DELETE FROM changes WHERE seq <= NEW.seq - " +
      std::to_string(kChangeLogKept) + "; END;";
  const bool ok = readSchema(db, tables, logTable, triggers) && db.error.empty();
  for (const std::string& t : tables) sql += triggerStatements(t);
  if (!ok || !db.exec(sql) || !db.exec("COMMIT;")) {
    db.exec("ROLLBACK;");
    mark = IndexChangeMark();
    return false;
  }
  return readMark(db, mark) && mark.last >= 0;
}

bool readChangeMark(const std::string& dbPath, IndexChangeMark& mark) {
  IndexDb db;
  mark = IndexChangeMark();
  return openExisting(db, dbPath) && readMark(db, mark);
}

bool readRowChanges(const std::string& dbPath, const IndexChangeMark& since, std::vector<std::string>& ids,
                    IndexChangeMark& now) {
  if (since.last < 0) return false;
  IndexDb db;
  if (!openExisting(db, dbPath)) return false;
  // One read transaction: the mark and the rows it covers agree.
  if (!db.exec("BEGIN;")) return false;
  IndexChangeMark mark;
  bool told = readMark(db, mark) && mark.schema == since.schema && mark.last >= since.last;
  int64_t first = -1;
  bool edges = false;
  std::vector<std::string> found;
  told = told && db.query("SELECT min(seq) FROM changes;", {}, [&](sqlite3_stmt* st) {
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) first = sqlite3_column_int64(st, 0);
  });
  // The log must still hold the first change after the mark.
  told = told && (mark.last == since.last || (first >= 0 && first <= since.last + 1));
  told = told && db.query("SELECT kind, id FROM changes WHERE seq > ?1 ORDER BY seq;", {sqlInteger(since.last)},
                          [&](sqlite3_stmt* st) {
                            if (columnText(st, 0) != "row" || sqlite3_column_type(st, 1) == SQLITE_NULL) {
                              edges = true;
                              return;
                            }
                            found.push_back(columnText(st, 1));
                          });
  told = told && db.error.empty() && !edges;
  db.exec("COMMIT;");
  if (!told) return false;
  ids.insert(ids.end(), found.begin(), found.end());
  now = mark;
  return true;
}

}  // namespace mnemora
