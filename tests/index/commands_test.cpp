// The hebb, decay and graph commands on fresh, partial and complete indexes.
#include <gtest/gtest.h>

#include "index/index.h"
#include "index_support.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::runMnemora;
using test::TempDir;

TEST(HebbCommand, MissingArgumentsPrintUsageAndOpenNothing) {
  TempDir dir;
  auto r = runMnemora({"hebb", dir / "index.db", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: hebb <db> <a> <b> [times]\n");
  // The argument count is checked before the index is opened, so a call that lacks the second id
  // leaves no database file behind.
  EXPECT_FALSE(test::exists(dir / "index.db"));
}

TEST(HebbCommand, StrengthensAndPrintsBothOrders) {
  TempDir dir;
  std::string db = dir / "index.db";
  test::createAllTables(db);
  auto r = runMnemora({"hebb", db, "a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "after  w=0.5\n");
  // The first call created the edge at 0.5. Each further step closes a tenth of the gap to 1, so
  // two steps give 0.55 and then 0.595. A "before" line appears only for rows that already exist.
  r = runMnemora({"hebb", db, "a", "b", "2"});
  EXPECT_EQ(r.out, "before w=0.5\nafter  w=0.595\n");
  // The reversed pair is a row of its own; both are shown.
  r = runMnemora({"hebb", db, "b", "a"});
  EXPECT_EQ(r.out, "before w=0.595\nafter  w=0.595\nafter  w=0.5\n");
  r = runMnemora({"hebb", db, "a", "b", "zero"});  // not a number: no strengthening
  EXPECT_EQ(r.out, "before w=0.595\nbefore w=0.5\nafter  w=0.595\nafter  w=0.5\n");
  EXPECT_EQ(r.err, "");
}

// Strengthening needs an edges table that is already there. Without one the command still exits
// with 0 and prints no weights, so a caller cannot tell this from the status.
TEST(HebbCommand, WithoutAnEdgesTablePrintsNothing) {
  TempDir dir;
  for (std::string db : {dir / "fresh.db", dir / "partial.db", dir / "missing/x.db"}) {
    if (db == dir / "partial.db") {
      // Writing an entry does not create the edges table, which makes this index partial.
      ASSERT_TRUE(upsertEntry(db, test::makeEntry("a")));
    }
    auto r = runMnemora({"hebb", db, "a", "b"});
    EXPECT_EQ(r.status, 0) << db;
    EXPECT_EQ(r.out, "") << db;
    EXPECT_EQ(r.err, "") << db;
  }
}

TEST(DecayCommand, ReportsChangedEdges) {
  TempDir dir;
  std::string db = dir / "index.db";
  test::createAllTables(db);
  int64_t now = nowSeconds();
  // Three ages around the default limit: 31 days is old enough to decay, 5 days is not, and a
  // last_co of 0 is left alone however small the limit.
  test::execRaw(db, "INSERT INTO edges VALUES ('a','b',0.5," + std::to_string(now - 31 * 86400) + "),('a','c',0.5," +
                        std::to_string(now - 5 * 86400) + "),('a','d',0.5,0);");
  auto r = runMnemora({"decay", db});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "decayed_edges=1\n");
  // With a limit of 2 days the 5-day edge decays too. The first run did not renew last_co, so a-b
  // decays again: 0.5 to 0.45 to 0.405, while a-c reaches 0.45 and a-d stays at 0.5.
  r = runMnemora({"decay", db, "2"});
  EXPECT_EQ(r.out, "decayed_edges=2\n");
  EXPECT_EQ(test::scalar(db, "SELECT group_concat(w, ' ') FROM (SELECT w FROM edges ORDER BY b);"), "0.405 0.45 0.5");
}

TEST(DecayCommand, FreshPartialAndDefaultPathsReportZero) {
  TempDir dir, home;
  std::string partial = dir / "partial.db";
  ASSERT_TRUE(upsertEntry(partial, test::makeEntry("a")));
  for (std::string db : {dir / "fresh.db", partial, dir / "missing/x.db"}) {
    auto r = runMnemora({"decay", db});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "decayed_edges=0\n") << db;
  }
  // Without arguments the default index under the default root is used.
  std::string def = home / "orvane_Memory/meta/index.db";
  test::createAllTables(def);
  // A last_co of 1 is very old but not 0, so this edge does decay.
  test::execRaw(def, "INSERT INTO edges VALUES ('a','b',0.5,1);");
  auto r = runMnemora({"decay"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.out, "decayed_edges=1\n");
}

TEST(GraphCommand, ShowsCountsAndTheTwelveHeaviestEdges) {
  TempDir root;
  std::string db = root / "meta/index.db";
  test::createAllTables(db);
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(upsertEntry(db, test::makeEntry(id)));
  // An entry without a vector is not counted as a node, hence nodes=3 for four entries.
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("novector", {})));
  std::string values;
  // Weights run from 0.01 to 0.20. The ends n0 to n19 and m have no entries, yet their edges are
  // counted and listed.
  for (int i = 0; i < 20; ++i) {
    if (i) values += ",";
    values += "('n" + std::to_string(i) + "','m'," + formatF(0.01 * (i + 1)) + "," + std::to_string(i) + ")";
  }
  test::execRaw(db, "INSERT INTO edges VALUES " + values + ";");
  auto r = runMnemora({"graph", root.path()});  // db derived from the root
  EXPECT_EQ(r.status, 0);
  std::string expect = "nodes=3 edges=20\n--- top 12 edges ---\n";
  // The twelve heaviest are i=19 (0.20) down to i=8 (0.09). The expected weight takes the same
  // path as the stored one: fixed notation text, then float, then the short form.
  for (int i = 19; i >= 8; --i) {
    expect += "n" + std::to_string(i) + " <-> m w=" + formatG(static_cast<float>(std::stod(formatF(0.01 * (i + 1))))) +
              " last_co=" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(r.out, expect);
  EXPECT_EQ(r.err, "");
}

TEST(GraphCommand, PartialIndexShowsNoEdges) {
  TempDir dir;
  std::string db = dir / "index.db";
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("it's")));
  // A database path given explicitly wins over the one derived from the root, which need not
  // exist.
  auto r = runMnemora({"graph", dir / "unused-root", db});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nodes=1 edges=0\n--- top 12 edges ---\n");
}

TEST(GraphCommand, FailsWithoutEntries) {
  TempDir dir;
  // This database can be opened but has no entries table, and graph fails on it just as it does on
  // a missing index.
  std::string eventsOnly = dir / "events.db";
  logEvent(eventsOnly, "m", "created", "x", 1);
  for (std::string db : {dir / "fresh.db", eventsOnly, dir / "missing/index.db"}) {
    auto r = runMnemora({"graph", dir.path(), db});
    EXPECT_EQ(r.status, 2) << db;
    EXPECT_EQ(r.out, "") << db;
    EXPECT_EQ(r.err, "[fail] index load\n") << db;
  }
}

}  // namespace
}  // namespace mnemora
