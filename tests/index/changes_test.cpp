// The change log: which memories' rows changed since a mark, whoever wrote
// them, or that it cannot be told.
#include <gtest/gtest.h>

#include <functional>

#include "index/index.h"
#include "index_support.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::execRaw;
using test::makeEntry;
using test::TempDir;

class ChangeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::createAllTables(db);
    ASSERT_TRUE(upsertEntry(db, makeEntry("m1")));
    ASSERT_TRUE(installChangeLog(db, mark));
    ASSERT_GE(mark.last, 0);
  }
  // The memories changed since the mark (which then moves on); "<unknown>"
  // when the log cannot tell.
  std::string changedSinceMark() {
    std::vector<std::string> ids;
    IndexChangeMark now;
    if (!readRowChanges(db, mark, ids, now)) return "<unknown>";
    mark = now;
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }

  TempDir dir;
  std::string db = dir / "meta/index.db";
  IndexChangeMark mark;
};

TEST_F(ChangeLogTest, NamesTheMemoriesWhoseRowsChanged) {
  EXPECT_EQ(changedSinceMark(), "");
  ASSERT_TRUE(upsertEntry(db, makeEntry("m2")));
  IndexEntry touched = makeEntry("m1");
  touched.vector.clear();  // the entries row alone
  touched.reads = 3;
  ASSERT_TRUE(upsertEntry(db, touched));
  // Each row written is named: the entries and vectors rows of m2, m1's
  // entry (updated in place, so named as the old and the new row).
  EXPECT_EQ(changedSinceMark(), "m2,m2,m1,m1");
  // Any writer's plain SQL is logged as well, and an update names both ids.
  execRaw(db, "UPDATE entries SET id='m3' WHERE id='m2';");
  EXPECT_EQ(changedSinceMark(), "m2,m3");
  execRaw(db, "CREATE TABLE notes (text TEXT);");
  logEventNow(db, "m1", "read", "");
  // A new table changes the schema: a holder cannot tell what else changed.
  EXPECT_EQ(changedSinceMark(), "<unknown>");
}

TEST_F(ChangeLogTest, CannotTellAfterEdgeChangesRebuildsOrLostChanges) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"an edge written", [](const std::string& db) { ASSERT_TRUE(upsertEdgeMax(db, "m1", "m2", 0.5, 0)); }},
      {"the tables made again",
       [](const std::string& db) {
         std::vector<MemoryEntry> records(1);
         records[0].id = "m1";
         ASSERT_TRUE(writeIndexTables(db, records, {{1.0f, 0.0f}}, DerivedRows()));
       }},
      {"changes dropped from the log",
       [](const std::string& db) {
         ASSERT_TRUE(upsertEntry(db, makeEntry("m2")));
         ASSERT_TRUE(upsertEntry(db, makeEntry("m3")));
         execRaw(db, "DELETE FROM changes WHERE seq < (SELECT max(seq) FROM changes);");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(installChangeLog(db, mark));
    ASSERT_GE(mark.last, 0);
    c.change(db);
    EXPECT_EQ(changedSinceMark(), "<unknown>");
  }
  // After the tables were made again the log is put back in place.
  ASSERT_TRUE(installChangeLog(db, mark));
  ASSERT_TRUE(upsertEntry(db, makeEntry("m4")));
  EXPECT_EQ(changedSinceMark(), "m4,m4");
}

// Edge changes with their kind and pair, "<unknown>" when the log cannot
// tell; the mark moves on.
std::string edgeChangesSince(const std::string& db, IndexChangeMark& mark) {
  std::vector<std::string> ids;
  std::vector<EdgeChange> edges;
  IndexChangeMark now;
  if (!readRowChanges(db, mark, ids, now, &edges)) return "<unknown>";
  mark = now;
  std::string out;
  for (const EdgeChange& e : edges) out += std::string(out.empty() ? "" : " ") + e.kind + e.a + "|" + e.b;
  return out;
}

TEST_F(ChangeLogTest, NamesEachEdgeChangeWithItsPair) {
  struct Case {
    const char* name;
    const char* sql;
    const char* told;
  };
  const Case cases[] = {
      {"inserted", "INSERT INTO edges VALUES ('m1','m2',0.5,0);", "+m1|m2"},
      {"updated in place", "UPDATE edges SET w=0.7, last_co=5 WHERE a='m1' AND b='m2';", "~m1|m2"},
      {"upserted", "INSERT INTO edges VALUES ('m1','m2',0.9,0) ON CONFLICT(a,b) DO UPDATE SET w=excluded.w;",
       "~m1|m2"},
      {"replaced (a new row at the end)", "INSERT OR REPLACE INTO edges VALUES ('m1','m2',0.4,0);", "+m1|m2"},
      {"deleted", "DELETE FROM edges WHERE a='m1';", "-m1|m2"},
      // Ends holding the separator, digits and several bytes a character.
      {"odd ends", "INSERT INTO edges VALUES ('1:2','\xc3\xa9:3',0.5,0), ('','x',0.5,0);", "+1:2|\xc3\xa9:3 +|x"},
      {"moved to another pair", "UPDATE edges SET b='y' WHERE a='';", "<unknown>"},
      {"moved to another place", "UPDATE edges SET rowid=rowid+100 WHERE a='';", "<unknown>"},
      {"inserted before the last row", "INSERT INTO edges(rowid,a,b,w,last_co) VALUES (-5,'p','q',0.5,0);",
       "<unknown>"},
      {"a NULL end", "INSERT INTO edges VALUES ('m1',NULL,0.5,0);", "<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(readChangeMark(db, mark));
    execRaw(db, c.sql);
    EXPECT_EQ(edgeChangesSince(db, mark), c.told);
  }
  // Rows and edges in one window: both are told, in order.
  ASSERT_TRUE(readChangeMark(db, mark));
  ASSERT_TRUE(upsertEdgeMax(db, "m2", "m1", 0.5, 0));
  ASSERT_TRUE(upsertEntry(db, makeEntry("m2")));
  std::vector<std::string> ids;
  std::vector<EdgeChange> edges;
  IndexChangeMark now;
  ASSERT_TRUE(readRowChanges(db, mark, ids, now, &edges));
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m2"}));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].a + "|" + edges[0].b, "m1|m2");
}

TEST_F(ChangeLogTest, EdgeTriggersOfAnEarlierFormAreReplaced) {
  // The earlier form logged an edge change without its pair.
  execRaw(db,
          "DROP TRIGGER edges_added; CREATE TRIGGER edges_added AFTER INSERT ON edges BEGIN INSERT INTO "
          "changes(kind, id) VALUES ('edge', NULL); END;");
  ASSERT_TRUE(readChangeMark(db, mark));
  EXPECT_EQ(mark.last, -1) << "a log with a trigger of another form counts as incomplete";
  ASSERT_TRUE(installChangeLog(db, mark));
  ASSERT_GE(mark.last, 0);
  ASSERT_TRUE(upsertEdgeMax(db, "m1", "m2", 0.5, 0));
  EXPECT_EQ(edgeChangesSince(db, mark), "+m1|m2");
  EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'edges_%';"), "3");
}

TEST_F(ChangeLogTest, KeepsTheNewestChangesOnly) {
  execRaw(db,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
          "INSERT INTO entries(id) SELECT 'g' || i FROM n;");
  const int64_t kept = std::stoll(test::scalar(db, "SELECT count(*) FROM changes;"));
  EXPECT_GE(kept, kChangeLogKept);
  EXPECT_LT(kept, kChangeLogKept + 256);
  EXPECT_EQ(changedSinceMark(), "<unknown>");
  ASSERT_TRUE(readChangeMark(db, mark));
  ASSERT_TRUE(upsertEntry(db, makeEntry("m2")));
  EXPECT_EQ(changedSinceMark(), "m2,m2");
}

TEST(ChangeLog, MissingIndexIsNeitherCreatedNorTold) {
  TempDir dir;
  const std::string db = dir / "index.db";
  IndexChangeMark mark;
  EXPECT_FALSE(installChangeLog(db, mark));
  EXPECT_FALSE(readChangeMark(db, mark));
  EXPECT_EQ(pathKind(db), PathKind::kMissing);
  // An index without the log: a holder cannot tell what changed.
  ASSERT_TRUE(upsertEntry(db, makeEntry("m1")));
  ASSERT_TRUE(readChangeMark(db, mark));
  EXPECT_EQ(mark.last, -1);
  std::vector<std::string> ids;
  IndexChangeMark now;
  EXPECT_FALSE(readRowChanges(db, mark, ids, now));
}

}  // namespace
}  // namespace mnemora
