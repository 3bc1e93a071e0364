/*
 * Checks the upkeep of stored memories: distilling a convention document, finding and removing
 * near duplicates, pinning, correcting, deleting and restoring single memories, and backfilling
 * the event log. The first tests feed hand-made rows and parallel texts to the pure functions, so
 * scores and angles are exact. The later ones share a fixture that works on a scratch directory
 * with entry files, an index and version files. They follow one cycle: write or change a memory on
 * disk, reload the cached rows and texts, then compare these with the events and versions the
 * operation left. The reload matters because operations take the cached copies as arguments while
 * their results land on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

// Builds an index row in memory only, with no file behind it. Fields not given here, such as the
// path, keep their defaults, so such rows suit only functions that work from rows and texts alone.
IndexEntry row(const std::string& id, const std::string& domain, std::vector<float> vec, float imp = 0.5f,
               int32_t reads = 0, const std::string& type = "fact") {
  IndexEntry r;
  r.id = id;
  r.domain = domain;
  r.type = type;
  r.importance = imp;
  r.reads = reads;
  r.vector = std::move(vec);
  return r;
}

// A unit vector at angle a (radians) in the plane: the similarity of two of
// them is the cosine of the angle between them.
std::vector<float> at(double a) { return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))}; }

// Rules and user memories are picked even when never read, while a plain fact needs reads: "read"
// has two and gets in, "f" has none and stays out despite its importance of 0.9. The convention
// row is skipped although it is a rule with the highest importance, otherwise the document would
// quote itself.
TEST(ConventionDocument, PicksRulesUsersAndReadMemoriesBestFirst) {
  std::vector<IndexEntry> rows = {
      row("f", "work", at(0), 0.9f, 0),             // plain fact read once or never: left out
      row("r", "work", at(0), 0.5f, 0, "rule"),     // 0.5
      row("u", "home", at(0), 0.4f, 4, "user"),     // 0.6
      row("read", "work", at(0), 0.3f, 2),          // 0.4
      row("convention", "global", at(0), 1.0f, 9, "rule"),
  };
  // Texts match rows by position, so the empty one belongs to "u".
  std::vector<std::string> texts = {"fact", "always answer in english", "", "read twice", "old document"};
  // Starts at a value no count can have, which shows that the call sets it.
  int32_t count = -1;
  std::string doc = buildConventionDocument(rows, texts, count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(doc,
            "【公约·画像】核心约定与长期事实（自动蒸馏，共 3 条）：\n"
            "- [home] u\n"  // an empty text is named by its id
            "- [work] always answer in english\n"
            "- [work] read twice\n");
}

// The character used here takes 3 bytes in UTF-8, so a limit of 70 holds 23 of them, 69 bytes, and
// the 70th byte would cut into the next. ASCII text fills the limit exactly, and a shorter text
// comes back whole.
TEST(ConventionDocument, SnippetsNeverSplitACharacterAndTheDocumentStaysUnder1500Bytes) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "记";
  EXPECT_EQ(prefixOnCharBoundary(chinese, 70).size(), 69u);
  EXPECT_EQ(prefixOnCharBoundary("abc", 70), "abc");
  EXPECT_EQ(prefixOnCharBoundary(std::string(80, 'x'), 70).size(), 70u);

  std::vector<IndexEntry> rows;
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    rows.push_back(row("r" + std::to_string(i), "d", at(0), 0.5f, 0, "rule"));
    texts.push_back(chinese);
  }
  int32_t count = 0;
  std::string doc = buildConventionDocument(rows, texts, count);
  // Each line: "- [d] " (6) + 69 + "\n" = 76 bytes; 19 lines fit in 1500, a 20th would not.
  EXPECT_EQ(count, 19);
  // The limit is counted on the lines alone: 19 * 76 = 1444 fits, 20 * 76 = 1520 does not. The
  // heading's bytes come on top, and it names the 19 lines kept, not the 400 candidates.
  const std::string head = "【公约·画像】核心约定与长期事实（自动蒸馏，共 19 条）：\n";
  EXPECT_EQ(doc.size(), head.size() + 19 * 76u);
}

TEST(Duplicates, GroupsByDomainAndKeepsTheBestOfEachGroup) {
  // a~b and b~c but not a~c: one chained group. d is like a but in
  // another domain. e and f tie: the earlier row is kept.
  std::vector<IndexEntry> rows = {
      row("a", "work", at(0.0), 0.5f, 0),   row("b", "work", at(0.3), 0.5f, 10),  // 0.6
      row("c", "work", at(0.6), 0.55f, 0),  row("d", "home", at(0.0), 0.9f, 0),
      row("e", "home", at(2.0), 0.5f, 0),   row("f", "home", at(2.0), 0.5f, 0),
  };
  // Equal texts everywhere leave the outcome to vectors, domains and scores.
  const std::vector<std::string> texts(rows.size(), "tom repaired the office printer");
  // With a threshold of 0.9, cos(0.3) = 0.955 links a to b and b to c, while cos(0.6) = 0.825 does
  // not link a to c directly. b is kept although c has the higher importance, because its ten
  // reads lift its score above 0.55. The pairs come in the row order of the dropped members: a, c,
  // f.
  std::vector<DuplicatePair> pairs = findDuplicates(rows, texts, 0.9f);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(rows[pairs[0].drop].id, "a");
  EXPECT_EQ(rows[pairs[0].keep].id, "b");
  EXPECT_NEAR(pairs[0].sim, std::cos(0.3), 1e-6);
  EXPECT_EQ(rows[pairs[1].drop].id, "c");
  EXPECT_EQ(rows[pairs[1].keep].id, "b");
  EXPECT_EQ(rows[pairs[2].drop].id, "f");
  EXPECT_EQ(rows[pairs[2].keep].id, "e");

  // At 0.999 the links of 0.955 fall away. a and d have equal vectors too, but their domains
  // differ.
  EXPECT_TRUE(findDuplicates(rows, texts, 0.999f).size() == 1u);  // only e/f are identical
  EXPECT_TRUE(findDuplicates({row("x", "a", at(0)), row("y", "b", at(0))}, {"t", "t"}, 0.5f).empty());
  EXPECT_TRUE(findDuplicates({}, {}, 0.5f).empty());
}

TEST(Duplicates, KeepsMembersThatSayAnotherFact) {
  // Identical vectors, but the texts name other hosts, or one is newer.
  const std::vector<IndexEntry> rows = {row("a", "work", at(0.0), 0.9f, 0), row("b", "work", at(0.0), 0.5f, 0),
                                        row("c", "work", at(0.0), 0.5f, 0), row("d", "work", at(0.0), 0.5f, 0)};
  const std::vector<std::string> texts = {"The staging database runs on host db-stg-02.",
                                          "The production database runs on host db-prd-02.",
                                          "The staging database now runs on host db-stg-07.",
                                          "The staging database runs on the host db-stg-02."};
  const std::vector<DuplicatePair> pairs = findDuplicates(rows, texts, 0.9f);
  // All six pairs have similarity 1, so only the texts can tell them apart. d differs from a by
  // the word "the" alone and is dropped; b and c name other hosts and survive.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(rows[pairs[0].drop].id, "d");
  EXPECT_EQ(rows[pairs[0].keep].id, "a");
}

// Gives each test its own scratch directory, while the models are loaded once and shared. The rows
// and texts are a snapshot: call load() after a change to the store, or find() and text() answer
// from the old state.
class CurationTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can dereference the model
  // pointers without checking them.
  void SetUp() override { ASSERT_TRUE(models.ok); }
  std::string db() const { return indexPath(dir.path()); }
  // Goes through the regular write path, so the entry file, index row and creation event all exist
  // afterwards. The id must be new, since the result has to be kLtmCreated. A failed assertion
  // leaves only this helper, and the test goes on.
  void add(const std::string& id, const std::string& domain, const std::string& text, float imp = 0.5f,
           const std::string& type = "fact") {
    ASSERT_EQ(ltmWrite(dir.path(), db(), id, domain, type, imp, text, *models.tokenizer, *models.embedder, 2.0),
              kLtmCreated);
  }
  // The rows and body texts as the service caches them.
  void load() {
    rows.clear();
    loadEntries(db(), rows);
    std::vector<MemoryEntry> scanned;
    scanLtm(dir.path(), scanned);
    texts.clear();
    // Adds one text for each row, in row order, because callees and text() pair them by position.
    // A row without a matching file gets an empty text, which keeps the positions aligned.
    for (const IndexEntry& r : rows) {
      std::string t;
      for (const MemoryEntry& e : scanned)
        if (e.id == r.id) t = e.body;
      texts.push_back(t);
    }
  }
  // The reference points into rows and dangles after the next load(); copy the row to compare it
  // across a reload. An unknown id throws, which gtest reports as a failure.
  const IndexEntry& find(const std::string& id) {
    for (const IndexEntry& r : rows)
      if (r.id == id) return r;
    throw std::runtime_error("no row " + id);
  }
  std::string text(const std::string& id) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return texts[i];
    return "";
  }
  // Element 0 is the event logged last, which the tests use to check the latest operation.
  std::vector<Event> events(const std::string& id) {
    std::vector<Event> ev;
    listEvents(db(), id, 0, ev);
    return ev;
  }
  std::vector<std::string> versionStamps(const std::string& id) {
    std::vector<std::string> names;
    listVersions(versionsDir(dir.path(), id), names);
    return names;
  }

  static test::FixtureModels models;
  TempDir dir;
  std::vector<IndexEntry> rows;
  std::vector<std::string> texts;
};
test::FixtureModels CurationTest::models;

TEST_F(CurationTest, DistillCreatesOnceThenOnlyRewritesOnChange) {
  add("r1", "work", "always reply politely", 0.8f, "rule");
  add("f1", "work", "my dog is a puppy");
  load();
  int32_t count = 0;
  bool updated = false;
  ASSERT_TRUE(distillConvention(dir.path(), db(), rows, texts, *models.tokenizer, *models.embedder, 5000, count,
                                updated));
  EXPECT_TRUE(updated);
  // Only the rule counts; the fact has never been read.
  EXPECT_EQ(count, 1);
  load();
  const IndexEntry& conv = find("convention");
  EXPECT_EQ(conv.type, "rule");
  EXPECT_EQ(conv.domain, "global");
  EXPECT_FLOAT_EQ(conv.importance, 0.95f);
  EXPECT_EQ(conv.path, dir / "ltm/global/convention.md");
  EXPECT_EQ(conv.vector.size(), 16u);
  ASSERT_EQ(events("convention").size(), 1u);
  EXPECT_EQ(events("convention")[0].detail, "distilled create cnt=1");

  // Nothing changed: the stored body (read back normalised) still matches.
  ASSERT_TRUE(distillConvention(dir.path(), db(), rows, texts, *models.tokenizer, *models.embedder, 6000, count,
                                updated));
  EXPECT_FALSE(updated);
  EXPECT_EQ(events("convention").size(), 1u);

  add("r2", "home", "never call after nine", 0.9f, "rule");
  load();
  ASSERT_TRUE(distillConvention(dir.path(), db(), rows, texts, *models.tokenizer, *models.embedder, 7000, count,
                                updated));
  EXPECT_TRUE(updated);
  EXPECT_EQ(count, 2);
  load();
  // The rewrite counts as a read at the time passed in, 7000. The rule of importance 0.9 now comes
  // before the one of 0.8.
  EXPECT_EQ(find("convention").reads, 1);
  EXPECT_EQ(find("convention").last_read, 7000);
  EXPECT_EQ(events("convention")[0].type, "superseded");
  EXPECT_EQ(events("convention")[0].detail, "distilled update cnt=2");
  EXPECT_NE(text("convention").find("- [home] never call after nine\n- [work] always reply politely"),
            std::string::npos);
}

TEST_F(CurationTest, RemovedDuplicatesLeaveAVersionToRestore) {
  add("a", "work", "tom repaired the office printer", 0.4f);
  add("b", "work", "tom repaired the office printer", 0.7f);
  add("c", "home", "tom repaired the office printer", 0.1f);
  load();
  std::vector<DuplicatePair> pairs = findDuplicates(rows, texts, 0.92f);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(removeDuplicates(dir.path(), db(), rows, texts, pairs, *models.tokenizer, *models.embedder), 1);
  EXPECT_FALSE(test::exists(dir / "ltm/work/a.md"));
  EXPECT_TRUE(test::exists(dir / "ltm/work/b.md"));
  load();
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_FALSE(events("a").empty());
  EXPECT_EQ(events("a")[0].type, "merged");
  EXPECT_EQ(events("a")[0].detail, "dedupe into b sim=1.000000");
  std::vector<std::string> stamps = versionStamps("a");
  ASSERT_EQ(stamps.size(), 1u);

  bool undeleted = false;
  // No row and no text are passed, because the reload no longer finds "a".
  EXPECT_EQ(restoreVersion(dir.path(), db(), nullptr, "", "a", stamps[0], *models.tokenizer, *models.embedder, 9000,
                           undeleted),
            kCurationOk);
  EXPECT_TRUE(undeleted);
  load();
  EXPECT_FLOAT_EQ(find("a").importance, 0.4f);  // from the version's sidecar
  EXPECT_EQ(find("a").path, dir / "ltm/work/a.md");
}

TEST_F(CurationTest, PinCorrectDeleteAndRestore) {
  add("m", "work", "tom repaired the office printer", 0.3f);
  load();
  // A copy, since the reload below replaces the rows.
  IndexEntry before = find("m");
  EXPECT_EQ(pinMemory(dir.path(), db(), before, 1.0f, 4242), kCurationOk);
  load();
  EXPECT_FLOAT_EQ(find("m").importance, 1.0f);
  EXPECT_EQ(find("m").last_read, 4242);
  EXPECT_EQ(find("m").vector, before.vector);  // no new embedding
  EXPECT_EQ(text("m"), "tom repaired the office printer");
  EXPECT_EQ(events("m")[0].detail, "importance=1.000000");

  EXPECT_EQ(correctMemory(dir.path(), db(), find("m"), text("m"), "my dog is a puppy", *models.tokenizer,
                          *models.embedder, 5000),
            kCurationOk);
  load();
  EXPECT_EQ(text("m"), "my dog is a puppy");
  EXPECT_LT(similarity(find("m").vector, before.vector), 0.5);  // embedded afresh
  EXPECT_EQ(events("m")[0].detail, "manual edit len=17");
  std::vector<VersionFile> versions = readVersions(dir.path(), "m", 10);
  // One version only: correcting saved the old text, while pinning, which leaves the text alone,
  // saved none.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].content, "tom repaired the office printer");

  EXPECT_EQ(deleteMemory(dir.path(), db(), find("m"), text("m")), kCurationOk);
  EXPECT_FALSE(test::exists(dir / "ltm/work/m.md"));
  load();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(events("m")[0].detail, "manual delete: " + (dir / "ltm/work/m.md"));
  versions = readVersions(dir.path(), "m", 10);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].content, "my dog is a puppy");  // newest first

  bool undeleted = false;
  ASSERT_EQ(restoreVersion(dir.path(), db(), nullptr, "", "m", versions[0].ts, *models.tokenizer, *models.embedder,
                           9000, undeleted),
            kCurationOk);
  EXPECT_TRUE(undeleted);
  load();
  EXPECT_EQ(text("m"), "my dog is a puppy");
  EXPECT_EQ(find("m").domain, "work");
  // The pinned importance survives deletion, not the 0.3 the memory was created with.
  EXPECT_FLOAT_EQ(find("m").importance, 1.0f);
  EXPECT_EQ(events("m")[0].detail, "undeleted from version " + versions[0].ts);

  // Restoring over the live memory keeps its current text as a version.
  ASSERT_EQ(restoreVersion(dir.path(), db(), &find("m"), text("m"), "m", versions[1].ts, *models.tokenizer,
                           *models.embedder, 9100, undeleted),
            kCurationOk);
  EXPECT_FALSE(undeleted);
  load();
  EXPECT_EQ(text("m"), "tom repaired the office printer");
  EXPECT_EQ(events("m")[0].detail, "restored version " + versions[1].ts + " len=31");
  EXPECT_EQ(readVersions(dir.path(), "m", 10)[0].content, "my dog is a puppy");
}

TEST_F(CurationTest, RestoreWithoutACachedRowNeverOverwritesALiveFileBlindly) {
  add("m", "work", "tom repaired the office printer");
  load();
  ASSERT_EQ(correctMemory(dir.path(), db(), find("m"), text("m"), "my dog is a puppy", *models.tokenizer,
                          *models.embedder, 5000),
            kCurationOk);
  const std::string ts = versionStamps("m").back();
  // The caller knows no row (its cache missed the memory): the file on disk
  // still counts as live, and its text is kept before being replaced.
  bool undeleted = true;
  // The flag starts as true, so the check below proves that the call cleared it.
  ASSERT_EQ(restoreVersion(dir.path(), db(), nullptr, "", "m", ts, *models.tokenizer, *models.embedder, 9000,
                           undeleted),
            kCurationOk);
  EXPECT_FALSE(undeleted);
  load();
  EXPECT_EQ(text("m"), "tom repaired the office printer");
  bool kept = false;
  for (const VersionFile& v : readVersions(dir.path(), "m", 10)) kept = kept || v.content == "my dog is a puppy";
  EXPECT_TRUE(kept);
}

TEST_F(CurationTest, RestoreRefusesBadNamesAndMissingVersions) {
  bool undeleted = false;
  // In turn: a version that does not exist, an id and a stamp that climb out of their directory, a
  // stamp with dashes, and an empty stamp.
  struct Case {
    const char* id;
    const char* ts;
  } cases[] = {{"m", "123"}, {"../m", "123"}, {"m", "../../x"}, {"m", "2024-05-01"}, {"m", ""}};
  test::writeAll(dir / "x.md", "outside");
  for (const Case& c : cases)
    EXPECT_EQ(restoreVersion(dir.path(), db(), nullptr, "", c.id, c.ts, *models.tokenizer, *models.embedder, 1,
                             undeleted),
              kCurationVersionMissing)
        << c.id << " " << c.ts;
  // A refused restore writes nothing, not even the directory for memories.
  EXPECT_FALSE(test::exists(dir / "ltm"));
}

// A stamp has 1 to 40 characters; digits and underscores pass, dashes, dots and letters do not.
TEST_F(CurationTest, VersionStampRule) {
  EXPECT_TRUE(isVersionStamp("1700000000"));
  EXPECT_TRUE(isVersionStamp("1700000000_2"));
  EXPECT_TRUE(isVersionStamp(std::string(40, '1')));
  EXPECT_FALSE(isVersionStamp(std::string(41, '1')));
  EXPECT_FALSE(isVersionStamp(""));
  EXPECT_FALSE(isVersionStamp("2024-05-01"));
  EXPECT_FALSE(isVersionStamp("1.md"));
}

TEST_F(CurationTest, BackfillLogsCreationTimesOnceAndPurgeRemovesThem) {
  MemoryEntry e;
  e.id = "old";
  e.domain = "work";
  e.cluster = "work";
  e.created = 1234;
  // Writes the file alone, without index row or event, unlike add(), which logs its own creation.
  // So the first backfill finds one memory to log, and the second finds none.
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "from before the log"));
  add("new", "work", "my dog is a puppy");
  EXPECT_EQ(backfillEvents(dir.path(), db()), 1);
  EXPECT_EQ(backfillEvents(dir.path(), db()), 0);
  std::vector<Event> ev = events("old");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ts, 1234);
  EXPECT_EQ(ev[0].type, "created");
  EXPECT_EQ(ev[0].detail, "work/fact (backfill)");
  // Purging takes only the backfilled event; the one logged when "new" was written stays.
  EXPECT_EQ(purgeBackfillEvents(db()), 1);
  EXPECT_TRUE(events("old").empty());
  EXPECT_EQ(events("new").size(), 1u);
}

}  // namespace
}  // namespace mnemora
