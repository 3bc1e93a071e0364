// The full rebuild: one transaction that rolls back on any failed step, a
// damaged file moved aside and recreated, learned edges carried over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "index/index.h"
#include "index/index_support.h"
#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

MemoryEntry record(const std::string& id, const std::string& body = "plain words here") {
  MemoryEntry e;
  e.id = id;
  e.path = "/r/ltm/global/" + id + ".md";
  e.body = body;
  return e;
}

struct Rebuild : ::testing::Test {
  std::string db() const { return dir / "meta/index.db"; }
  // Three memories: a and b similar (an edge), c apart.
  void rebuildThree() {
    ASSERT_TRUE(rebuildIndex(db(), {record("a"), record("b"), record("c")},
                             {{1.0f, 0.0f}, {0.9f, 0.436f}, {0.0f, 1.0f}}));
  }
  std::string count(const std::string& table) const { return test::scalar(db(), "SELECT COUNT(*) FROM " + table); }
  test::TempDir dir;
};

TEST_F(Rebuild, LearnedEdgesSurviveBetweenMemoriesThatStillExist) {
  rebuildThree();
  ASSERT_EQ(test::scalar(db(), "SELECT last_co FROM edges WHERE a='a' AND b='b'"), "0");
  ASSERT_TRUE(strengthenEdge(db(), "a", "b", 1700000000, kHebbRate));    // the similarity edge is learned now
  ASSERT_TRUE(strengthenEdge(db(), "c", "a", 1700000100, kHebbRate));    // a pair only use linked
  ASSERT_TRUE(strengthenEdge(db(), "c", "a", 1700000100, kHebbRate));    // (twice: weight 0.55)
  ASSERT_TRUE(strengthenEdge(db(), "c", "gone", 1700000200, kHebbRate));  // its end has no memory
  const std::string learnedCa = test::scalar(db(), "SELECT w || ' ' || last_co FROM edges WHERE a='c' AND b='a'");
  ASSERT_NE(learnedCa.rfind("0.55", 0), std::string::npos) << learnedCa;

  // The next rebuild no longer lists "gone" (it never had a row) and drops b.
  ASSERT_TRUE(rebuildIndex(db(), {record("a"), record("c")}, {{1.0f, 0.0f}, {0.0f, 1.0f}}));
  EXPECT_EQ(test::scalar(db(), "SELECT w || ' ' || last_co FROM edges WHERE a='c' AND b='a'"), learnedCa);
  EXPECT_EQ(count("edges"), "1");  // a-b went with b, c-gone with gone

  // A learned weight on a pair the rebuild also links replaces the computed one.
  rebuildThree();
  ASSERT_TRUE(strengthenEdge(db(), "a", "b", 1700000300, kHebbRate));
  const std::string before = test::scalar(db(), "SELECT w || ' ' || last_co FROM edges WHERE a='a' AND b='b'");
  rebuildThree();
  EXPECT_EQ(test::scalar(db(), "SELECT w || ' ' || last_co FROM edges WHERE a='a' AND b='b'"), before);
}

TEST_F(Rebuild, AFailedStepRollsEverythingBack) {
  // Duplicated ids are not failures: the first one wins.
  ASSERT_TRUE(rebuildIndex(db(), {record("a"), record("a"), record("b")}, {{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}}));
  EXPECT_EQ(count("entries"), "2");

  rebuildThree();
  logEvent(db(), "a", "created", "kept", 1);
  ASSERT_TRUE(strengthenEdge(db(), "c", "a", 1700000100, kHebbRate));
  const std::string entriesBefore = count("entries"), edgesBefore = count("edges");
  // A view where the aliases table belongs makes the last drop fail, after
  // entries, vectors, stats and edges were dropped: all of it must come back.
  test::execRaw(db(), "DROP TABLE aliases; CREATE VIEW aliases AS SELECT 'x' AS alias, 'y' AS id;");
  RebuildOutcome outcome;
  EXPECT_FALSE(rebuildIndex(db(), {record("x")}, {{1.0f, 0.0f}}, &outcome));
  EXPECT_NE(outcome.error.find("view"), std::string::npos) << outcome.error;
  EXPECT_TRUE(outcome.movedAside.empty());  // a sound file is never moved
  EXPECT_EQ(count("entries"), entriesBefore);
  EXPECT_EQ(count("edges"), edgesBefore);
  EXPECT_EQ(test::scalar(db(), "SELECT id FROM entries WHERE id='x'"), "<none>");
  EXPECT_EQ(count("events"), "1");

  // A lock another connection holds past the wait is a failure too.
  test::execRaw(db(), "DROP VIEW aliases;");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(rebuildIndex(db(), {record("x")}, {{1.0f, 0.0f}}, &outcome));
  EXPECT_TRUE(outcome.movedAside.empty());
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(count("entries"), entriesBefore);
  EXPECT_TRUE(rebuildIndex(db(), {record("x")}, {{1.0f, 0.0f}}));
  EXPECT_EQ(count("entries"), "1");
}

TEST_F(Rebuild, DamagedFileIsMovedAsideAndRecreated) {
  const struct {
    const char* name;
    void (*damage)(const std::string& path);
  } cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2 + 7); }},
      {"overwritten", [](const std::string& p) { test::writeAll(p, std::string(8192, 'z')); }},
      {"header damaged",
       [](const std::string& p) {
         std::string bytes = test::readAll(p);
         for (size_t i = 16; i < 100 && i < bytes.size(); ++i) bytes[i] = '\xff';
         test::writeAll(p, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "meta");
    std::vector<MemoryEntry> many;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 200; ++i) {
      many.push_back(record("m" + std::to_string(i), "words of memory number " + std::to_string(i)));
      vectors.push_back({1.0f, static_cast<float>(i)});
    }
    ASSERT_TRUE(rebuildIndex(db(), many, vectors));
    {
      IndexDb conn;  // fold the WAL into the main file so the damage hits data
      ASSERT_TRUE(conn.open(db()));
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    c.damage(db());
    const std::string damaged = test::readAll(db());

    RebuildOutcome outcome;
    ASSERT_TRUE(rebuildIndex(db(), {record("a"), record("b")}, {{1.0f, 0.0f}, {0.0f, 1.0f}}, &outcome))
        << outcome.error;
    ASSERT_FALSE(outcome.movedAside.empty());
    EXPECT_EQ(outcome.movedAside.rfind(db() + ".damaged-", 0), 0u) << outcome.movedAside;
    EXPECT_EQ(test::readAll(outcome.movedAside), damaged);  // kept byte for byte
    std::vector<IndexEntry> rows;
    EXPECT_TRUE(loadEntries(db(), rows));
    EXPECT_EQ(rows.size(), 2u);
  }
}

TEST_F(Rebuild, UnreadableIndexIsToldApartFromAFreshOne) {
  std::string error;
  EXPECT_TRUE(indexReadable(db(), error));  // missing: a store with nothing indexed
  rebuildThree();
  EXPECT_TRUE(indexReadable(db(), error)) << error;
  test::writeAll(db(), std::string(4096, 'q'));
  fs::remove(db() + "-wal");
  fs::remove(db() + "-shm");
  EXPECT_FALSE(indexReadable(db(), error));
  EXPECT_FALSE(error.empty());
  std::vector<IndexEntry> rows;
  EXPECT_FALSE(loadEntries(db(), rows));
}

// A damaged page of the entries table that no vector's entry lies on (the
// table's root, over entries without vectors): the load reads every entry,
// so it fails, and the file must not pass for a fresh store.
TEST_F(Rebuild, DamagedEntriesPageIsUnreadable) {
  for (int i = 0; i < 200; ++i) {
    IndexEntry e = test::makeEntry("m" + std::to_string(1000 + i), i < 20 ? std::vector<float>{1.0f, 2.0f}
                                                                            : std::vector<float>{});
    e.path = std::string(900, 'p');
    ASSERT_TRUE(upsertEntry(db(), e));
  }
  test::execRaw(db(), "PRAGMA wal_checkpoint(TRUNCATE);");
  const int root = std::stoi(test::scalar(db(), "SELECT rootpage FROM sqlite_master WHERE name='entries';"));
  const int pageSize = std::stoi(test::scalar(db(), "PRAGMA page_size;"));
  std::string bytes = test::readAll(db());
  ASSERT_GE(bytes.size(), static_cast<size_t>(root) * pageSize);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(root - 1) * pageSize, pageSize, '\xAB');
  test::writeAll(db(), bytes);
  std::vector<IndexEntry> rows;
  EXPECT_FALSE(loadEntries(db(), rows));
  std::string error;
  EXPECT_FALSE(indexReadable(db(), error));
  EXPECT_FALSE(error.empty());
}

TEST_F(Rebuild, UpsertReportsAFailedWrite) {
  rebuildThree();
  test::execRaw(db(), "DROP TABLE vectors; CREATE VIEW vectors AS SELECT id, 2 AS dim, NULL AS vec FROM entries;");
  EXPECT_FALSE(upsertEntry(db(), test::makeEntry("new")));
  // The entries row of the failed write was rolled back with it.
  EXPECT_EQ(test::scalar(db(), "SELECT id FROM entries WHERE id='new'"), "<none>");
}

TEST_F(Rebuild, RowsKeepTheirOrderAndNewOnesFollow) {
  rebuildThree();
  // Scanned in another order, with one new memory and c given twice (the
  // first record of an id still wins).
  MemoryEntry c2 = record("c", "second copy");
  c2.path = "/r/ltm/other/c.md";
  ASSERT_TRUE(rebuildIndex(db(), {record("d"), record("c"), c2, record("a"), record("b")},
                           {{0.6f, 0.8f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {0.9f, 0.436f}}));
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  std::vector<std::string> ids;
  for (const IndexEntry& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(rows[2].path, "/r/ltm/global/c.md");
  EXPECT_EQ(rows[2].vector, (std::vector<float>{0.0f, 1.0f}));
}

// A rebuild brings the vectors table up to date where it stands; the rows
// must come out as a newly written table gives them, in the same order.
TEST_F(Rebuild, VectorsKeptInPlaceGiveTheRowsANewTableWould) {
  using Vectors = std::vector<std::vector<float>>;
  const std::vector<MemoryEntry> three = {record("a"), record("b"), record("c")};
  const Vectors threeVectors = {{1.0f, 0.0f}, {0.9f, 0.436f}, {0.0f, 1.0f}};
  MemoryEntry c2 = record("c", "second copy");
  c2.path = "/r/ltm/other/c.md";
  const struct {
    const char* name;
    std::vector<MemoryEntry> next;
    Vectors vectors;
  } cases[] = {
      {"unchanged", three, threeVectors},
      {"a vector changed", three, {{1.0f, 0.0f}, {0.6f, 0.8f}, {0.0f, 1.0f}}},
      {"a memory gone", {record("a"), record("c")}, {{1.0f, 0.0f}, {0.0f, 1.0f}}},
      {"new memories, scanned in another order",
       {record("e"), record("c"), record("a"), record("d"), record("b")},
       {{0.8f, 0.6f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {0.6f, 0.8f}, {0.9f, 0.436f}}},
      {"a vector lost", three, {{1.0f, 0.0f}, {}, {0.0f, 1.0f}}},
      {"an id given twice", {record("c"), c2, record("a"), record("b")},
       {{0.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}, {0.9f, 0.436f}}},
      {"an id given twice, the first without a vector", {record("c"), c2, record("a"), record("b")},
       {{}, {1.0f, 0.0f}, {1.0f, 0.0f}, {0.9f, 0.436f}}},
      {"another width", three, {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}},
      {"none left", {}, {}},
  };
  const std::string rewritten = dir / "meta/rewritten.db";
  // Its schema text no longer the one a rebuild writes, the second index
  // gets its vectors table written anew by every rebuild.
  auto spoilSchema = [&] {
    test::execRaw(rewritten,
                  "ALTER TABLE vectors RENAME TO old_vectors; "
                  "CREATE TABLE vectors (id TEXT PRIMARY KEY,dim INTEGER,vec BLOB); "
                  "INSERT INTO vectors SELECT id, dim, vec FROM old_vectors ORDER BY rowid; DROP TABLE old_vectors;");
  };
  auto vectorOrder = [](const std::string& path) {
    return test::scalar(path, "SELECT group_concat(id || ':' || dim, ' ') FROM (SELECT id, dim FROM vectors ORDER BY rowid)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start from three memories, b without a vector, so it comes back
    // as a new row.
    for (const std::string& path : {db(), rewritten}) {
      fs::remove(path);
      fs::remove(neighbourTablePath(path));
      ASSERT_TRUE(rebuildIndex(path, three, {{1.0f, 0.0f}, {}, {0.0f, 1.0f}}));
    }
    // Twice: the first pass adds b's row, the second starts from it.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(rebuildIndex(db(), round ? c.next : three, round ? c.vectors : threeVectors));
      spoilSchema();
      ASSERT_TRUE(rebuildIndex(rewritten, round ? c.next : three, round ? c.vectors : threeVectors));
      EXPECT_EQ(test::indexDump(db()), test::indexDump(rewritten));
      EXPECT_EQ(vectorOrder(db()), vectorOrder(rewritten));
      EXPECT_EQ(count("entries"), test::scalar(rewritten, "SELECT COUNT(*) FROM entries"));
    }
  }
}

}  // namespace
}  // namespace mnemora
