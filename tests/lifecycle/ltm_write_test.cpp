/*
 * Tests how long-term memories are written, replaced and built from the journal, with the fixture
 * models doing the embedding. A write ends as created, skipped, superseded or failed, and the
 * tests compare that result with the entry files, index rows, events and history records it
 * leaves. The consolidation tests first fill a journal, then merge it and look at both the new
 * memories and the lines left behind. Later tests make the index and the files disagree, or make
 * file calls fail, to fix what a write may touch in such a state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/files.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

// Gives each test a fresh root directory, while the models are shared by all tests of the class
// and of the class derived from it.
class LtmWriteTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so write() does not dereference models
  // that failed to load.
  void SetUp() override { ASSERT_TRUE(models.ok); }
  int write(const std::string& id, const std::string& domain, const std::string& text, float imp = 0.7f) {
    testing::internal::CaptureStdout();
    int r = ltmWrite(dir.path(), db(), id, domain, "fact", imp, text, *models.tokenizer, *models.embedder,
                     kSupersedeThreshold);
    // Each call overwrites out, so a test that checks the printed text sees the last write alone.
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string db() const { return indexPath(dir.path()); }
  // The tests rely on the newest event coming first: after a create and a skip, ev[0] is the skip.
  std::vector<Event> events() {
    std::vector<Event> ev;
    listEvents(db(), "", 0, ev);
    return ev;
  }
  // Scans the parent directory and picks the entry with exactly this path. A missing file gives a
  // default entry, so the caller's field checks have to reveal it.
  MemoryEntry read(const std::string& path) {
    std::vector<MemoryEntry> v;
    scanEntries(std::filesystem::path(path).parent_path().string(), v);
    for (auto& e : v)
      if (e.path == path) return e;
    return MemoryEntry();
  }

  static test::FixtureModels models;
  TempDir dir;
  std::string out;
};
test::FixtureModels LtmWriteTest::models;

TEST_F(LtmWriteTest, CreatesThenSkipsSameId) {
  EXPECT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  const std::string file = dir / "ltm/work/m1.md";
  const std::string bytes = test::readAll(file);
  EXPECT_NE(bytes.find("cluster: work\n"), std::string::npos);
  EXPECT_NE(bytes.find("importance: 0.7\n"), std::string::npos);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, file);
  EXPECT_EQ(rows[0].vector.size(), 16u);

  // Both the domain and the text differ from the first write. The id alone decides, and the stored
  // file must stay the same byte for byte.
  EXPECT_EQ(write("m1", "home", "something else entirely"), kLtmSkipped);
  EXPECT_EQ(test::readAll(file), bytes);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "skipped");
  EXPECT_EQ(ev[0].detail, "same id idempotent");
  EXPECT_EQ(ev[1].type, "created");
  // The event prints the importance with six decimals, unlike the 0.7 in the file, and len is the
  // 31 characters of the text.
  EXPECT_EQ(ev[1].detail, "work/fact imp=0.700000 len=31");
  EXPECT_EQ(out, "");
}

TEST_F(LtmWriteTest, SupersedesNearDuplicateInAnyDomain) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  ASSERT_EQ(write("m2", "home", "my dog is a puppy"), kLtmCreated);
  EXPECT_EQ(write("new", "other", "tom repaired the office printer", 0.1f), kLtmSuperseded);
  // rfind with position 0 tests for a prefix, which leaves the similarity digits after it open.
  EXPECT_EQ(out.rfind("[supersede] new -> m1 (sim=", 0), 0u) << out;
  // The write names the domain other, but the replaced memory keeps its own place, so no directory
  // for the new domain may appear.
  EXPECT_FALSE(test::exists(dir / "ltm/other"));
  MemoryEntry e = read(dir / "ltm/work/m1.md");
  EXPECT_EQ(e.domain, "work");
  EXPECT_EQ(e.reads, 1);
  // The new write offers 0.1, yet the memory keeps its 0.7. A weak restatement must not lower it.
  EXPECT_FLOAT_EQ(e.importance, 0.7f);
  EXPECT_GE(e.last_read, e.created);
  // The expected prefix is 19 characters long: four for the dashes and newline, fifteen for the
  // opening of the record. The time that follows varies and is not compared.
  EXPECT_EQ(test::readAll(dir / "history/m1.md").substr(0, 19), "---\n[superseded at ");
  EXPECT_NE(test::readAll(dir / "history/m1.md").find("]\ntom repaired the office printer\n"), std::string::npos);
  auto ev = events();
  EXPECT_EQ(ev[0].mem_id, "new");
  EXPECT_EQ(ev[0].type, "superseded");
  EXPECT_EQ(ev[0].detail.rfind("merged into m1 sim=", 0), 0u);
  std::vector<IndexEntry> rows;
  loadEntries(db(), rows);
  // The replacement reuses the row of m1, so there are two rows and not three.
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(LtmWriteTest, RelatedButBelowThresholdIsCreated) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  EXPECT_EQ(write("m2", "work", "who fixes the printer"), kLtmCreated);
}

TEST_F(LtmWriteTest, BadIdFailsWithoutTrace) {
  EXPECT_EQ(write("bad id", "work", "my dog is a puppy"), kLtmFailed);
  // The id is valid here and the slash in the domain is what gets refused. Both parts become path
  // components, as in ltm/work/m1.md.
  EXPECT_EQ(write("ok", "bad/domain", "my dog is a puppy"), kLtmFailed);
  EXPECT_TRUE(events().empty());
  std::vector<IndexEntry> rows;
  loadEntries(db(), rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(test::exists(dir / "ltm"));
}

TEST_F(LtmWriteTest, RepeatedSupersessionKeepsAllHistoryAndThreeSnapshots) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  // The four new ids all end up in m1, so its history file is the one that grows.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(write("n" + std::to_string(i), "work", "tom repaired the office printer"), kLtmSuperseded);
  std::string history = test::readAll(dir / "history/m1.md");
  size_t records = 0;
  // Moving p one past each hit keeps find from returning the same record forever.
  for (size_t p = 0; (p = history.find("[superseded at ", p)) != std::string::npos; ++p) ++records;
  EXPECT_EQ(records, 4u);
  int snapshots = 0;
  // The iterator throws if the directory does not exist, so a run without snapshots fails here
  // too.
  for (auto& f : std::filesystem::directory_iterator(dir / "meta/versions/m1"))
    if (f.path().extension() == ".md") ++snapshots;
  // Four replacements leave three snapshots, while the history above still holds all four records.
  EXPECT_EQ(snapshots, 3);
}

TEST_F(LtmWriteTest, ContentlessTextsNeverSupersedeEachOther) {
  // Only unknown tokens: the embedder gives a zero vector, similarity 0.
  ASSERT_EQ(write("e1", "work", "🙂🙂"), kLtmCreated);
  // Even word-for-word equal text is stored twice when the vectors carry no meaning to compare.
  EXPECT_EQ(write("e2", "work", "🙂🙂"), kLtmCreated);
}

// Adds a journal to the write fixture. journal() and merge() both use the session name s, so they
// meet in the same file as long as the domain matches.
class ConsolidateTest : public LtmWriteTest {
 protected:
  // An empty index argument stands for the normal index of this root. Passing another path lets a
  // test break the index while the entry files still go to the usual place.
  int merge(const std::string& domain = "work", const std::string& index = "", bool* indexFailed = nullptr) {
    testing::internal::CaptureStdout();
    int n = consolidate(dir.path(), index.empty() ? db() : index, domain, "s", *models.tokenizer, *models.embedder,
                        kJoinThreshold, kSupersedeThreshold, indexFailed);
    out = testing::internal::GetCapturedStdout();
    return n;
  }
  // A failed ASSERT returns from this helper alone, not from the calling test, which would go on
  // with a shorter journal.
  void journal(const std::string& domain, const std::vector<std::pair<std::string, float>>& items) {
    for (auto& [text, imp] : items) ASSERT_TRUE(stmAppend(dir.path(), domain, "s", text, imp));
  }
};

TEST_F(ConsolidateTest, NeedsFiveItems) {
  journal("work", {{"a b", 1}, {"c d", 1}, {"e f", 1}, {"g h", 1}});
  const std::string before = test::readAll(stmPath(dir.path(), "work", "s"));
  EXPECT_EQ(merge(), 0);
  EXPECT_EQ(out, "[stm] only 4 items, need 5\n");
  // Too few items must leave the journal as it was, so that they can still count towards a later
  // merge.
  EXPECT_EQ(test::readAll(stmPath(dir.path(), "work", "s")), before);
}

TEST_F(ConsolidateTest, IdenticalItemsBecomeOneMemory) {
  journal("work", {{"my dog is a puppy", 1.0f}, {"my dog is a puppy", 1.5f}, {"my dog is a puppy", 3.5f},
                   {"my dog is a puppy", 1.0f}, {"my dog is a puppy", 1.0f}});
  EXPECT_EQ(merge(), 1);
  EXPECT_EQ(out, "[stm] merged 5 items -> 1 clusters -> 1 LTM\n");
  std::vector<MemoryEntry> v;
  scanLtm(dir.path(), v);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].body, "my dog is a puppy");
  // The highest score in this group is 3.5 and the result is 0.6, the same as for the pets group
  // of the next test, whose highest score is 2.0.
  EXPECT_FLOAT_EQ(v[0].importance, 0.6f);
  EXPECT_EQ(v[0].id.rfind("ltm", 0), 0u);
  // The text between the ltm prefix and the _0 suffix is left unchecked.
  EXPECT_EQ(v[0].id.substr(v[0].id.size() - 2), "_0");
  EXPECT_EQ(test::readAll(stmPath(dir.path(), "work", "s")), "");
}

TEST_F(ConsolidateTest, TopicsFormSeparateGroupsLedByMostImportant) {
  journal("work", {{"my dog is a puppy", 1.0f},
                   {"tom repaired the office printer", 1.0f},
                   {"the cat is a pet", 2.0f},
                   {"who fixes the printer", 0.5f},
                   {"reset my account password", 0.1f}});
  // The three groups are the two pet notes, the two printer notes and the password note alone.
  EXPECT_EQ(merge(), 3);
  std::vector<MemoryEntry> v;
  scanLtm(dir.path(), v);
  ASSERT_EQ(v.size(), 3u);
  bool sawPets = false;
  for (auto& e : v) {
    if (e.body.find("cat") != std::string::npos) {
      sawPets = true;
      // The cat note was journaled third but leads with its 2.0. The dog note follows after a
      // full-width semicolon without spaces.
      EXPECT_EQ(e.body, "the cat is a pet；my dog is a puppy");  // head is the most important item
      EXPECT_FLOAT_EQ(e.importance, 0.6f);
    }
    if (e.body.find("password") != std::string::npos) {
      EXPECT_FLOAT_EQ(e.importance, 0.2f);
    }
  }
  EXPECT_TRUE(sawPets);
}

TEST_F(ConsolidateTest, FailedGroupsStayInJournal) {
  // A journal key may hold a space, an entry domain may not: every write fails.
  journal("bad domain", {{"my dog is a puppy", 1}, {"my dog is a puppy", 1}, {"tom repaired the office printer", 1},
                         {"my dog is a puppy", 1}, {"my dog is a puppy", 1}});
  EXPECT_EQ(merge("bad domain"), 0);
  std::vector<StmItem> left;
  ASSERT_TRUE(stmRead(dir.path(), "bad domain", "s", left));
  ASSERT_EQ(left.size(), 5u);
  // The printer note was the third of five, with equal notes around it. Finding it at index 2
  // shows that the kept lines stay in their order.
  EXPECT_EQ(left[2].text, "tom repaired the office printer");
}

TEST_F(ConsolidateTest, AJournalThatCannotBeRewrittenIsReported) {
  const std::vector<std::pair<std::string, float>> items = {
      {"my dog is a puppy", 1.0f}, {"my dog is a puppy", 1.0f}, {"my dog is a puppy", 1.0f},
      {"my dog is a puppy", 1.0f}, {"my dog is a puppy", 1.0f}};
  // A twin root counts the file calls of the same run: the journal's
  // rewrite makes the last three (temporary file, rename, directory sync).
  test::TempDir twin;
  for (auto& [text, imp] : items) ASSERT_TRUE(stmAppend(twin.path(), "work", "s", text, imp));
  // Keep the same order as in the second run: fill the journal, set the faults, consolidate.
  // Otherwise the count taken here would not predict the call numbers there.
  setFileFaults(FileFaults{});
  testing::internal::CaptureStdout();
  ASSERT_EQ(consolidate(twin.path(), indexPath(twin.path()), "work", "s", *models.tokenizer, *models.embedder,
                        kJoinThreshold, kSupersedeThreshold),
            1);
  testing::internal::GetCapturedStdout();
  const int64_t calls = fileCallsMade();

  journal("work", items);
  FileFaults faults;
  // Failing from calls - 2 onwards hits the last three calls. If the twin made 10 calls, numbers
  // 8, 9 and 10 fail, and the memory and its index row are already stored by then.
  faults.failFromCall = calls - 2;
  setFileFaults(faults);
  bool journalFailed = false;
  testing::internal::CaptureStdout();
  const int made = consolidate(dir.path(), db(), "work", "s", *models.tokenizer, *models.embedder, kJoinThreshold,
                               kSupersedeThreshold, nullptr, &journalFailed);
  testing::internal::GetCapturedStdout();
  // The faults must be lifted before the journal is read back, and before other tests run in this
  // process.
  setFileFaults(FileFaults{});
  EXPECT_EQ(made, 1);  // the memory is stored
  EXPECT_TRUE(journalFailed);
  std::vector<StmItem> left;
  ASSERT_TRUE(stmRead(dir.path(), "work", "s", left));
  EXPECT_EQ(left.size(), 5u);  // and its lines are still there, whole
}

TEST_F(ConsolidateTest, GroupsWrittenWithoutTheirIndexRowsAreReportedNotCounted) {
  journal("work", {{"my dog is a puppy", 1.0f},
                   {"tom repaired the office printer", 1.0f},
                   {"the cat is a pet", 2.0f},
                   {"who fixes the printer", 0.5f},
                   {"reset my account password", 0.1f}});
  // An index that cannot be opened: every entry file is written, no row.
  test::writeAll(dir / "blocker", "a file where the index directory must go");
  bool indexFailed = false;
  EXPECT_EQ(merge("work", dir / "blocker/index.db", &indexFailed), 0);
  EXPECT_TRUE(indexFailed);
  // The line still reports three clusters, but none counts as a memory because no index row was
  // stored.
  EXPECT_EQ(out, "[stm] merged 5 items -> 3 clusters -> 0 LTM\n");
  // Each group has its own file and id; the files hold the journal's lines,
  // so they leave it and a later run does not write them twice.
  std::vector<MemoryEntry> v;
  scanLtm(dir.path(), v);
  ASSERT_EQ(v.size(), 3u);
  std::set<std::string> ids;
  for (const MemoryEntry& e : v) ids.insert(e.id);
  // The set drops repeated ids, so a size of three proves that the groups did not share one.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(test::readAll(stmPath(dir.path(), "work", "s")), "");

  // With a working index the flag stays down.
  journal("work", {{"my dog is a puppy", 1}, {"my dog is a puppy", 1}, {"my dog is a puppy", 1},
                   {"my dog is a puppy", 1}, {"my dog is a puppy", 1}});
  // indexFailed is still true from the first run, so this call also shows that consolidate clears
  // the flag on success.
  EXPECT_EQ(merge("work", "", &indexFailed), 1);
  EXPECT_FALSE(indexFailed);
}

}  // namespace
}  // namespace mnemora

namespace mnemora {
namespace {

// Notes that differ only in their numbers are different facts: each one
// stays findable on its own, none is dropped as a duplicate.
TEST_F(ConsolidateTest, NotesThatDifferInNumbersBecomeMemoriesOfTheirOwn) {
  std::vector<std::pair<std::string, float>> items;
  for (int n = 0; n < 5; ++n) {
    // The notes run from unit 0 with code 4000 to unit 4 with code 4148, in steps of 37. The
    // wording is the same, so the vectors are likely to be close and the numbers have to keep the
    // notes apart.
    items.push_back({"remember the storage unit " + std::to_string(n) + " code is " + std::to_string(4000 + 37 * n),
                     1.0f});
  }
  journal("work", items);
  EXPECT_EQ(merge(), 5);
  std::vector<MemoryEntry> v;
  scanLtm(dir.path(), v);
  ASSERT_EQ(v.size(), 5u);
  std::string all;
  for (const MemoryEntry& e : v) all += e.body + "\n";
  for (const auto& [text, imp] : items) {
    // A note counts as whole if it is followed by the end of a body or by the separator between
    // joined notes. A plain search would also accept a note that is merely the start of a longer
    // one.
    const bool whole = all.find(text + "\n") != std::string::npos || all.find(text + "；") != std::string::npos;
    EXPECT_TRUE(whole) << text << "\n" << all;
  }
  EXPECT_EQ(test::readAll(stmPath(dir.path(), "work", "s")), "");
}

TEST_F(ConsolidateTest, RestatementsInAGroupAreDroppedOnce) {
  journal("work", {{"my dog is a puppy", 1.0f}, {"My dog is a puppy.", 1.0f}, {"my dog is a puppy!", 1.0f},
                   {"my dog is a puppy", 1.0f}, {"My dog is a puppy", 1.0f}});
  EXPECT_EQ(merge(), 1);
  std::vector<MemoryEntry> v;
  scanLtm(dir.path(), v);
  ASSERT_EQ(v.size(), 1u);
  // The five spellings differ in case and final punctuation alone. Their scores are equal, and the
  // wording that remains is that of the first item.
  EXPECT_EQ(v[0].body, "my dog is a puppy");
}

TEST_F(LtmWriteTest, KeepsAMemoryThatOnlyReadsAlike) {
  const std::string a = "the staging server listens on port 8080", b = "the production server listens on port 8080";
  // Checks the premise of the test: the two texts are similar enough to merge by score. Without
  // it, creating m2 could simply mean that the vectors were too far apart.
  ASSERT_GT(similarity(embedMemoryText(*models.tokenizer, *models.embedder, a),
                       embedMemoryText(*models.tokenizer, *models.embedder, b)),
            kSupersedeThreshold);
  ASSERT_EQ(write("m1", "work", a), kLtmCreated);
  EXPECT_EQ(write("m2", "work", b), kLtmCreated);
  // No supersede line was printed, so m2 did not touch m1.
  EXPECT_EQ(out, "");
  EXPECT_EQ(test::readAll(dir / "ltm/work/m1.md").find(a) != std::string::npos, true);
  // An update of the same server merges, below the plain threshold too.
  EXPECT_EQ(write("m3", "work", "the staging server now listens on port 9090"), kLtmSuperseded);
  EXPECT_EQ(out.rfind("[supersede] m3 -> m1 (sim=", 0), 0u) << out;
}

TEST_F(LtmWriteTest, SupersessionKeepsTheMemorysPlaceInWriteOrder) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  ASSERT_EQ(write("m2", "home", "my dog is a puppy"), kLtmCreated);
  ASSERT_EQ(write("m3", "home", "reset my account password"), kLtmCreated);
  ASSERT_EQ(write("new", "work", "Tom repaired the office printer."), kLtmSuperseded);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  ASSERT_EQ(rows.size(), 3u);
  // The replaced memory stays in the first row instead of moving to the end, and the write named
  // new gets no row of its own.
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_EQ(rows[0].reads, 1);
  EXPECT_EQ(rows[2].id, "m3");
}

TEST_F(LtmWriteTest, ANamedMemoryIsReplacedWhateverTheTextsSay) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  ASSERT_EQ(write("m2", "home", "my dog is a puppy"), kLtmCreated);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db(), rows));
  const std::string text = "the printer was sold last week";
  std::vector<float> vec = embedMemoryText(*models.tokenizer, *models.embedder, text);
  // With all similarities at zero, a match by score is ruled out. The index passed as the last
  // argument must do the choosing.
  std::vector<float> sims(rows.size(), 0.0f);
  // There are two rows, so if m1 is not in the first it is in the second.
  const int32_t at = rows[0].id == "m1" ? 0 : 1;
  std::string changed;
  testing::internal::CaptureStdout();
  const int r = ltmWriteNear(dir.path(), db(), "x", "work", "fact", 0.5f, text, vec, rows, sims,
                             kSupersedeThreshold, &changed, std::nullopt, at);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, kLtmSuperseded);
  // The caller learns the id of the memory that was replaced, not the id x it passed in.
  EXPECT_EQ(changed, "m1");
  EXPECT_NE(test::readAll(dir / "ltm/work/m1.md").find(text), std::string::npos);
  EXPECT_NE(test::readAll(historyPath(dir.path(), "m1")).find("tom repaired the office printer"), std::string::npos);
  // A named memory that is not there fails and writes nothing.
  EXPECT_EQ(ltmWriteNear(dir.path(), db(), "y", "work", "fact", 0.5f, text, vec, rows, sims, kSupersedeThreshold,
                         nullptr, std::nullopt, 7),
            kLtmFailed);
  EXPECT_FALSE(test::exists(dir / "ltm/work/y.md"));
}

// Index and files that disagree: the write reads only the files it may
// replace, so it must check them rather than trust the index.
TEST_F(LtmWriteTest, DoesNotReplaceAMemoryWhoseFileIsGone) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  // The index row of m1 stays behind and its vector still matches the next text exactly, so the
  // index alone would point to a file that no longer exists.
  std::filesystem::remove(dir / "ltm/work/m1.md");
  EXPECT_EQ(write("m2", "work", "tom repaired the office printer"), kLtmCreated);
  EXPECT_TRUE(std::filesystem::exists(dir / "ltm/work/m2.md"));
  // A replacement would have archived the old text, so the absence of a history file shows that
  // none was attempted.
  EXPECT_FALSE(std::filesystem::exists(dir / "history/m1.md"));
}

TEST_F(LtmWriteTest, DoesNotReplaceAFileThatNowHoldsAnotherMemory) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmCreated);
  const std::string file = dir / "ltm/work/m1.md";
  std::string bytes = test::readAll(file);
  // Both strings are six characters long, so just the id changes. The index still lists this path
  // as m1.
  bytes.replace(bytes.find("id: m1"), 6, "id: zz");
  test::writeAll(file, bytes);
  EXPECT_EQ(write("m2", "work", "tom repaired the office printer"), kLtmCreated);
  EXPECT_EQ(test::readAll(file), bytes);
}

TEST_F(LtmWriteTest, FindsASameIdFileTheIndexDoesNotKnow) {
  // This write makes sure that an index exists, but one without a row for m1.
  ASSERT_EQ(write("m0", "work", "an unrelated note about lunch"), kLtmCreated);
  MemoryEntry e;
  e.id = "m1";
  e.domain = e.cluster = "work";
  // Writes the entry file directly and gives it no index path, so the file is the one trace of m1.
  ASSERT_TRUE(writeEntryFile(dir.path(), e, "written by hand"));
  const std::string bytes = test::readAll(dir / "ltm/work/m1.md");
  EXPECT_EQ(write("m1", "work", "tom repaired the office printer"), kLtmSkipped);
  EXPECT_EQ(test::readAll(dir / "ltm/work/m1.md"), bytes);
}

TEST_F(LtmWriteTest, FindsASameIdMemoryWhereTheIndexPutsIt) {
  // Indexed in another domain than the new write names.
  ASSERT_EQ(write("m1", "home", "tom repaired the office printer"), kLtmCreated);
  // There is no ltm/work/m1.md to collide with, so the existing id can be found through the index
  // row that points to the home domain.
  EXPECT_EQ(write("m1", "work", "a different text altogether"), kLtmSkipped);
  EXPECT_FALSE(std::filesystem::exists(dir / "ltm/work/m1.md"));
}

}  // namespace
}  // namespace mnemora
