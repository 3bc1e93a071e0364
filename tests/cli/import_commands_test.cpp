/*
 * Runs import, importmd and cluster in sandboxes and checks both the printed counts and the files
 * left under the memory root. import folds a repeated text into the memory that already holds it,
 * importmd splits a notes file into separate memories, and cluster moves similar memories into
 * nested directories. A missing input file yields zero counts and status 0, whereas missing models
 * end each command with status 2.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace mnemora {
namespace {

using test::CommandSandbox;

TEST(ImportCommand, CountsAndMergeLines) {
  CommandSandbox box;
  // m2 repeats the text of m1 word for word, so the later record merges into the earlier one. It
  // counts as merged and not as imported: three records give 2 and 1.
  test::writeAll(box.cwd() + "/mem.jsonl",
                 "{\"id\":\"m1\",\"domain\":\"work\",\"type\":\"fact\",\"text\":\"tom repaired the office "
                 "printer\",\"importance\":0.7,\"age_hours\":36}\n"
                 "{\"id\":\"m2\",\"text\":\"tom repaired the office printer\"}\n"
                 "{\"id\":\"d1\",\"text\":\"my dog is a puppy\"}\n");
  auto r = box.run({"import", "mem.jsonl", box.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The similarity is not pinned to a value, so the output is matched in two pieces around it.
  EXPECT_EQ(r.out.rfind("[merge] m2 -> m1 (sim=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(")\nimported=2 merged=1 failed=0\n"), std::string::npos) << r.out;
  EXPECT_TRUE(test::exists(box.root() + "/ltm/work/m1.md"));
  EXPECT_TRUE(test::exists(box.root() + "/meta/index.db"));
  // The default file is data/memories.jsonl under the working directory.
  r = box.run({"import"});
  EXPECT_EQ(r.status, 0);
  // No such file exists in the sandbox. bench fails with status 4 on the same missing default, but
  // import treats it as nothing to do.
  EXPECT_EQ(r.out, "imported=0 merged=0 failed=0\n");
}

TEST(ImportCommand, MissingModelsFailLoudlyForImportOnly) {
  test::TempDir cwd, home;
  test::ProgramWithoutModels program;
  auto r = test::runMnemora({"import"}, {{"HOME", home.path()}}, "", cwd.path(), program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(test::afterModelFailureLine(r.err), "[fail] tokenizer\n");
  // importmd gets all four required arguments, so it passes the usage check and reaches the
  // models.
  for (auto args : {std::vector<std::string>{"importmd", "f", "d", "t", "0.5"}, std::vector<std::string>{"cluster"}}) {
    r = test::runMnemora(args, {{"HOME", home.path()}}, "", cwd.path(), program.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err, "");
    // Joining the two strings demands that both are empty: beyond the model failure line these
    // commands print nothing, while import adds its own "[fail]" line.
    EXPECT_EQ(r.out + test::afterModelFailureLine(r.err), "");
  }
}

TEST(ImportmdCommand, MarkdownExampleThenDryRunForms) {
  CommandSandbox box;
  test::writeAll(box.cwd() + "/notes.md",
                 "[2024-05-01 09:00] [me] first note\ncontinued here\n\n- [x] second note\n§\n- third\n");
  auto r = box.run({"importmd", "notes.md", "work", "note"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: importmd <file> <domain> <type> <importance> [dryrun]\n");

  struct Case {
    std::string flag;
    bool dry;
  };
  // Only the exact words "1" and "dryrun" ask for a preview. Anything else, even "Dryrun", does
  // the real import.
  for (const Case& c : {Case{"1", true}, Case{"dryrun", true}, Case{"yes", false}, Case{"2", false},
                        Case{"Dryrun", false}}) {
    // Each flag gets its own root, so notes stored by an earlier round cannot affect the counts of
    // the next.
    CommandSandbox fresh;
    test::writeAll(fresh.cwd() + "/notes.md",
                   "[2024-05-01 09:00] [me] first note\ncontinued here\n\n- [x] second note\n§\n- third\n");
    r = fresh.run({"importmd", "notes.md", "work", "note", "0.5", c.flag});
    EXPECT_EQ(r.status, 0);
    if (c.dry) {
      EXPECT_EQ(r.out,
                // A note's line feed is escaped: one preview line per note.
                "[md-dry] work | first note\\ncontinued here\n[md-dry] work | second note\n[md-dry] work | third\n"
                "entries=3 imported=0 merged=0 failed=0 (dryrun)\n")
          << c.flag;
      EXPECT_FALSE(test::exists(fresh.root() + "/ltm"));
    } else {
      // Skips whatever is printed before the marker. Without the marker, substr throws and the
      // test fails.
      EXPECT_EQ(r.out.substr(r.out.find("[importmd]")),
                "[importmd] entries=3 imported=3 failed=0\nentries=3 imported=3 merged=0 failed=0\n")
          << c.flag << r.out;
      EXPECT_TRUE(test::exists(fresh.root() + "/ltm/work/mig_work_2.md"));
    }
  }
  r = box.run({"importmd", "absent.md", "work", "note", "0.5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "entries=0 imported=0 merged=0 failed=0\n");
}

TEST(ClusterCommand, MovesThenSettles) {
  CommandSandbox box;
  // p2 is written before p1, yet the directories expected below carry p1, so their names do not
  // follow the order of writing.
  for (auto [id, text] : {std::pair{"p2", "who fixes the printer"}, std::pair{"p1", "tom repaired the office printer"},
                          std::pair{"d1", "my dog is a puppy"}})
    ASSERT_EQ(box.run({"ltmwrite", id, "work", "fact", "0.5", "0", text}).status, 0);
  // Without an index every memory is embedded from its body and no current
  // cluster holds on to its members (with one, the domain itself would).
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(box.root() + "/meta/index.db" + suffix);
  auto r = box.run({"cluster"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the printer pair moves; d1 resembles neither and stays directly under its domain.
  EXPECT_EQ(r.out, "[cluster] moved 2 files\n");
  EXPECT_TRUE(test::exists(box.root() + "/ltm/work/c-p_p1/c-s_p1/p2.md"));
  EXPECT_TRUE(test::exists(box.root() + "/ltm/work/d1.md"));
  r = box.run({"cluster", box.root()});
  // Running again on the new layout must move nothing, or files would wander with every pass.
  EXPECT_EQ(r.out, "[cluster] moved 0 files\n");
  // A sub threshold above every similarity splits the pair up again (the
  // parent threshold keeps its default when only the first is given).
  r = box.run({"cluster", box.root(), box.root() + "/meta/index.db", "2"});
  EXPECT_EQ(r.out, "[cluster] moved 2 files\n");
  // Both files return to the domain directory itself and not just one level up, although the
  // parent threshold is unchanged.
  EXPECT_TRUE(test::exists(box.root() + "/ltm/work/p1.md"));
}

}  // namespace
}  // namespace mnemora
