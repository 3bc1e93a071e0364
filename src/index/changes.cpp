// The change log: triggers in the index record every change to the rows and
// edges, whichever process makes it, so a holder of a copy can follow them.
#include <sqlite3.h>

#include <string>
#include <utility>

#include "index/index.h"
#include "store/store.h"

namespace mnemora {

namespace {

constexpr const char* kLoggedTables[] = {"entries", "vectors", "edges"};

// An edge's ends as one text: the byte length of the first end, ':', then
// both ends (NULL when an end is NULL). See parseEdgePair.
std::string edgePairSql(const char* row) {
  const std::string r(row);
  return "length(CAST(" + r + ".a AS BLOB)) || ':' || " + r + ".a || " + r + ".b";
}

// One trigger of the log: its name and the text sqlite_master keeps for it
// (the statement that creates it, without the final ';').
struct LogTrigger {
  std::string name;
  std::string text;
};

// The log's triggers for one table: rows name their memory; an edge change
// names its kind ("edge+" inserted, "edge~" updated in place, "edge-"
// deleted) and its pair. An insert that does not take the last place, or an
// update that moves an edge to another pair or place, is logged without
// one: a reader cannot tell where it went.
std::vector<LogTrigger> logTriggers(const std::string& t) {
  const bool row = t != "edges";
  const std::string added =
      row ? "('row', NEW.id)"
          : "('edge+', CASE WHEN NEW.rowid = (SELECT max(rowid) FROM edges) THEN " + edgePairSql("NEW") + " END)";
  const std::string changed =
      row ? "('row', OLD.id); INSERT INTO changes(kind, id) VALUES ('row', NEW.id)"
          : "('edge~', CASE WHEN OLD.a IS NEW.a AND OLD.b IS NEW.b AND OLD.rowid = NEW.rowid THEN " +
                edgePairSql("NEW") + " END)";
  const std::string removed = row ? "('row', OLD.id)" : "('edge-', " + edgePairSql("OLD") + ")";
  auto trigger = [&](const char* what, const char* event, const std::string& values) {
    const std::string name = t + what;
    return LogTrigger{name, "CREATE TRIGGER " + name + " AFTER " + event + " ON " + t +
                                " BEGIN INSERT INTO changes(kind, id) VALUES " + values + "; END"};
  };
  return {trigger("_added", "INSERT", added), trigger("_changed", "UPDATE", changed),
          trigger("_removed", "DELETE", removed)};
}

// Which of the logged tables the index holds and how many of the log's
// triggers are in place (the trimming one and three per logged table).
bool readSchema(IndexDb& db, std::vector<std::string>& tables, bool& logTable, int64_t& triggers) {
  tables.clear();
  logTable = false;
  triggers = 0;
  std::string names = "'changes_kept'";
  std::vector<LogTrigger> texts;
  for (const char* t : kLoggedTables) {
    for (LogTrigger& trigger : logTriggers(t)) texts.push_back(std::move(trigger));
  }
  for (const LogTrigger& trigger : texts) names += ",'" + trigger.name + "'";
  // A trigger of an earlier form (an edge logged without its pair) counts
  // as missing: the log is put in place again in this form.
  auto current = [&](const std::string& name, const std::string& sql) {
    for (const LogTrigger& trigger : texts) {
      if (trigger.name == name) return trigger.text == sql;
    }
    return true;
  };
  return db.query("SELECT type, name, sql FROM sqlite_master WHERE (type='table' AND name IN "
                  "('entries','vectors','edges','changes')) OR (type='trigger' AND name IN (" + names + "));",
                  {}, [&](sqlite3_stmt* st) {
                    const std::string type = columnText(st, 0), name = columnText(st, 1);
                    if (type == "trigger") triggers += current(name, columnText(st, 2));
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

// Splits the text edgePairSql makes; false when it is not one.
bool parseEdgePair(const std::string& text, std::string& a, std::string& b) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 10) return false;
  size_t length = 0;
  for (size_t k = 0; k < colon; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    length = length * 10 + static_cast<size_t>(text[k] - '0');
  }
  if (length > text.size() - colon - 1) return false;
  a = text.substr(colon + 1, length);
  b = text.substr(colon + 1 + length);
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
  // Each trigger is made again: one of an earlier form would otherwise stay.
  for (const std::string& t : tables) {
    for (const LogTrigger& trigger : logTriggers(t)) {
      sql += "DROP TRIGGER IF EXISTS " + trigger.name + ";" + trigger.text + ";";
    }
  }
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
                    IndexChangeMark& now, std::vector<EdgeChange>* edges) {
  if (since.last < 0) return false;
  IndexDb db;
  if (!openExisting(db, dbPath)) return false;
  // One read transaction: the mark and the rows it covers agree.
  if (!db.exec("BEGIN;")) return false;
  IndexChangeMark mark;
  bool told = readMark(db, mark) && mark.schema == since.schema && mark.last >= since.last;
  int64_t first = -1;
  bool untold = false;
  std::vector<std::string> found;
  std::vector<EdgeChange> edgeChanges;
  told = told && db.query("SELECT min(seq) FROM changes;", {}, [&](sqlite3_stmt* st) {
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) first = sqlite3_column_int64(st, 0);
  });
  // The log must still hold the first change after the mark.
  told = told && (mark.last == since.last || (first >= 0 && first <= since.last + 1));
  auto take = [&](sqlite3_stmt* st) {
    const std::string kind = columnText(st, 0);
    if (sqlite3_column_type(st, 1) == SQLITE_NULL) {
      untold = true;
    } else if (kind == "row") {
      found.push_back(columnText(st, 1));
    } else if (edges && (kind == "edge+" || kind == "edge~" || kind == "edge-")) {
      EdgeChange& e = edgeChanges.emplace_back();
      e.kind = kind[4];
      untold = untold || !parseEdgePair(columnText(st, 1), e.a, e.b);
    } else {
      untold = true;
    }
  };
  told = told && db.query("SELECT kind, id FROM changes WHERE seq > ?1 ORDER BY seq;", {sqlInteger(since.last)}, take);
  told = told && db.error.empty() && !untold;
  db.exec("COMMIT;");
  if (!told) return false;
  ids.insert(ids.end(), found.begin(), found.end());
  if (edges) edges->insert(edges->end(), edgeChanges.begin(), edgeChanges.end());
  now = mark;
  return true;
}

bool loadEdgePairs(const std::string& dbPath, const std::vector<std::pair<std::string, std::string>>& pairs,
                   std::vector<Edge>& out) {
  IndexDb db;
  if (!openExisting(db, dbPath) || !db.exec("BEGIN;")) return false;
  bool ok = true;
  for (size_t k = 0; ok && k < pairs.size(); ++k) {
    ok = db.query("SELECT a,b,w,last_co FROM edges WHERE a=?1 AND b=?2;",
                  {sqlText(pairs[k].first), sqlText(pairs[k].second)}, [&](sqlite3_stmt* st) {
                    Edge& e = out.emplace_back();
                    columnTextInto(st, 0, e.a);
                    columnTextInto(st, 1, e.b);
                    e.w = static_cast<float>(sqlite3_column_double(st, 2));
                    e.last_co = sqlite3_column_int64(st, 3);
                  });
  }
  ok = ok && db.error.empty();
  db.exec("COMMIT;");
  return ok;
}

}  // namespace mnemora
