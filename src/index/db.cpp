// The index connection: open, configure, run statements, record failures.
#include <sqlite3.h>

#include <algorithm>

#include "index/index.h"
#include "store/store.h"

namespace mnemora {

// Wraps one SQLite connection and the statements prepared on it. After an open, exec runs plain
// SQL text, query prepares a statement for a single use and hands its rows to a callback, and run
// draws on a small cache of statements for repeated writes. Failures leave their message in error,
// which a later success does not clear. The cached statements belong to the connection, so close
// releases them before the handle.
bool IndexDb::openHandle(const std::string& path) {
  close();
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails; it carries the message and must
    // still be closed, in that order.
    error = handle ? sqlite3_errmsg(handle) : "open failed";
    if (handle) sqlite3_close(handle);
    return false;
  }
  db = handle;
  // A statement that meets another process's lock waits for it instead of
  // failing at once and silently dropping the write.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return true;
}

bool IndexDb::open(const std::string& path) {
  if (!openHandle(path)) return false;
  exec("PRAGMA journal_mode=WAL;");
  exec("PRAGMA synchronous=NORMAL;");
  return true;
}

// The path is checked first because sqlite3_open would create a missing file. On any failure the
// keeper simply holds no connection.
IndexKeeper::IndexKeeper(const std::string& dbPath) {
  if (pathKind(dbPath) != PathKind::kFile || !db_.openPlain(dbPath)) return;
  // A first read joins the write-ahead log and takes the shared lock that
  // the other connections' closes see.
  if (!db_.exec("SELECT COUNT(*) FROM sqlite_master;")) db_.close();
}

bool IndexDb::openPlain(const std::string& path) { return openHandle(path); }

void IndexDb::recordError(const char* fallback) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  error = (msg && *msg) ? msg : fallback;
}

bool IndexDb::exec(const std::string& sql) {
  if (!db) {
    error = "exec failed";
    return false;
  }
  char* msg = nullptr;
  // SQLite allocates the message, so it is copied into error before being freed.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    error = (msg && *msg) ? msg : "exec failed";
    sqlite3_free(msg);
    return false;
  }
  return true;
}

namespace {

bool bindAll(sqlite3_stmt* st, std::initializer_list<SqlValue> values) {
  // SQL parameters count from 1, so the first value fills ?1. SQLITE_TRANSIENT makes SQLite copy
  // the bytes, which lets the values go away before the statement is stepped.
  int i = 1;
  for (const SqlValue& v : values) {
    int rc = SQLITE_OK;
    switch (v.kind) {
      case SqlValue::Kind::kText:
        rc = sqlite3_bind_text64(st, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SqlValue::Kind::kInteger:
        rc = sqlite3_bind_int64(st, i, v.integer);
        break;
      case SqlValue::Kind::kReal:
        // Bound as the text in v.fixed rather than as a double, so SQLite receives exactly those
        // digits.
        rc = sqlite3_bind_text64(st, i, v.fixed.data(), v.fixed.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SqlValue::Kind::kBlob:
        rc = sqlite3_bind_blob64(st, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool IndexDb::query(const std::string& sql, std::initializer_list<SqlValue> values,
                    const std::function<void(sqlite3_stmt*)>& onRow) {
  if (!db) {
    error = "exec failed";
    return false;
  }
  sqlite3_stmt* st = nullptr;
  // Empty or comment-only SQL prepares without an error but yields no statement, hence the second
  // test.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || !st) {
    recordError("exec failed");
    sqlite3_finalize(st);
    return false;
  }
  if (!bindAll(st, values)) {
    recordError("exec failed");
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (onRow) onRow(st);
  }
  // A failure while stepping shows only in error, not in the return value, and rows may already
  // have reached the callback. Callers that need the complete result test error as well.
  if (rc != SQLITE_DONE) recordError("exec failed");
  sqlite3_finalize(st);
  return true;
}

bool IndexDb::run(const std::string& sql, std::initializer_list<SqlValue> values) {
  if (!db) {
    error = "exec failed";
    return false;
  }
  sqlite3_stmt* st = prepared(sql);
  if (!st) {
    recordError("exec failed");
    return false;
  }
  bool ok = bindAll(st, values);
  if (ok) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    ok = rc == SQLITE_DONE;
  }
  // The message is taken before the reset, while it still describes the failed bind or step.
  if (!ok) recordError("exec failed");
  // Reset, the statement holds no lock and stays ready for the next run.
  sqlite3_reset(st);
  // A reset keeps the bound values; clearing them frees the copies and stops them leaking into the
  // next run.
  sqlite3_clear_bindings(st);
  return ok;
}

sqlite3_stmt* IndexDb::prepared(const std::string& sql) {
  for (size_t k = 0; k < statements_.size(); ++k) {
    if (statements_[k].first == sql) {
      // Moves the match to the front and shifts the earlier ones back by one: with A, B, C and k =
      // 2 the order becomes C, A, B. The back is therefore the least recently used.
      std::rotate(statements_.begin(), statements_.begin() + static_cast<std::ptrdiff_t>(k),
                  statements_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      return statements_.front().second;
    }
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    return nullptr;
  }
  // Makes room only after the new statement has prepared, so bad SQL evicts nothing.
  if (statements_.size() == kKeptStatements) {
    sqlite3_finalize(statements_.back().second);
    statements_.pop_back();
  }
  statements_.insert(statements_.begin(), {sql, st});
  return st;
}

int IndexDb::changes() const { return db ? sqlite3_changes(db) : 0; }

void IndexDb::close() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so these go
  // first.
  for (auto& kept : statements_) sqlite3_finalize(kept.second);
  statements_.clear();
  if (db) {
    sqlite3_close(db);
    db = nullptr;
  }
}

std::string columnText(sqlite3_stmt* st, int col) {
  std::string s;
  columnTextInto(st, col, s);
  return s;
}

void columnTextInto(sqlite3_stmt* st, int col, std::string& out) {
  const unsigned char* p = sqlite3_column_text(st, col);
  if (!p) {
    out.clear();
    return;
  }
  // The byte count is asked for after the text, so it measures the UTF-8 form and keeps embedded
  // zero bytes.
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

void ensureParentDirectory(const std::string& dbPath) {
  size_t pos = dbPath.find_last_of("/\\");
  // A bare file name or a file directly under the root has no parent to create; "data/x.db"
  // creates "data".
  if (pos == std::string::npos || pos == 0) return;
  makeDirectories(dbPath.substr(0, pos));
}

}  // namespace mnemora
