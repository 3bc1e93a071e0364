// Fault simulation in the file layer: each operation is run again and again,
// failing its 1st file call, then its 2nd, and so on until it runs with no
// fault at all; after every run the store must be sound. Then the same
// operations run to the end and a power cut drops what was never synced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "lifecycle/internal.h"
#include "maintenance_support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

// The ids of every entry file under ltm/, archive/ and pending/, with how
// many files carry each; every ".md" file must parse, and anything else must
// be a staging leftover the scans ignore.
std::map<std::string, int> placements(const std::string& root) {
  std::map<std::string, int> places;
  for (const char* area : {"ltm", "archive", "pending"}) {
    std::error_code ec;
    const std::string dir = root + "/" + area;
    if (!fs::exists(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      if (it->path().extension() != ".md") {
        EXPECT_TRUE(name.find(".tmp") != std::string::npos || name.find(".moving") != std::string::npos)
            << "stray file " << it->path();
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      MemoryEntry e;
      std::string body;
      EXPECT_TRUE(parseEntryFile(in, e, body)) << "torn entry file " << it->path();
      ++places[e.id];
    }
  }
  return places;
}

void expectWholeLines(const std::string& path) {
  const std::string bytes = test::readAll(path);
  if (!bytes.empty()) {
    EXPECT_EQ(bytes.back(), '\n') << "last line cut short in " << path;
  }
}

class FaultInjection : public test::MaintenanceTest {
 protected:
  void TearDown() override { setFileFaults(FileFaults()); }

  // The store after a run: each memory that existed before is in exactly one
  // place, logs and journals end on whole lines, and the index rebuilds from
  // the tree to exactly its memories.
  void expectSoundStore(const std::set<std::string>& before, const std::string& what) {
    SCOPED_TRACE(what);
    const auto places = placements(root());
    for (const auto& [id, n] : places) EXPECT_EQ(n, 1) << id << " is in " << n << " places";
    for (const std::string& id : before) EXPECT_EQ(places.count(id), 1u) << "memory " << id << " lost";
    expectWholeLines(root() + "/meta/deletions.log");
    expectWholeLines(root() + "/meta/compress.log");
    expectWholeLines(root() + "/stm/work/s1.jsonl");
    std::vector<MemoryEntry> tree;
    ASSERT_TRUE(scanLtm(root(), tree));
    ASSERT_TRUE(rebuildIndex(db(), tree, embedBodies(tree, tok(), emb(), true)));
    std::vector<IndexEntry> rows;
    ASSERT_TRUE(loadEntries(db(), rows));
    EXPECT_EQ(rows.size(), tree.size());
  }

  void seed() {
    fs::remove_all(root());
    fs::create_directories(root());
    put("m1", "tom repaired the office printer today", 10);
    put("m2", "my dog is a puppy", 10);
    put("m3", "the weather is sunny and warm", 10);
    std::vector<MemoryEntry> tree;
    ASSERT_TRUE(scanLtm(root(), tree));
    ASSERT_TRUE(rebuildIndex(db(), tree, embedBodies(tree, tok(), emb(), true)));
  }

  // Runs `op` with the Nth file call failing, for N = 1, 2, ... until a run
  // makes fewer calls than N (no fault reached it), checking after each.
  void failEveryCallInTurn(const char* name, const std::function<void()>& op) {
    for (int64_t n = 1; n < 200; ++n) {
      seed();
      if (HasFatalFailure()) return;
      const std::set<std::string> before = {"m1", "m2", "m3"};
      FileFaults plan;
      plan.failFromCall = n;
      setFileFaults(plan);
      testing::internal::CaptureStdout();
      op();
      testing::internal::GetCapturedStdout();
      const int64_t calls = fileCallsMade();
      setFileFaults(FileFaults());
      expectSoundStore(before, std::string(name) + " failing from call " + std::to_string(n));
      if (HasFatalFailure() || calls < n) return;
    }
    ADD_FAILURE() << name << " never ran without a fault";
  }
};

TEST_F(FaultInjection, EveryFileCallOfEveryWriterMayFail) {
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"new memory",
       [&] { ltmWrite(root(), db(), "n1", "work", "fact", 0.5f, "i eat pasta and pizza", tok(), emb(), 0.9); }},
      {"supersession",
       [&] {
         ltmWrite(root(), db(), "n2", "work", "fact", 0.5f, "tom repaired the office printer today", tok(), emb(),
                  0.9);
       }},
      {"archive", [&] {
         std::vector<MemoryEntry> tree;
         scanLtm(root(), tree);
         archiveEntry(root(), tree[0]);
       }},
      {"cluster move",
       [&] {
         std::vector<MemoryEntry> tree;
         scanLtm(root(), tree);
         MemoryEntry moved = tree[1];
         moved.cluster = "c-p_x/c-s_x";
         relocateEntryFile(tree[1].path, entryPath(root(), moved), moved, moved.body);
       }},
      {"revive",
       [&] {
         std::vector<MemoryEntry> tree;
         scanLtm(root(), tree);
         archiveEntry(root(), tree[2]);
         reviveArchived(root(), db(), "the weather is sunny and warm", tok(), emb(), 0.5, 0.1);
       }},
      {"pending", [&] {
         addPending(root(), "p1", "work", "fact", 0.5f, "remember the tickets");
         expirePending(root(), -1);
       }},
      {"journal", [&] { stmAppend(root(), "work", "s1", "i prefer green tea", 0.8f); }},
      {"forget", [&] { forgetPass(root(), db(), tok(), emb(), 0.6, 0.0); }},
  };
  for (const auto& [name, op] : ops) {
    failEveryCallInTurn(name, op);
    if (HasFatalFailure()) return;
  }
}

TEST_F(FaultInjection, APowerCutDropsOnlyWhatWasNeverSynced) {
  seed();
  FileFaults plan;
  plan.trackUnsynced = true;
  setFileFaults(plan);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(stmAppend(root(), "work", "s1", "i prefer green tea", 0.8f));
  ltmWrite(root(), db(), "n2", "work", "fact", 0.5f, "tom repaired the office printer today", tok(), emb(), 0.9);
  std::vector<MemoryEntry> tree;
  scanLtm(root(), tree);
  ASSERT_TRUE(archiveEntry(root(), tree[1]));
  logDeletion(root(), tree[1], "-", "temp expired");
  testing::internal::GetCapturedStdout();
  EXPECT_GE(dropUnsyncedData(), 1u);  // the journal line at least was never synced
  setFileFaults(FileFaults());
  expectSoundStore({"m1", "m2", "m3"}, "after a power cut");
  // What was synced survives: the superseded text and the archived file.
  EXPECT_NE(test::readAll(root() + "/ltm/work/m1.md").find("tom repaired the office printer today"),
            std::string::npos);
  EXPECT_TRUE(test::exists(archivePath(root(), tree[1].id)));
}

}  // namespace
}  // namespace mnemora
