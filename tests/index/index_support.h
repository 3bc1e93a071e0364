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

// Everything a rebuild derives, as text: rows in order with their vectors,
// edges and aliases. Paths below `root`, when given, read "<root>/...", so
// the indexes of two copies of a root compare equal.
inline std::string indexDump(const std::string& dbPath, const std::string& root = "") {
  std::vector<IndexEntry> rows;
  EXPECT_TRUE(loadEntries(dbPath, rows));
  std::string out;
  for (const IndexEntry& r : rows) {
    out += r.id + " " + r.path + " " + r.cluster + " " + std::to_string(r.level) + " [";
    for (float x : r.vector) out += std::to_string(x) + ",";
    out += "]\n";
  }
  std::vector<Edge> edges;
  EXPECT_TRUE(loadEdges(dbPath, edges));
  for (const Edge& e : edges) out += "edge " + e.a + " " + e.b + " " + std::to_string(e.w) + "\n";
  out += "aliases " + scalar(dbPath, "SELECT group_concat(alias || '=' || id, ' ') FROM "
                                     "(SELECT alias, id FROM aliases ORDER BY rowid)") + "\n";
  if (!root.empty()) {
    for (size_t p; (p = out.find(root)) != std::string::npos;) out.replace(p, root.size(), "<root>");
  }
  return out;
}

inline void execRaw(const std::string& dbPath, const std::string& sql) {
  IndexDb db;
  ASSERT_TRUE(db.openPlain(dbPath));
  ASSERT_TRUE(db.exec(sql)) << db.error;
}

}  // namespace mnemora::test
