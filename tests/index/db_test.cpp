#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "index/index.h"
#include "index_support.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::scalar;
using test::TempDir;

TEST(IndexDb, OpenSetsWalAndCreatesTheFile) {
  TempDir dir;
  std::string path = dir / "index.db";
  IndexDb db;
  ASSERT_TRUE(db.open(path));
  EXPECT_TRUE(db.error.empty()) << db.error;
  EXPECT_TRUE(db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"));
  EXPECT_EQ(db.changes(), 1);
  db.close();
  db.close();  // harmless
  EXPECT_EQ(db.changes(), 0);
  EXPECT_EQ(scalar(path, "PRAGMA journal_mode;"), "wal");
  // A reader that skips the pragmas still sees the persistent WAL mode.
  IndexDb plain;
  ASSERT_TRUE(plain.openPlain(path));
  EXPECT_TRUE(plain.query("PRAGMA journal_mode;", {}, [](sqlite3_stmt* st) {
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  }));
}

// While a keeper is open, writers that open and close their own
// connections leave the log for it (no checkpoint, no sync on their close);
// the keeper's close checkpoints it away. On a missing index it creates
// nothing.
TEST(IndexKeeper, WritersLeaveTheLogToTheKeeper) {
  TempDir dir;
  const std::string path = dir / "index.db";
  { IndexKeeper none(path); }
  EXPECT_EQ(pathKind(path), PathKind::kMissing);
  {
    IndexDb db;
    ASSERT_TRUE(db.open(path));
    ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER);"));
  }
  EXPECT_EQ(pathKind(path + "-wal"), PathKind::kMissing);  // the last close checkpointed
  {
    IndexKeeper keeper(path);
    for (int i = 0; i < 3; ++i) {
      IndexDb db;
      ASSERT_TRUE(db.open(path));
      ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1);", {sqlInteger(i)}));
    }
    EXPECT_EQ(pathKind(path + "-wal"), PathKind::kFile);
    EXPECT_GT(fileSize(path + "-wal"), 0);
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM t;"), "3");  // committed all the same
  }
  EXPECT_EQ(pathKind(path + "-wal"), PathKind::kMissing);
  EXPECT_EQ(scalar(path, "SELECT group_concat(x) FROM t;"), "0,1,2");
}

TEST(IndexDb, OpenFailureRecordsMessageAndLeavesNoHandle) {
  TempDir dir;
  for (bool plain : {false, true}) {
    IndexDb db;
    std::string path = dir / "missing/dir/index.db";
    EXPECT_FALSE(plain ? db.openPlain(path) : db.open(path));
    EXPECT_EQ(db.db, nullptr);
    EXPECT_FALSE(db.error.empty());
    EXPECT_FALSE(test::exists(dir / "missing"));
  }
}

TEST(IndexDb, StatementFailuresAreRecordedAndTheConnectionStaysUsable) {
  TempDir dir;
  IndexDb db;
  ASSERT_TRUE(db.open(dir / "x.db"));
  EXPECT_FALSE(db.exec("INSERT INTO nowhere VALUES (1);"));
  EXPECT_NE(db.error.find("no such table"), std::string::npos) << db.error;
  EXPECT_FALSE(db.run("DELETE FROM nowhere WHERE a=?1;", {sqlText("x")}));
  EXPECT_NE(db.error.find("no such table"), std::string::npos);
  EXPECT_FALSE(db.query("SELECT * FROM nowhere;", {}, nullptr));
  EXPECT_TRUE(db.exec("CREATE TABLE t (x);"));
  EXPECT_TRUE(db.run("INSERT INTO t VALUES (?1);", {sqlInteger(5)}));
  EXPECT_EQ(db.changes(), 1);
  // After close every call fails without touching a handle.
  db.close();
  EXPECT_FALSE(db.exec("SELECT 1;"));
  EXPECT_FALSE(db.run("SELECT 1;"));
}

// run() keeps its last statements prepared: they must never stand in the way
// of schema changes, carry bindings or a failure over, or outlive the handle.
TEST(IndexDb, KeptStatementsFollowTheSchemaAndHoldNothing) {
  TempDir dir;
  IndexDb db;
  ASSERT_TRUE(db.open(dir / "x.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v);"));
  const std::string insert = "INSERT INTO t VALUES (?1,?2);";
  ASSERT_TRUE(db.run(insert, {sqlText("a"), sqlInteger(1)}));
  // A failure (the key is taken), then the same statement again.
  EXPECT_FALSE(db.run(insert, {sqlText("a"), sqlInteger(2)}));
  EXPECT_NE(db.error.find("UNIQUE"), std::string::npos) << db.error;
  EXPECT_TRUE(db.run(insert, {sqlText("b"), sqlInteger(2)}));
  // Bindings are not carried over: a statement run with fewer values binds NULL.
  EXPECT_TRUE(db.run("INSERT OR REPLACE INTO t VALUES (?1,?2);", {sqlText("c"), sqlInteger(3)}));
  EXPECT_TRUE(db.run("INSERT OR REPLACE INTO t VALUES (?1,?2);", {sqlText("d")}));
  EXPECT_EQ(scalar(dir / "x.db", "SELECT group_concat(k || '=' || ifnull(v, 'null'), ' ') FROM t"),
            "a=1 b=2 c=3 d=null");
  // The table dropped and made again, with another column, under the kept statement.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE; DROP TABLE t; CREATE TABLE t (k TEXT PRIMARY KEY, w, v); COMMIT;"));
  EXPECT_FALSE(db.run(insert, {sqlText("e"), sqlInteger(5)}));  // now too few values
  EXPECT_NE(db.error.find("3 columns"), std::string::npos) << db.error;
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1,?2,?3);", {sqlText("e"), sqlInteger(0), sqlInteger(5)}));
  // More statements than are kept, in turn, each still right.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 6; ++k) {
      ASSERT_TRUE(db.run("UPDATE t SET v=?2 WHERE k=?1 AND " + std::to_string(k) + "=" + std::to_string(k) + ";",
                         {sqlText("e"), sqlInteger(round * 10 + k)}));
    }
  }
  db.close();
  EXPECT_EQ(scalar(dir / "x.db", "SELECT group_concat(k || '=' || ifnull(v, 'null'), ' ') FROM t"), "e=25");
}

TEST(Schema, StoredStatementsAreExact) {
  TempDir dir;
  std::string path = dir / "index.db";
  test::createAllTables(path);
  // SQLite drops "IF NOT EXISTS" from the stored text; the rest is verbatim.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"entries",
       "CREATE TABLE entries (id TEXT PRIMARY KEY, path TEXT, domain TEXT, type TEXT, cluster TEXT,state TEXT, "
       "importance REAL, created INTEGER, last_read INTEGER,reads INTEGER, level INTEGER)"},
      {"vectors", "CREATE TABLE vectors (id TEXT PRIMARY KEY, dim INTEGER, vec BLOB)"},
      {"stats", "CREATE TABLE stats (key TEXT PRIMARY KEY, value TEXT)"},
      {"edges", "CREATE TABLE edges (a TEXT, b TEXT, w REAL, last_co INTEGER,PRIMARY KEY(a,b))"},
      {"aliases", "CREATE TABLE aliases (alias TEXT, id TEXT)"},
      {"events",
       "CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, mem_id TEXT,type TEXT, detail "
       "TEXT)"},
  };
  for (auto& [name, sql] : expected) {
    EXPECT_EQ(scalar(path, "SELECT sql FROM sqlite_master WHERE name='" + name + "';"), sql) << name;
  }
  // The plain forms differ from the IF NOT EXISTS forms only by that clause.
  auto plainOf = [](std::string s) { return s.replace(s.find("IF NOT EXISTS "), 14, ""); };
  EXPECT_EQ(plainOf(kCreateEntriesIfMissing), kCreateEntries);
  EXPECT_EQ(plainOf(kCreateVectorsIfMissing), kCreateVectors);
}

TEST(SqlQuote, DoublesSingleQuotesOnly) {
  EXPECT_EQ(sqlQuote(""), "");
  EXPECT_EQ(sqlQuote("it's"), "it''s");
  EXPECT_EQ(sqlQuote("''"), "''''");
  EXPECT_EQ(sqlQuote("a\"b\\c%_\n"), "a\"b\\c%_\n");
}

// A bound real must be the very value the "%f" literal would have stored;
// strtod and SQLite's parser disagree in the last bit for values like these.
TEST(SqlReal, MatchesTheFixedNotationLiteral) {
  TempDir dir;
  std::string path = dir / "r.db";
  IndexDb db;
  ASSERT_TRUE(db.open(path));
  ASSERT_TRUE(db.exec("CREATE TABLE t (lit REAL, bound REAL, litExpr REAL, boundExpr REAL);"));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0), wide(-1e7, 1e7);
  std::vector<double> values = {0.421764, -1102062.332574, 0.1234567, 0.5, 0.1, 0.9, 1e-7, 5e-7, -0.0000005, 0};
  for (int i = 0; i < 5000; ++i) values.push_back(i % 2 ? unit(rng) : wide(rng));
  db.exec("BEGIN;");
  for (double v : values) {
    for (double x : {v, static_cast<double>(static_cast<float>(v))}) {
      std::string lit = formatF(x);
      ASSERT_TRUE(db.run("INSERT INTO t VALUES (" + lit + ", CAST(?1 AS REAL), 0.3 + " + lit +
                             "*(1.0-0.3), 0.3 + CAST(?1 AS REAL)*(1.0-0.3));",
                         {sqlReal(x)}))
          << db.error;
    }
  }
  db.exec("COMMIT;");
  db.close();
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM t WHERE lit IS NOT bound OR litExpr IS NOT boundExpr;"), "0");
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM t WHERE typeof(bound) <> 'real';"), "0");
}

// The operations store what their literal statements would have stored.
TEST(SqlReal, OperationsStoreTheLiteralValues) {
  TempDir dir;
  std::string path = dir / "index.db";
  test::createAllTables(path);
  IndexEntry e = test::makeEntry("m");
  e.importance = 0.421764f;
  ASSERT_TRUE(upsertEntry(path, e));
  EXPECT_EQ(scalar(path, "SELECT importance = 0.421764 FROM entries;"), "1");
  ASSERT_TRUE(upsertEdgeMax(path, "a", "b", -1102062.332574, 1));
  EXPECT_EQ(scalar(path, "SELECT w = -1102062.332574 FROM edges;"), "1");
  ASSERT_TRUE(strengthenEdge(path, "a", "b", 2, 0.421764));
  EXPECT_EQ(scalar(path, "SELECT w = -1102062.332574 + 0.421764*(1.0 - -1102062.332574) FROM edges;"), "1");
  EXPECT_EQ(decayEdges(path, 100, 0, 0.421764), 1u);
  EXPECT_EQ(scalar(path,
                   "SELECT w = (-1102062.332574 + 0.421764*(1.0 - -1102062.332574))*0.421764 FROM edges;"),
            "1");
}

TEST(VectorBlob, LittleEndianFloatsWithoutHeader) {
  std::string bytes = encodeVector({1.0f, -2.5f});
  ASSERT_EQ(bytes.size(), 8u);
  const unsigned char expect[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0};
  EXPECT_EQ(std::memcmp(bytes.data(), expect, 8), 0);
  EXPECT_EQ(encodeVector({}), "");
}

TEST(VectorBlob, ReaderAcceptanceRule) {
  const std::string bytes = encodeVector({1.0f, 2.0f, 3.0f});
  struct Case {
    const char* what;
    const void* blob;
    int64_t size;
    int64_t dim;
    std::vector<float> expect;
  } cases[] = {
      {"exact", bytes.data(), 12, 3, {1, 2, 3}},
      {"longer blob gives the first dim floats", bytes.data(), 12, 2, {1, 2}},
      {"short blob", bytes.data(), 11, 3, {}},
      {"zero dim", bytes.data(), 12, 0, {}},
      {"negative dim", bytes.data(), 12, -1, {}},
      {"null blob", nullptr, 0, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> out = {9.0f};
    EXPECT_EQ(decodeVector(c.blob, c.size, c.dim, out), !c.expect.empty()) << c.what;
    EXPECT_EQ(out, c.expect) << c.what;
  }
  // Unaligned source bytes are fine.
  std::string shifted = "x" + bytes;
  std::vector<float> out;
  EXPECT_TRUE(decodeVector(shifted.data() + 1, 12, 3, out));
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
}

TEST(EnsureParentDirectory, CreatesThePrefixBeforeTheLastSeparator) {
  TempDir dir;
  ensureParentDirectory(dir / "a/b/c/index.db");
  EXPECT_TRUE(test::exists(dir / "a/b/c"));
  EXPECT_FALSE(test::exists(dir / "a/b/c/index.db"));
  ensureParentDirectory("index.db");  // no separator: nothing to do
  ensureParentDirectory("/index.db");  // separator at position 0: nothing to do
  // A prefix that cannot be created is ignored; the open reports instead.
  test::writeAll(dir / "file", "x");
  ensureParentDirectory(dir / "file/sub/index.db");
  IndexDb db;
  EXPECT_FALSE(db.open(dir / "file/sub/index.db"));
}

}  // namespace
}  // namespace mnemora
