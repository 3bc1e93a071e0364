/*
 * Checks that index entries and their vectors survive storing, replacing, loading and deleting,
 * including on damaged or incomplete databases. An entry lives in two tables, entries and vectors,
 * and a load returns it only when both hold its id. The fixture starts with no file at all, so the
 * first upsertEntry has to create the directory, the file and the tables. Most results come back
 * through load() or a scalar query, while the whole-index test compares the loader with a plain
 * SQLite join run on its own connection.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "index/index.h"
#include "index_support.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::makeEntry;
using test::scalar;
using test::TempDir;

class EntriesTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The meta directory does not exist yet, so a successful first write also proves that the parent
  // directory gets made.
  std::string db = dir / "meta/index.db";

  std::vector<IndexEntry> load() {
    std::vector<IndexEntry> out;
    EXPECT_TRUE(loadEntries(db, out));
    // Sorted by id, so tests can address rows by position independently of rowid order.
    std::sort(out.begin(), out.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.id < b.id; });
    return out;
  }
};

TEST_F(EntriesTest, FirstUpsertCreatesDirectoryFileAndThreeTables) {
  ASSERT_TRUE(upsertEntry(db, makeEntry("m1")));
  // The inner query fixes the name order before group_concat joins the names. The edges, stats and
  // aliases tables are absent: an upsert does not create them.
  EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
            "entries,events,vectors");
  // WAL mode is recorded in the database file, which is why this separate read-only connection can
  // see it.
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode;"), "wal");
}

TEST_F(EntriesTest, RoundTripsEveryField) {
  // These three values are exact in binary floating point, so the vector can be compared for
  // equality after the round trip.
  IndexEntry e = makeEntry("m1", {0.25f, -1.5f, 3.0f});
  e.domain = "work";
  e.type = "rule";
  e.cluster = "c/sub";
  e.state = "archive";
  e.importance = 0.1234567f;
  e.created = -17;
  // This is above 2147483647, so a signed 32-bit step anywhere on the way would change it.
  e.last_read = 4102444800LL;
  e.reads = 7;
  e.level = 2;
  ASSERT_TRUE(upsertEntry(db, e));
  auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  const IndexEntry& r = rows[0];
  EXPECT_EQ(r.id, "m1");
  EXPECT_EQ(r.path, e.path);
  EXPECT_EQ(r.domain, "work");
  EXPECT_EQ(r.type, "rule");
  EXPECT_EQ(r.cluster, "c/sub");
  EXPECT_EQ(r.state, "archive");
  EXPECT_EQ(r.importance, 0.123457f);  // six decimals, then narrowed
  EXPECT_EQ(r.created, -17);
  EXPECT_EQ(r.last_read, 4102444800LL);
  EXPECT_EQ(r.reads, 7);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.vector, e.vector);
  EXPECT_EQ(scalar(db, "SELECT importance FROM entries;"), "0.123457");
  // Checks the storage classes as well as the values: a number stored as text could still read
  // back correctly through the loader. The trailing 3 is dim, the count of floats in the vector.
  EXPECT_EQ(scalar(db, "SELECT typeof(created) || typeof(importance) || typeof(vec) || dim FROM entries JOIN "
                       "vectors USING (id);"),
            "integerrealblob3");
}

TEST_F(EntriesTest, AwkwardTextsRoundTrip) {
  // Quotes, SQL-looking text, control bytes and bytes that are not UTF-8.
  const std::vector<std::string> texts = {"it's", "''; DROP TABLE entries; --", "a\"b\\c", "tab\tnew\nline",
                                          "\xff\xfe\x80 raw", "\xe4\xb8\xad\xe6\x96\x87", "%_?1"};
  for (size_t i = 0; i < texts.size(); ++i) {
    // The index added to the id keeps the ids unique and ties each loaded row back to its text.
    IndexEntry e = makeEntry(texts[i] + std::to_string(i));
    e.path = texts[i];
    e.domain = texts[i];
    e.type = texts[i];
    e.cluster = texts[i];
    ASSERT_TRUE(upsertEntry(db, e));
  }
  auto rows = load();
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const IndexEntry& r) { return r.id == texts[i] + std::to_string(i); });
    ASSERT_NE(it, rows.end()) << i;
    EXPECT_EQ(it->path, texts[i]);
    EXPECT_EQ(it->domain, texts[i]);
    EXPECT_EQ(it->type, texts[i]);
    EXPECT_EQ(it->cluster, texts[i]);
  }
  // The id of the first text, with its quote unescaped, has to match exactly one row.
  ASSERT_TRUE(deleteEntry(db, "it's0"));
  EXPECT_EQ(load().size(), texts.size() - 1);
}

TEST_F(EntriesTest, SecondUpsertReplacesTheRow) {
  ASSERT_TRUE(upsertEntry(db, makeEntry("m1", {1, 2})));
  // The new vector is longer than the old one, so dim has to be replaced together with the bytes;
  // with the old dim of 2 only 3 and 4 would load.
  IndexEntry e = makeEntry("m1", {3, 4, 5});
  e.reads = 9;
  e.domain = "d2";
  ASSERT_TRUE(upsertEntry(db, e));
  auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reads, 9);
  EXPECT_EQ(rows[0].domain, "d2");
  EXPECT_EQ(rows[0].vector, (std::vector<float>{3, 4, 5}));
}

TEST_F(EntriesTest, EmptyVectorKeepsTheOlderOneOrStaysInvisible) {
  ASSERT_TRUE(upsertEntry(db, makeEntry("old", {1, 2})));
  IndexEntry again = makeEntry("old", {});
  again.reads = 4;
  // With an empty vector the entry's fields are updated, as reads shows, while the stored vector
  // is left as it was.
  ASSERT_TRUE(upsertEntry(db, again));
  // With no older vector to keep, the entry gets a row in entries but none in vectors. The count
  // of 2 below sees it, and the load does not.
  ASSERT_TRUE(upsertEntry(db, makeEntry("novec", {})));
  auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "old");
  EXPECT_EQ(rows[0].reads, 4);
  EXPECT_EQ(rows[0].vector, (std::vector<float>{1, 2}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entries;"), "2");
}

TEST_F(EntriesTest, MalformedVectorRowsLoadWithEmptyVectors) {
  ASSERT_TRUE(upsertEntry(db, makeEntry("short")));
  ASSERT_TRUE(upsertEntry(db, makeEntry("long")));
  ASSERT_TRUE(upsertEntry(db, makeEntry("nullblob")));
  ASSERT_TRUE(upsertEntry(db, makeEntry("zerodim")));
  // Each vector starts as two floats, 8 bytes. A dim that asks for more than the blob holds yields
  // an empty vector, while a smaller dim reads just the leading values.
  test::execRaw(db, "UPDATE vectors SET dim=3 WHERE id='short';");             // 8 bytes for 3 floats
  test::execRaw(db, "UPDATE vectors SET dim=1 WHERE id='long';");              // first float only
  test::execRaw(db, "UPDATE vectors SET vec=NULL WHERE id='nullblob';");
  test::execRaw(db, "UPDATE vectors SET dim=0 WHERE id='zerodim';");
  test::execRaw(db, "UPDATE entries SET domain=NULL, path=NULL WHERE id='long';");
  auto rows = load();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "long");
  EXPECT_EQ(rows[0].vector, (std::vector<float>{1}));
  EXPECT_EQ(rows[0].domain, "");  // NULL reads as empty text
  EXPECT_EQ(rows[0].path, "");
  // In id order these are nullblob, short and zerodim. The rows still load, so a damaged vector
  // costs the entry its vector but not its place in the index.
  for (int i : {1, 2, 3}) EXPECT_TRUE(rows[i].vector.empty()) << rows[i].id;
}

TEST_F(EntriesTest, LoadAppendsAndLeavesTheListAloneOnFailure) {
  std::vector<IndexEntry> out(1, makeEntry("existing"));
  // No file yet, then only the events table: both fail.
  EXPECT_FALSE(loadEntries(dir / "absent/index.db", out));
  // Logging an event creates the file with the events table alone, so the open succeeds and the
  // load fails for want of an entries table.
  logEvent(db, "x", "created", "d", 1);
  EXPECT_FALSE(loadEntries(db, out));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(upsertEntry(db, makeEntry("m1")));
  EXPECT_TRUE(loadEntries(db, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "existing");
  EXPECT_EQ(out[1].id, "m1");
  // The entries read, then no vectors table: the entries read go again.
  test::execRaw(db, "DROP TABLE vectors;");
  EXPECT_FALSE(loadEntries(db, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].id, "m1");
}

// The whole-index load against the join on ids it stands for: the rows whose
// entry and vector share an id, in the vectors' rowid order, with the
// entry's fields and the vector's values; with and without a sink, after
// rows already in the list.
TEST_F(EntriesTest, WholeLoadEqualsTheJoinOnIds) {
  // The sql disturbs a fresh index of six entries. The expected rows are then read from the result
  // by a join, not written out by hand for each case.
  struct Case {
    const char* name;
    const char* sql;
  };
  // Writing a row again moves it to a new rowid, so the two tables no longer run in step and the
  // loader cannot pair them by position. In the case of odd ids, NULL equals nothing, not even
  // another NULL, and a blob never equals a text with the same bytes. That leaves m1 to m5 and the
  // blob b7, which has a blob on both sides, while m6 loses its match.
  const Case cases[] = {
      {"orders agree", ""},
      {"an entry written again without its vector", "INSERT OR REPLACE INTO entries SELECT * FROM entries WHERE id='m2';"},
      {"a vector written again", "INSERT OR REPLACE INTO vectors SELECT * FROM vectors WHERE id='m3';"},
      {"entries in reverse order",
       "CREATE TEMP TABLE t AS SELECT * FROM entries; DELETE FROM entries;"
       "INSERT INTO entries SELECT * FROM t ORDER BY id DESC;"},
      {"halves missing", "DELETE FROM vectors WHERE id='m1'; DELETE FROM entries WHERE id IN ('m4','m6');"},
      {"ids that are null, empty or blobs",
       "INSERT INTO entries(id,path) VALUES (NULL,'n1'),(NULL,'n2'),('','empty'),(CAST('b7' AS BLOB),'blob');"
       "INSERT INTO vectors VALUES (NULL,1,x'0000803f'),(CAST('b7' AS BLOB),1,x'00000040'),"
       "(CAST('m5' AS BLOB),1,x'00004040');"
       "UPDATE vectors SET id=CAST(id AS BLOB) WHERE id='m6';"},
      {"no vectors", "DELETE FROM vectors;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    const std::string path = caseDir / "index.db";
    for (int i = 1; i <= 6; ++i) {
      IndexEntry e = makeEntry("m" + std::to_string(i), {static_cast<float>(i), 0.5f});
      // Matches the digit in the id, so a mix-up of fields between rows shows in the check further
      // down.
      e.reads = i;
      ASSERT_TRUE(upsertEntry(path, e));
    }
    if (*c.sql) test::execRaw(path, c.sql);

    // The rowid is part of the comparison, so both the order of the rows and the reported order
    // values have to agree with the join.
    struct Row {
      std::string id, path;
      int64_t order;
      std::vector<float> vector;
      bool operator==(const Row&) const = default;
    };
    std::vector<Row> want;
    {
      sqlite3* raw = nullptr;
      // A connection of its own keeps the expected rows independent of the loader under test; just
      // the column and vector decoding is shared with the index code.
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw,
                                   "SELECT e.id,e.path,v.rowid,v.dim,v.vec FROM entries e JOIN vectors v "
                                   "ON v.id=e.id ORDER BY v.rowid;",
                                   -1, &st, nullptr),
                SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        columnTextInto(st, 0, r.id);
        columnTextInto(st, 1, r.path);
        r.order = sqlite3_column_int64(st, 2);
        decodeVector(sqlite3_column_blob(st, 4), sqlite3_column_bytes(st, 4), sqlite3_column_int(st, 3), r.vector);
        want.push_back(r);
      }
      sqlite3_finalize(st);
      sqlite3_close(raw);
    }

    for (bool withSink : {false, true}) {
      SCOPED_TRACE(withSink ? "sink" : "rows");
      // A row already in each list proves that the loader appends. The two lists run in parallel,
      // order[k] belonging to out[k], so both need a starting element.
      std::vector<IndexEntry> out(1, makeEntry("before"));
      std::vector<int64_t> order(1, -7);
      std::vector<std::vector<float>> taken;
      VectorSink sink;
      sink.self = &taken;
      // The lambda captures nothing; the list to fill reaches it through self, which comes back as
      // the first argument.
      sink.take = [](void* t, const std::vector<float>& v) {
        static_cast<std::vector<std::vector<float>>*>(t)->push_back(v);
      };
      ASSERT_TRUE(withSink ? loadEntriesInOrder(path, out, order, sink) : loadEntriesInOrder(path, out, order));
      ASSERT_EQ(out.size(), want.size() + 1);
      ASSERT_EQ(order.size(), want.size() + 1);
      EXPECT_EQ(out[0].id, "before");
      EXPECT_EQ(order[0], -7);
      std::vector<Row> got;
      for (size_t k = 1; k < out.size(); ++k) {
        // The sink never sees the row that was there before, so its vectors lag the list by one:
        // out[1] goes with taken[0]. With a sink the vectors go there instead of into the rows,
        // which must stay empty.
        got.push_back({out[k].id, out[k].path, order[k], withSink ? taken[k - 1] : out[k].vector});
        if (withSink) {
          EXPECT_TRUE(out[k].vector.empty());
        }
        // Fields travel with their row.
        if (out[k].id.size() == 2 && out[k].id[0] == 'm') {
          EXPECT_EQ(out[k].reads, out[k].id[1] - '0');
        }
      }
      if (withSink) {
        EXPECT_EQ(taken.size(), want.size());
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(EntriesTest, DeleteRemovesRowsEdgesAndAliasesButKeepsEvents) {
  // An upsert alone would leave the edges and aliases tables missing, and the rows below could not
  // be inserted.
  test::createAllTables(db);
  for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(upsertEntry(db, makeEntry(id)));
  test::execRaw(db,
                "INSERT INTO edges VALUES ('x','y',0.5,0),('z','x',0.6,0),('y','z',0.7,0);"
                "INSERT INTO aliases VALUES ('term','x'),('term','y');");
  logEvent(db, "x", "created", "d", 1);
  // x stands on either side of an edge and shares the alias term with y. Only the rows that name x
  // may go, so y-z and the alias for y remain.
  ASSERT_TRUE(deleteEntry(db, "x"));
  auto rows = load();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM entries WHERE id='x';"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM vectors WHERE id='x';"), "0");
  EXPECT_EQ(scalar(db, "SELECT a || b FROM edges;"), "yz");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM edges;"), "1");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM aliases;"), "y");
  EXPECT_TRUE(hasEvents(db, "x"));
}

TEST_F(EntriesTest, DeleteOnAPartialDatabaseStillRemovesTheRows) {
  // No edges or aliases table yet: those statements fail and are skipped.
  ASSERT_TRUE(upsertEntry(db, makeEntry("x")));
  ASSERT_TRUE(deleteEntry(db, "x"));
  EXPECT_TRUE(load().empty());
}

TEST_F(EntriesTest, OpenFailures) {
  std::string bad = dir / "file/index.db";
  // A plain file sits where the parent directory would have to be, so the directory cannot be made
  // and the upsert fails.
  test::writeAll(dir / "file", "not a directory");
  EXPECT_FALSE(upsertEntry(bad, makeEntry("m")));
  // Deleting, unlike upserting, does not create a missing directory; the next check relies on
  // that.
  EXPECT_FALSE(deleteEntry(dir / "missing/index.db", "m"));
  EXPECT_FALSE(test::exists(dir / "missing"));
  // Not a database at all: the open succeeds lazily, the reads fail.
  test::writeAll(dir / "junk.db", std::string(4096, 'j'));
  std::vector<IndexEntry> out;
  EXPECT_FALSE(loadEntries(dir / "junk.db", out));
  EXPECT_FALSE(upsertEntry(dir / "junk.db", makeEntry("m")));  // its statements fail: so does the call
  EXPECT_FALSE(loadEntries(dir / "junk.db", out));
}

}  // namespace
}  // namespace mnemora
