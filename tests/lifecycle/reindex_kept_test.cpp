// The re-index that keeps the vectors the index already holds must write the
// same index as embedding every memory again, after each pass that uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "index/index_support.h"
#include "maintenance_support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

class ReindexKept : public test::MaintenanceTest {
 protected:
  // Runs `pass` on this root and on a copy of it; the copy is then
  // re-indexed from scratch. Both indexes must be equal.
  void expectSameAsFullReindex(const std::function<void(const std::string&)>& pass) {
    ASSERT_TRUE(reindexFromFiles(root(), db(), tok(), emb()));
    test::TempDir copy;
    fs::copy(root(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Entry paths in the copy's index name the copy's files.
    ASSERT_TRUE(reindexFromFiles(copy.path(), indexPath(copy.path()), tok(), emb()));

    pass(root());
    pass(copy.path());
    // The copy's similarity edges come from every pair, not from the
    // neighbour table its earlier re-index left.
    ASSERT_TRUE(fs::remove(neighbourTablePath(indexPath(copy.path()))));
    ASSERT_TRUE(reindexFromFiles(copy.path(), indexPath(copy.path()), tok(), emb()));
    ASSERT_TRUE(fs::exists(neighbourTablePath(db())));
    // The roots differ; the paths below them must not.
    EXPECT_EQ(test::indexDump(db(), root()), test::indexDump(indexPath(copy.path()), copy.path()));
  }
};

TEST_F(ReindexKept, SameIndexAsEmbeddingEverythingAfterEachPass) {
  // p1's next compression keeps fewer sentences: a new body, a new vector.
  put("p1",
      "tom repaired the office printer on monday; the paper jam had stopped every print job in the morning; "
      "everyone was glad when the printer worked again; the canteen was closed that day",
      900 * 3600, "fact", 0, 1);
  put("p2", "the office printer needs new toner every second month", 10);
  put("p3", "the office printer needs new toner every second week", 10);
  put("d1", "my dog is a puppy and loves long walks in the park", 900 * 3600, "fact", 0, 3);
  put("c1", "the canteen serves soup on mondays and fish on fridays", 10);
  putArchived("a1", "the printer in the hall is broken again", 10);

  expectSameAsFullReindex([&](const std::string& r) {
    // forget: p1 compressed (its body rewritten), d1 archived at level 3.
    const ForgetCounts c = forgetPass(r, indexPath(r), tok(), emb(), 0.0, 168);
    EXPECT_EQ(c.compressed + c.archived, 2);
  });
  expectSameAsFullReindex([&](const std::string& r) {
    const ReviveCounts c = reviveArchived(r, indexPath(r), "printer", tok(), emb(), 0.0, 0.0);
    EXPECT_GE(c.revived, 1);
  });
}

}  // namespace
}  // namespace mnemora
