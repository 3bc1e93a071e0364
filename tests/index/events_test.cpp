/*
 * Checks the event log of the index, and the stats table of keys and values kept in the same
 * database file. Each test starts without a file, and the first logEvent creates both the file and
 * the events table. Most tests log events with fixed times, list them again and compare the whole
 * list as one string built by describe(). Events must outlive the tables a rebuild drops, whereas
 * a stat is stored only once its table exists, which createAllTables provides.
 */
#include <gtest/gtest.h>

#include "index/index.h"
#include "index_support.h"
#include "platform/platform.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::scalar;
using test::TempDir;

// Joins the events in list order, so that one string comparison covers their number, order and
// fields. An event at time 42 reads 42:m1:created:global/fact; with the semicolon closing it.
std::string describe(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) s += std::to_string(e.ts) + ":" + e.mem_id + ":" + e.type + ":" + e.detail + ";";
  return s;
}

class EventsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir / "index.db";
};

TEST_F(EventsTest, FirstEventCreatesFileAndTable) {
  logEvent(db, "m1", "created", "global/fact", 42);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';"), "1");
  std::vector<Event> out;
  // An empty filter selects every memory, and a limit of 0 or below means no limit.
  ASSERT_TRUE(listEvents(db, "", 0, out));
  EXPECT_EQ(describe(out), "42:m1:created:global/fact;");
}

TEST_F(EventsTest, LogEventNowStampsTheCurrentTime) {
  // Reading the clock on both sides brackets the stamp. The bounds are inclusive because all three
  // readings can fall in the same second.
  int64_t before = nowSeconds();
  logEventNow(db, "m1", "read", "reads=1");
  int64_t after = nowSeconds();
  std::vector<Event> out;
  ASSERT_TRUE(listEvents(db, "m1", 1, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(out[0].ts, before);
  EXPECT_LE(out[0].ts, after);
}

TEST_F(EventsTest, ListingNewestFirstWithFilterAndLimit) {
  // Insertion order decides, not the timestamps.
  logEvent(db, "a", "created", "1", 50);
  logEvent(db, "b", "created", "2", 10);
  logEvent(db, "it's", "read", "3", 30);
  logEvent(db, "a", "read", "4", 5);
  // This id really contains two quotes and is distinct from the one above. A filter that got
  // escaped once too often would find this event in place of the other.
  logEvent(db, "it''s", "read", "5", 5);
  // The filter is compared as a whole plain value: the one that looks like SQL matches no id and
  // so lists nothing, where as part of the statement it would list everything.
  struct Case {
    std::string filter;
    int limit;
    std::string expect;
  } cases[] = {
      {"", 3, "5:it''s:read:5;5:a:read:4;30:it's:read:3;"},
      {"", 0, "5:it''s:read:5;5:a:read:4;30:it's:read:3;10:b:created:2;50:a:created:1;"},
      {"", -1, "5:it''s:read:5;5:a:read:4;30:it's:read:3;10:b:created:2;50:a:created:1;"},
      {"a", 0, "5:a:read:4;50:a:created:1;"},
      {"a", 1, "5:a:read:4;"},
      {"it's", 0, "30:it's:read:3;"},
      {"nobody", 0, ""},
      {"' OR '1'='1", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<Event> out;
    ASSERT_TRUE(listEvents(db, c.filter, c.limit, out));
    EXPECT_EQ(describe(out), c.expect) << c.filter << " " << c.limit;
  }
  std::vector<Event> out(1);
  ASSERT_TRUE(listEvents(db, "b", 0, out));
  EXPECT_EQ(out.size(), 2u);  // appended, not cleared
}

TEST_F(EventsTest, HasEvents) {
  EXPECT_FALSE(hasEvents(db, "m1"));  // no table
  // Storing an entry also creates the events table but logs nothing into it.
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("m1")));
  EXPECT_FALSE(hasEvents(db, "m1"));  // table, no rows
  logEvent(db, "it's", "created", "x", 1);
  EXPECT_TRUE(hasEvents(db, "it's"));
  EXPECT_FALSE(hasEvents(db, "its"));
  EXPECT_FALSE(hasEvents(dir / "missing/index.db", "it's"));
}

TEST_F(EventsTest, PurgeRemovesBackfilledEventsOnly) {
  EXPECT_EQ(purgeBackfillEvents(db), 0);  // no table yet
  // The marker counts at the end, at the start and inside a word, but only with its parentheses,
  // so d stays. The return value is the number of events removed, and a second run finds none.
  logEvent(db, "a", "created", "global/fact (backfill)", 1);
  logEvent(db, "b", "created", "(backfill) first", 2);
  logEvent(db, "c", "created", "mid(backfill)dle", 3);
  logEvent(db, "d", "created", "backfill without parentheses", 4);
  logEvent(db, "e", "read", "reads=1", 5);
  EXPECT_EQ(purgeBackfillEvents(db), 3);
  EXPECT_EQ(purgeBackfillEvents(db), 0);
  std::vector<Event> out;
  ASSERT_TRUE(listEvents(db, "", 0, out));
  EXPECT_EQ(describe(out), "5:e:read:reads=1;4:d:created:backfill without parentheses;");
  EXPECT_EQ(purgeBackfillEvents(dir / "missing/index.db"), 0);
}

TEST_F(EventsTest, AwkwardDetailsRoundTrip) {
  // Mixes quotes, LIKE wildcards, control characters and bytes that are not valid UTF-8; the
  // detail must come back byte for byte.
  const std::string detail = "manual delete: /r/it's \"x\" \\ %_ \xff\xfe\n\ttab; DROP TABLE events;--";
  logEvent(db, "m'1", "deleted", detail, -3);
  std::vector<Event> out;
  ASSERT_TRUE(listEvents(db, "m'1", 0, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].detail, detail);
  EXPECT_EQ(out[0].ts, -3);
}

TEST_F(EventsTest, NullColumnsReadAsEmpty) {
  logEvent(db, "m", "t", "d", 1);
  // The columns left out become NULL. They list as empty text, giving 2:::; for this event.
  test::execRaw(db, "INSERT INTO events (ts) VALUES (2);");
  std::vector<Event> out;
  ASSERT_TRUE(listEvents(db, "", 0, out));
  EXPECT_EQ(describe(out), "2:::;1:m:t:d;");
}

TEST_F(EventsTest, EventsSurviveAnotherWritersRecreationOfDerivedTables) {
  logEvent(db, "m", "created", "x", 1);
  // What a rebuild does to the derived tables, done twice.
  for (int i = 0; i < 2; ++i) {
    // The events table is left out of the drops on purpose. The check at the end also shows that
    // createAllTables leaves an existing events table and its rows alone.
    test::execRaw(db,
                  "DROP TABLE IF EXISTS entries; DROP TABLE IF EXISTS vectors; DROP TABLE IF EXISTS stats; DROP "
                  "TABLE IF EXISTS edges; DROP TABLE IF EXISTS aliases;");
    test::createAllTables(db);
  }
  EXPECT_TRUE(hasEvents(db, "m"));
}

TEST_F(EventsTest, StatsNeedTheTableFromARebuild) {
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("m1")));
  // The write is dropped without an error. getStat answers with an empty string for a missing
  // table, key or file alike, so a caller cannot tell these apart.
  setStat(db, "revive_hit:m1", "2");
  EXPECT_EQ(getStat(db, "revive_hit:m1"), "");  // not stored: no stats table yet
  test::createAllTables(db);
  setStat(db, "revive_hit:m1", "2");
  // The second write replaces the first, so the count below is 2: this key and the quoted one.
  setStat(db, "revive_hit:m1", "3");
  setStat(db, "it's", "value with 'quotes'");
  EXPECT_EQ(getStat(db, "revive_hit:m1"), "3");
  EXPECT_EQ(getStat(db, "it's"), "value with 'quotes'");
  EXPECT_EQ(getStat(db, "absent"), "");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM stats;"), "2");
  // The value stays text even when it looks like a number.
  EXPECT_EQ(scalar(db, "SELECT typeof(value) FROM stats WHERE key='revive_hit:m1';"), "text");
  EXPECT_EQ(getStat(dir / "missing/index.db", "revive_hit:m1"), "");
  // A stat does not create a missing directory, while the event logged further down does.
  setStat(dir / "missing/index.db", "k", "v");
  EXPECT_FALSE(test::exists(dir / "missing"));
  // The first event of a fresh root makes the directory rather than being lost.
  logEvent(dir / "missing/index.db", "m", "t", "d", 1);
  EXPECT_TRUE(hasEvents(dir / "missing/index.db", "m"));
}

TEST_F(EventsTest, ListingFailsWithoutTheTableOrTheFile) {
  // The one element already in the list shows that a failed listing leaves it as it was.
  std::vector<Event> out(1);
  EXPECT_FALSE(listEvents(dir / "missing/index.db", "", 0, out));
  ASSERT_TRUE(upsertEntry(db, test::makeEntry("m1")));
  // The upsert made the events table, so it has to be dropped to reach a database that opens but
  // cannot list.
  test::execRaw(db, "DROP TABLE events;");
  EXPECT_FALSE(listEvents(db, "", 0, out));
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace mnemora
