#include <gtest/gtest.h>

#include <random>
#include <set>

#include "serve/serve.h"

namespace mnemora {
namespace {

std::vector<IndexEntry> rowsWithIds(const std::vector<std::string>& ids) {
  std::vector<IndexEntry> rows(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) rows[i].id = ids[i];
  return rows;
}

TEST(RowIdTable, FirstRowWithAnIdWinsAndUnbuiltTablesAnswerNothing) {
  const std::vector<IndexEntry> rows = rowsWithIds({"a", "b", "a", "", "c"});
  RowIdTable t;
  addRowId(t, rows, 1);  // not built: nothing held
  EXPECT_EQ(findRowId(t, rows, "b"), -1);
  EXPECT_TRUE(t.slots.empty());
  buildRowIds(t, rows);
  EXPECT_EQ(findRowId(t, rows, "a"), 0);
  EXPECT_EQ(findRowId(t, rows, "b"), 1);
  EXPECT_EQ(findRowId(t, rows, ""), 3);
  EXPECT_EQ(findRowId(t, rows, "c"), 4);
  EXPECT_EQ(findRowId(t, rows, "d"), -1);
  addRowId(t, rows, 2);  // "a" is held by row 0 already
  EXPECT_EQ(findRowId(t, rows, "a"), 0);
  eraseRowId(t, rows, "a");
  EXPECT_EQ(findRowId(t, rows, "a"), -1);
  eraseRowId(t, rows, "zzz");  // not held: nothing changes
  EXPECT_EQ(t.count, 3u);
  clearRowIds(t);
  EXPECT_EQ(findRowId(t, rows, "b"), -1);
}

// Random additions and removals against a plain set, with enough rows that
// runs of probes wrap around the end of the table and the table grows.
TEST(RowIdTable, RandomChangesMatchAPlainSet) {
  std::mt19937 rng(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back("mem-" + std::to_string(rng()));
  const std::vector<IndexEntry> rows = rowsWithIds(ids);
  const std::vector<IndexEntry> none;
  RowIdTable t;
  buildRowIds(t, none);  // built empty: grows as rows come
  std::set<int32_t> held;
  for (int step = 0; step < 20000; ++step) {
    const int32_t r = static_cast<int32_t>(rng() % rows.size());
    if (rng() % 3 != 0) {
      addRowId(t, rows, r);
      held.insert(r);
    } else {
      eraseRowId(t, rows, rows[r].id);
      held.erase(r);
    }
    if (step % 1000 == 999) {
      ASSERT_EQ(t.count, held.size());
      for (int32_t k = 0; k < static_cast<int32_t>(rows.size()); ++k) {
        ASSERT_EQ(findRowId(t, rows, rows[k].id), held.count(k) ? k : -1) << "step " << step << " row " << k;
      }
    }
  }
  EXPECT_LE(2 * t.count, t.slots.size());
}

}  // namespace
}  // namespace mnemora
