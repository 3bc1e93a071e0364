/*
 * Drives the upkeep operations through the same request line that clients use, checking the
 * replies and, where the effect must last, the files and index on disk. Tests first store memories
 * with the fixture's write(), then send the operation through call(), which parses the reply.
 * Every test gets its own scratch root, so expected counts cover only what that test wrote.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "index/index_support.h"
#include "lifecycle/lifecycle.h"
#include "ops_fixture.h"

namespace mnemora {
namespace {

using MaintenanceOps = ServeOpsTest;

TEST_F(MaintenanceOps, TouchReportsWhetherTheMemoryExists) {
  write("p1", "work", "tom repaired the office printer");
  EXPECT_EQ(call({{"op", "touch"}, {"id", "p1"}})["ok"], true);
  EXPECT_EQ(call({{"op", "touch"}, {"id", "nope"}})["ok"], false);
  // Read from the file, so the count is known to be stored. It is 1 because the write itself is
  // not a read.
  EXPECT_NE(test::readAll(box.root() + "/ltm/work/p1.md").find("reads: 1\n"), std::string::npos);
}

TEST_F(MaintenanceOps, PendingRoundTrip) {
  EXPECT_EQ(call({{"op", "pendadd"}, {"text", " \t\r\n"}})["error"], "empty text");
  EXPECT_EQ(call({{"op", "pendadd"}, {"id", "q1"}, {"text", "my dog is a puppy"}, {"importance", 7}})["ok"], true);
  std::string bytes = test::readAll(box.root() + "/pending/q1.md");
  // The 7 sent above is clamped to 1 before storing. The newline in the pattern keeps a value such
  // as 10 from matching.
  EXPECT_NE(bytes.find("importance: 1\n"), std::string::npos);
  EXPECT_EQ(call({{"op", "pendconfirm"}, {"id", "q1"}})["ok"], true);
  EXPECT_FALSE(test::exists(box.root() + "/pending/q1.md"));
  // The number of days may arrive as a string. Nothing expires, because confirming has already
  // removed the only pending entry.
  EXPECT_EQ(call({{"op", "pendexpire"}, {"days", "30"}})["expired"], 0);
}

TEST_F(MaintenanceOps, ImportjsonLeavesTheIndexAFullReindexWrites) {
  write("m1", "work", "the build server runs nightly tests");
  write("m2", "home", "the garden needs water every morning");
  ASSERT_TRUE(reindexFromFiles(box.root(), box.indexPath(), ctx.tokenizer, ctx.embedder));
  // r1 supersedes m1; r2's file gives back another body than its text (no
  // comment line, single spaces); r2 and r3 are new.
  const std::string file = box.root() + "/in.jsonl";
  // The doubled backslash puts a JSON escape inside the r2 record, while the single one ends a
  // record, so the file has exactly three lines.
  test::writeAll(file,
                 "{\"id\":\"r1\",\"domain\":\"work\",\"text\":\"the build server runs nightly tests\"}\n"
                 "{\"id\":\"r2\",\"domain\":\"home\",\"text\":\"the   weather\\n<!-- squeaks -->\\nbrings rain\"}\n"
                 "{\"id\":\"r3\",\"text\":\"reset the login password\"}\n");
  const json r = call({{"op", "importjson"}, {"file", file}});
  // Three lines split into 2 + 1 + 0. The default of -1 makes a missing key fail even where 0 is
  // expected.
  EXPECT_EQ(r.value("imported", -1), 2) << r.dump();
  EXPECT_EQ(r.value("merged", -1), 1);
  EXPECT_EQ(r.value("failed", -1), 0);
  EXPECT_FALSE(r.contains("error"));
  // The same root re-indexed by embedding every memory from its file.
  test::TempDir copy;
  // The copy is re-indexed rather than the root, since rebuilding in place would replace the very
  // index being checked. The target directory already exists, hence the overwrite option.
  std::filesystem::copy(box.root(), copy.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(reindexFromFiles(copy.path(), indexPath(copy.path()), ctx.tokenizer, ctx.embedder));
  EXPECT_EQ(test::indexDump(box.indexPath(), box.root()), test::indexDump(indexPath(copy.path()), copy.path()));
  // The cache answers for the imported memories.
  EXPECT_EQ(call({{"op", "get"}, {"id", "r3"}}).value("id", ""), "r3");
}

TEST_F(MaintenanceOps, ImportmdRefusesUnsafePaths) {
  // The file really exists, so its refusal below comes from the path and not from a failed open.
  test::writeAll(box.root() + "/notes.pdf", "x");
  // Four separate reasons to refuse: a relative path, a wrong extension inside the root, an
  // absolute path elsewhere, and a right extension reached by climbing out of the root.
  for (const std::string& path : {std::string("relative/notes.md"), box.root() + "/notes.pdf", std::string("/etc/passwd"),
                                  box.root() + "/../../../etc/hosts.md"})
    EXPECT_EQ(call({{"op", "importmd"}, {"file", path}})["error"], "unsafe file path") << path;
  test::writeAll(box.root() + "/notes.md", "## Pets\n- my dog is a puppy\n");
  json r = call({{"op", "importmd"}, {"file", box.root() + "/notes.md"}, {"dryrun", true}});
  EXPECT_EQ(r["dryrun"], true);
  EXPECT_FALSE(r.contains("error")) << r.dump();
}

TEST_F(MaintenanceOps, GraphStatsAndRelink) {
  write("p1", "work", "tom repaired the office printer");
  write("p2", "work", "who fixes the printer");
  write("d1", "home", "my dog is a puppy");
  json s = call({{"op", "graphstats"}});
  EXPECT_EQ(s["nodes"], 3);
  // Accepts either outcome for the printer pair: no edge gives 3 + 0, one edge gives 1 + 2. Two
  // edges would touch all three nodes and give 0 + 2, which fails.
  EXPECT_EQ(s["isolated"].get<int>() + 2 * std::min<int>(s["edges"].get<int>(), 1), 3);
  json r = call({{"op", "relink"}});
  // Counts the memories processed, not the links made.
  EXPECT_EQ(r["relinked"], 3);
  EXPECT_EQ(r["nodes"], 3);
}

TEST_F(MaintenanceOps, PassesAnswerTheirCounts) {
  write("p1", "work", "tom repaired the office printer");
  // A single new memory gives the passes nothing to compress, archive, revive or delete, so these
  // counts must be present and zero.
  json f = call({{"op", "forget"}});
  EXPECT_EQ(f["compressed"], 0);
  EXPECT_EQ(f["archived"], 0);
  EXPECT_TRUE(call({{"op", "sweep"}}).contains("archived"));
  EXPECT_EQ(call({{"op", "revive"}, {"text", "printer"}})["revived"], 0);
  EXPECT_EQ(call({{"op", "ttlclean"}, {"days", "30"}})["deleted"], 0);
  EXPECT_TRUE(call({{"op", "cluster"}}).contains("moved"));
}

}  // namespace
}  // namespace mnemora
