#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string_view>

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

// Random additions and removals over `count` rows against a plain set.
void expectTableFollowsSet(int count) {
  std::mt19937 rng(3);
  std::vector<std::string> ids;
  for (int i = 0; static_cast<int>(ids.size()) < count; ++i) {
    std::string id = "mem-" + std::to_string(rng());
    // A small table of 16 slots gets ids whose probes start in its last two
    // slots or its first, so runs cross its end.
    const size_t home = std::hash<std::string_view>{}(id) & 15;
    if (count >= 16 || home >= 14 || home == 0) ids.push_back(std::move(id));
  }
  const std::vector<IndexEntry> rows = rowsWithIds(ids);
  const std::vector<IndexEntry> none;
  RowIdTable t;
  buildRowIds(t, count < 16 ? rows : none);  // a small table built full; a large one grows as rows come
  std::set<int32_t> held;
  for (int32_t r = 0; r < static_cast<int32_t>(t.count); ++r) held.insert(r);
  for (int step = 0; step < 20000; ++step) {
    const int32_t r = static_cast<int32_t>(rng() % rows.size());
    if (rng() % 3 != 0) {
      addRowId(t, rows, r);
      held.insert(r);
    } else {
      eraseRowId(t, rows, rows[r].id);
      held.erase(r);
    }
    if (step % 997 == 996) {
      ASSERT_EQ(t.count, held.size());
      for (int32_t k = 0; k < static_cast<int32_t>(rows.size()); ++k) {
        ASSERT_EQ(findRowId(t, rows, rows[k].id), held.count(k) ? k : -1) << "step " << step << " row " << k;
      }
    }
  }
  EXPECT_LE(2 * t.count, t.slots.size());
}

// An id whose probe starts at `home` of a 16-slot table.
std::string idAtHome(size_t home, int& next) {
  for (;; ++next) {
    std::string id = "k-" + std::to_string(next);
    if ((std::hash<std::string_view>{}(id) & 15) == home) {
      ++next;
      return id;
    }
  }
}

// A run that crosses the end of the table: removing its first slot must
// leave an id whose probe starts past the end (slot 0) where its probe
// finds it, and bring back one whose probe starts before the gap.
TEST(RowIdTable, RemovalInARunAcrossTheEnd) {
  int next = 0;
  const std::string a = idAtHome(14, next), b = idAtHome(15, next), x = idAtHome(0, next), y = idAtHome(14, next);
  // a at 14, b at 15, x at 0, y (home 14) wrapped to 1.
  const std::vector<IndexEntry> rows = rowsWithIds({a, b, x, y});
  RowIdTable t;
  buildRowIds(t, rows);
  ASSERT_EQ(t.slots.size(), 16u);
  eraseRowId(t, rows, a);
  EXPECT_EQ(findRowId(t, rows, a), -1);
  EXPECT_EQ(findRowId(t, rows, b), 1);
  EXPECT_EQ(findRowId(t, rows, x), 2);
  EXPECT_EQ(findRowId(t, rows, y), 3);
  eraseRowId(t, rows, b);
  EXPECT_EQ(findRowId(t, rows, x), 2);
  EXPECT_EQ(findRowId(t, rows, y), 3);
  EXPECT_EQ(t.count, 2u);
}

// A few rows in the smallest table (runs of probes wrap around its end all
// the time), and many rows in a table that grows as they come.
TEST(RowIdTable, RandomChangesMatchAPlainSet) {
  for (const int count : {7, 3000}) {
    SCOPED_TRACE(count);
    expectTableFollowsSet(count);
  }
}

}  // namespace
}  // namespace mnemora
