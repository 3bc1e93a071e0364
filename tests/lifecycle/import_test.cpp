/*
 * Runs the record and Markdown imports end to end with the fixture models, each test in a store of
 * its own. An import writes entry files under ltm/ and then the index, so the tests compare both
 * with the returned counts and the captured output. A record whose text is closer to a stored
 * memory than the threshold merges into it and adds a read instead of a file. Several tests import
 * twice into one store, where the second run meets the memories of the first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "embed/embed.h"
#include "index/index.h"
#include "index/index_support.h"
#include "lifecycle/lifecycle.h"
#include "support/support.h"

namespace mnemora {
namespace {

using test::TempDir;

class ImportTest : public ::testing::Test {
 protected:
  // Without loaded models the dereferences in run and sim would have nothing to point at, so the
  // test stops here.
  void SetUp() override { ASSERT_TRUE(models.ok); }
  std::string root() const { return dir / "root"; }
  std::string db() const { return indexPath(root()); }
  // Replaces mem.jsonl but keeps the store, so a second call in one test imports into what the
  // first left. The captured streams stay in out and err until the next call.
  ImportCounts run(const std::string& lines, double dup = 0.9) {
    test::writeAll(dir / "mem.jsonl", lines);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ImportCounts c = importMemories(dir / "mem.jsonl", root(), db(), *models.tokenizer, *models.embedder, dup);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return c;
  }
  std::map<std::string, IndexEntry> rows() {
    std::vector<IndexEntry> v;
    loadEntries(db(), v);
    std::map<std::string, IndexEntry> m;
    for (auto& r : v) m[r.id] = r;
    return m;
  }
  // The arguments go into the JSON unescaped, so they must not contain quotes or backslashes;
  // extra has to begin with a comma.
  static std::string line(const std::string& id, const std::string& text, const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"domain\":\"work\",\"text\":\"" + text + "\"" + extra + "}\n";
  }
  double sim(const std::string& a, const std::string& b) {
    return similarity(embedText(*models.tokenizer, *models.embedder, a),
                      embedText(*models.tokenizer, *models.embedder, b));
  }

  // Static, so the models are loaded once and shared, while GoogleTest builds a new fixture, and
  // with it a new dir, for each test.
  static test::FixtureModels models;
  TempDir dir;
  std::string out, err;
};
test::FixtureModels ImportTest::models;

// m2 has to find m1 although m1 was added in the same run. The merge adds one read and keeps m1's
// importance of 0.7 rather than taking m2's default of 0.5.
TEST_F(ImportTest, NearDuplicateInSameFileMergesIntoNewMemory) {
  ImportCounts c = run(line("m1", "tom repaired the office printer", ",\"importance\":0.7") +
                       line("m2", "tom repaired the office printer") + line("d1", "my dog is a puppy"));
  EXPECT_EQ(formatImportSummaryLine(c), "imported=2 merged=1 failed=0\n");
  EXPECT_EQ(out.rfind("[merge] m2 -> m1 (sim=", 0), 0u) << out;
  const std::string file = root() + "/ltm/work/m1.md";
  const std::string bytes = test::readAll(file);
  EXPECT_NE(bytes.find("importance: 0.7\n"), std::string::npos);
  EXPECT_NE(bytes.find("reads: 1\n"), std::string::npos);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // New memories carry the path their file was written at.
  EXPECT_EQ(r["m1"].path, file);
  EXPECT_EQ(r["d1"].path, root() + "/ltm/work/d1.md");
  EXPECT_EQ(r["m1"].reads, 1);
  EXPECT_EQ(err, "");
}

// The threshold is set to the very similarity of the two texts, which must not merge: only a
// greater value counts as a duplicate.
TEST_F(ImportTest, SimilarityEqualToThresholdAddsNewMemory) {
  const double s = sim("tom repaired the office printer", "who fixes the printer");
  ImportCounts c = run(line("a", "tom repaired the office printer") + line("b", "who fixes the printer"), s);
  EXPECT_EQ(c.imported, 2);
  EXPECT_EQ(c.merged, 0);
  c = run(line("c", "Who fixes the printer?"), 0.0);
  EXPECT_EQ(c.merged, 1);
}

// Seven lines, one of them blank, give no record, and failed stays 0 because it counts refused
// writes, not unreadable lines. The one good record names no domain and lands in global.
TEST_F(ImportTest, BadLinesAreSkippedAndCountedNowhere) {
  ImportCounts c = run(line("m1", "") + "{\"text\":\"my dog is a puppy\"}\n" +
                       line("m2", "my dog is a puppy", ",\"importance\":\"high\"") + "not json\n[1,2]\n\n" +
                       "{\"id\":7,\"text\":\"sunny weather\"}\n" + "{\"id\":\"ok\",\"text\":\"sunny weather\"}\r\n");
  EXPECT_EQ(formatImportSummaryLine(c), "imported=1 merged=0 failed=0\n");
  EXPECT_TRUE(test::exists(root() + "/ltm/global/ok.md"));
  EXPECT_EQ(rows().size(), 1u);
}

// The three texts are unlike the stored one, so none merges and each reaches the write, which
// refuses a taken id, an id with a blank and an id with a path in it.
TEST_F(ImportTest, ExistingIdIsNotOverwrittenAndBadIdIsNotIndexed) {
  ASSERT_EQ(run(line("m1", "tom repaired the office printer")).imported, 1);
  const std::string before = test::readAll(root() + "/ltm/work/m1.md");
  ImportCounts c = run(line("m1", "my dog is a puppy") + line("bad id", "sunny weather") +
                       line("../x", "pasta and pizza food"));
  EXPECT_EQ(formatImportSummaryLine(c), "imported=0 merged=0 failed=3\n");
  EXPECT_EQ(test::readAll(root() + "/ltm/work/m1.md"), before);
  EXPECT_NE(err.find("m1"), std::string::npos);
  EXPECT_EQ(err.rfind("[fail] ", 0), 0u);
  EXPECT_EQ(out, "");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.count("m1"), 1u);
}

// A record file that cannot be opened counts as no records, not as a failure, and the stored
// memory must still be in the index afterwards.
TEST_F(ImportTest, MissingFileStillRebuildsIndexFromFiles) {
  ASSERT_EQ(run(line("m1", "tom repaired the office printer")).imported, 1);
  testing::internal::CaptureStdout();
  ImportCounts c = importMemories(dir / "absent.jsonl", root(), db(), *models.tokenizer, *models.embedder, 0.9);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(formatImportSummaryLine(c), "imported=0 merged=0 failed=0\n");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ImportTest, ManyRecordsMergeIntoTheFirstOfEachText) {
  // Repeated merges replace rows of memories added during the run.
  const char* texts[] = {"tom repaired the office printer", "my dog is a puppy", "sunny weather and rain",
                         "pasta and pizza food", "reset the account password"};
  std::string lines;
  // The index expression mixes the texts: it starts 0, 2, 4, 2, 4, 1, 4, 1, 3, so all five have
  // appeared by r8. Those first five are imported and the other 295 merge, one read each.
  for (int i = 0; i < 300; ++i) lines += line("r" + std::to_string(i), texts[(i * 7 / 3) % 5]);
  ImportCounts c = run(lines);
  EXPECT_EQ(formatImportSummaryLine(c), "imported=5 merged=295 failed=0\n");
  auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  int reads = 0;
  for (auto& [id, row] : r) reads += row.reads;
  EXPECT_EQ(reads, 295);
  // Again over the stored memories: merges now replace scanned rows.
  c = run(lines);
  // r0 and the other stored ids come up again, yet nothing fails: the duplicate check comes before
  // the write that would refuse a taken id.
  EXPECT_EQ(formatImportSummaryLine(c), "imported=0 merged=300 failed=0\n");
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(ImportTest, MemoriesTheIndexHoldsKeepTheirVectors) {
  // The index written equals the one written when every memory is embedded
  // again, as the memories of an index with vectors of another width are.
  ASSERT_EQ(run(line("p1", "tom repaired the office printer") + line("d1", "my dog is a puppy") +
                line("w1", "sunny weather and rain"))
                .imported,
            3);
  // The copy has to be taken before the second import, so that both stores start from the same
  // files.
  TempDir copy;
  std::filesystem::copy(root(), copy.path(), std::filesystem::copy_options::recursive);
  std::vector<MemoryEntry> entries;
  scanLtm(copy.path(), entries);
  // Vectors of width 1 cannot match the model's, which forces the import into the copy to embed
  // every memory again.
  ASSERT_TRUE(rebuildIndex(indexPath(copy.path()), entries, std::vector<std::vector<float>>(entries.size(), {1.0f})));

  const std::string records = line("r1", "tom repaired the office printer") + line("r2", "reset the login password");
  const ImportCounts kept = run(records);
  testing::internal::CaptureStdout();
  // Reads the mem.jsonl that run has just written, so both stores get the same records: r1 merges
  // into p1 and r2 is new.
  const ImportCounts embedded =
      importMemories(dir / "mem.jsonl", copy.path(), indexPath(copy.path()), *models.tokenizer, *models.embedder, 0.9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
  EXPECT_EQ(formatImportSummaryLine(kept), formatImportSummaryLine(embedded));
  EXPECT_EQ(kept.merged, 1);
  EXPECT_EQ(test::indexDump(db(), root()), test::indexDump(indexPath(copy.path()), copy.path()));
}

TEST_F(ImportTest, IndexVectorsOfAnotherWidthAreNotCompared) {
  // The memories the index holds keep its vectors, unless those are of
  // another width than the records' (a model changed since): such a memory
  // is embedded again and can take a merge.
  ASSERT_EQ(run(line("m1", "tom repaired the office printer")).imported, 1);
  std::vector<MemoryEntry> entries;
  scanLtm(root(), entries);
  ASSERT_TRUE(rebuildIndex(db(), entries, {{1.0f, 0.0f, 0.0f}}));
  const ImportCounts c = run(line("m2", "tom repaired the office printer"));
  EXPECT_EQ(formatImportSummaryLine(c), "imported=0 merged=1 failed=0\n");
  // The merge must also have replaced the 3-wide vector in the index with a full one made from the
  // body.
  EXPECT_EQ(rows()["m1"].vector, embedText(*models.tokenizer, *models.embedder, "tom repaired the office printer"));
}

class ImportMarkdownTest : public ImportTest {
 protected:
  MarkdownImportCounts runMd(const std::string& text, bool dry) {
    test::writeAll(dir / "notes.md", text);
    testing::internal::CaptureStdout();
    MarkdownImportCounts c = importMarkdown(root(), db(), dir / "notes.md", "work", "note", 0.6f, dry,
                                            *models.tokenizer, *models.embedder);
    out = testing::internal::GetCapturedStdout();
    return c;
  }
};

// Ids come from the position in the file, not from the text, so the second and third entries must
// be mig_work_1 and mig_work_2.
TEST_F(ImportMarkdownTest, WritesEntriesUnderPositionIdsOnce) {
  const std::string notes =
      "# title\r\n[2024-05-01 09:00] [me] tom repaired the office printer\r\ncontinued here\r\n\r\n"
      "- [x] my dog is a puppy\r\n§\r\n- sunny weather\r\n";
  MarkdownImportCounts c = runMd(notes, false);
  EXPECT_EQ(out, "[importmd] entries=3 imported=3 failed=0\n");
  EXPECT_EQ(formatMarkdownSummaryLine(c), "entries=3 imported=3 merged=0 failed=0\n");
  std::vector<MemoryEntry> found;
  scanLtm(root(), found);
  std::map<std::string, std::string> bodies;
  for (auto& e : found) bodies[e.id] = e.body;
  EXPECT_EQ(bodies["mig_work_1"], "my dog is a puppy");
  EXPECT_EQ(bodies["mig_work_2"], "sunny weather");
  EXPECT_EQ(found.size(), 3u);

  // The same notes again find their ids taken. That counts as neither merged nor failed, so
  // importing a file twice is harmless.
  c = runMd(notes, false);
  EXPECT_EQ(formatMarkdownSummaryLine(c), "entries=3 imported=0 merged=0 failed=0\n");
}

// All 8 entries are counted but only 5 are shown, the [importmd] line is absent, and not even the
// store directory is created.
TEST_F(ImportMarkdownTest, DryRunPreviewsFiveAndWritesNothing) {
  std::string notes;
  for (int i = 0; i < 8; ++i) notes += "- note " + std::to_string(i) + "\n";
  MarkdownImportCounts c = runMd(notes, true);
  EXPECT_EQ(out, "[md-dry] work | note 0\n[md-dry] work | note 1\n[md-dry] work | note 2\n"
                 "[md-dry] work | note 3\n[md-dry] work | note 4\n");
  EXPECT_EQ(formatMarkdownSummaryLine(c), "entries=8 imported=0 merged=0 failed=0 (dryrun)\n");
  EXPECT_FALSE(test::exists(root()));
}

// An unreadable notes file also suppresses the [importmd] line, unlike a real run that finds
// entries.
TEST_F(ImportMarkdownTest, UnreadableFileCountsNothing) {
  testing::internal::CaptureStdout();
  MarkdownImportCounts c = importMarkdown(root(), db(), dir / "absent.md", "work", "note", 0.6f, false,
                                          *models.tokenizer, *models.embedder);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(formatMarkdownSummaryLine(c), "entries=0 imported=0 merged=0 failed=0\n");
}

}  // namespace
}  // namespace mnemora
