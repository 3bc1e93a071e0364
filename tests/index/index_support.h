// Small helpers for the index tests: shaping a database as a rebuild leaves
// it, and reading raw values back with plain SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "index/index.h"

namespace mnemora::test {

// Every table present, as after a rebuild (which drops and recreates them).
inline void createAllTables(const std::string& dbPath) {
  ensureParentDirectory(dbPath);
  IndexDb db;
  ASSERT_TRUE(db.open(dbPath));
  for (const char* sql : {kCreateEventsIfMissing, kCreateEntriesIfMissing, kCreateVectorsIfMissing, kCreateStats,
                          kCreateEdges, kCreateAliases}) {
    ASSERT_TRUE(db.exec(sql)) << db.error;
  }
}

inline IndexEntry makeEntry(const std::string& id, std::vector<float> vec = {1.0f, 0.0f}) {
  IndexEntry e;
  e.id = id;
  e.path = "/r/ltm/global/" + id + ".md";
  e.vector = std::move(vec);
  return e;
}

// First column of the first row as text ("<none>" without a row, "<error>"
// when the statement fails).
inline std::string scalar(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<error>";
  }
  sqlite3_stmt* st = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* p = sqlite3_column_text(st, 0);
      out = p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, 0)) : "<null>";
    } else if (rc == SQLITE_DONE) {
      out = "<none>";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline void execRaw(const std::string& dbPath, const std::string& sql) {
  IndexDb db;
  ASSERT_TRUE(db.openPlain(dbPath));
  ASSERT_TRUE(db.exec(sql)) << db.error;
}

}  // namespace mnemora::test
