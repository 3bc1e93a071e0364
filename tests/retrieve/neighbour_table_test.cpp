// A neighbour table updated after rows change must give exactly the edges a
// pass over every pair gives for the new rows, however the rows changed,
// moved or tied; a stored table is taken back only when it is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "reference.h"
#include "retrieve/internal.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

// A table keeps up to kKeep neighbours of a row while the edges use kLimit of them. The six spare
// entries let an unchanged row lose some neighbours and still have enough for its edges without
// being compared with every row again.
constexpr float kThreshold = 0.45f;
constexpr int32_t kKeep = 12;
constexpr int32_t kLimit = 6;
constexpr size_t kWidth = 24;

// Rows around a few centres, at distances that put many pairs on either
// side of the threshold and give most rows more neighbours than a table
// keeps.
struct Rows {
  // Parallel arrays: ids[i] names the row whose vector is vectors[i]. Every change to one must be
  // made to the other at the same position.
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
};

// Makes the test rows. The seed is fixed, so each fresh Maker yields the same rows from the same
// calls, while one Maker used for several calls goes on with its random sequence and its id
// counter.
struct Maker {
  std::mt19937 rng{61};
  std::vector<std::vector<float>> centres;
  // Shared by all the id prefixes and never reset, so rows added later by the same Maker cannot
  // repeat an id; a table with a repeated id is refused.
  int next = 0;

  Maker() {
    for (int c = 0; c < 5; ++c) centres.push_back(ref::randomUnit(rng, kWidth));
  }
  // Adds noise of random strength to a centre and scales the sum to unit length. With unit vectors
  // at right angles, two rows of one centre with strengths a and b have cosine 1 / sqrt((1 + a*a)
  // * (1 + b*b)): about 0.74 when both are 0.6 and about 0.37 when both are 1.3, so the pairs fall
  // on both sides of kThreshold.
  std::vector<float> near(int centre) {
    const std::vector<float> noise = ref::randomUnit(rng, kWidth);
    const float a = std::uniform_real_distribution<float>(0.6f, 1.3f)(rng);
    std::vector<float> v(kWidth);
    float norm = 0;
    for (size_t d = 0; d < kWidth; ++d) {
      v[d] = centres[centre][d] + a * noise[d];
      norm += v[d] * v[d];
    }
    // Unit length makes the dot product of two rows their cosine. The sum before it must not be
    // the zero vector, or this divides by zero.
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  }
  void add(Rows& rows, int count) {
    for (int k = 0; k < count; ++k) {
      rows.ids.push_back("r" + std::to_string(next++));
      rows.vectors.push_back(near(static_cast<int>(rng() % centres.size())));
    }
  }
  // Rows close to one another: each keeps only rows of its group, and
  // loses most of them when the group changes.
  void addGroup(Rows& rows, int count) {
    const std::vector<float> base = near(0);
    for (int k = 0; k < count; ++k) {
      const std::vector<float> noise = ref::randomUnit(rng, kWidth);
      std::vector<float> v(kWidth);
      float norm = 0;
      for (size_t d = 0; d < kWidth; ++d) {
        v[d] = base[d] + 0.05f * noise[d];
        norm += v[d] * v[d];
      }
      for (float& x : v) x /= std::sqrt(norm);
      rows.ids.push_back("g" + std::to_string(next++));
      rows.vectors.push_back(v);
    }
  }
  // Returns more rows than asked for. From 100 up it adds 16 + 20 + 1 + 1, so make(300) gives 338:
  // ordinary rows at 0 to 299, the close group at 300 to 315, the copies of row 5 at 316 to 335,
  // the twin of row 3 at 336 and the zero row at 337. make(0) still gives the zero row.
  Rows make(int count) {
    Rows rows;
    add(rows, count);
    if (count >= 100) {
      addGroup(rows, 16);
      // Twenty copies of one vector: every copy's entries and its bound are
      // the same similarity, so only positions order them.
      for (int k = 0; k < 20; ++k) {
        rows.ids.push_back("dup" + std::to_string(next++));
        rows.vectors.push_back(rows.vectors[5]);
      }
    }
    // Two copies of one vector: their similarities to every row tie.
    if (count > 3) {
      rows.ids.push_back("twin" + std::to_string(next++));
      rows.vectors.push_back(rows.vectors[3]);
    }
    rows.ids.push_back("zero");
    // A zero row has similarity 0 to everything, below the threshold, so it must come through with
    // no edges.
    rows.vectors.push_back(std::vector<float>(kWidth, 0.0f));
    return rows;
  }
};

// Weights are compared for exact equality, since a table must reproduce the full pass bit for bit,
// and the order of the edges counts too. A failed ASSERT leaves only this helper, so the calling
// test carries on.
void expectSameEdges(const std::vector<Edge>& got, const std::vector<Edge>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t e = 0; e < got.size(); ++e) {
    ASSERT_EQ(got[e].a, want[e].a) << e;
    ASSERT_EQ(got[e].b, want[e].b) << e;
    ASSERT_EQ(got[e].w, want[e].w) << e;
    ASSERT_EQ(got[e].last_co, 0);
  }
}

// Removes one row from both arrays and keeps the order of the rest. Later rows move down by one,
// so callers that remove several fixed positions go from the highest to the lowest.
void erase(Rows& rows, size_t at) {
  rows.ids.erase(rows.ids.begin() + static_cast<std::ptrdiff_t>(at));
  rows.vectors.erase(rows.vectors.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(NeighbourTable, BuiltTableGivesTheEdgesOfEveryPair) {
  Maker maker;
  for (int n : {0, 1, 2, 40, 301, 1200}) {  // 1200: the pairs split over two threads
    const Rows rows = maker.make(n);
    NeighbourTable table;
    ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
    const std::vector<Edge> want = similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit);
    if (n >= 40) {
      // Guards against an empty comparison: with too few edges, a table that had lost its entries
      // could still match.
      ASSERT_GT(want.size(), static_cast<size_t>(n));
    }
    expectSameEdges(neighbourEdges(table, kLimit), want);
  }
}

TEST(NeighbourTable, RowsThatDoNotMakeATable) {
  Maker maker;
  Rows rows = maker.make(10);
  NeighbourTable table;
  Rows twiceNamed = rows;
  // The update is given only ids and vectors for the new rows, and rows may have moved, so an id
  // has to name a single row.
  twiceNamed.ids[4] = twiceNamed.ids[5];
  EXPECT_FALSE(buildNeighbourTable(twiceNamed.ids, twiceNamed.vectors, kThreshold, kKeep, table));
  // A row without a vector is similar to nothing at a positive threshold
  // (a zero row); at another one it is left to similarityEdges.
  Rows missing = rows;
  missing.vectors[2].clear();
  EXPECT_FALSE(buildNeighbourTable(missing.ids, missing.vectors, -1.0f, kKeep, table));
  ASSERT_TRUE(buildNeighbourTable(missing.ids, missing.vectors, kThreshold, kKeep, table));
  expectSameEdges(neighbourEdges(table, kLimit), similarityEdges(missing.ids, missing.vectors, kThreshold, kLimit));
  Rows wider = rows;
  wider.vectors[2].push_back(0.0f);
  EXPECT_FALSE(buildNeighbourTable(wider.ids, wider.vectors, kThreshold, kKeep, table));
  // The number of entries kept per row has limits: 0 and 255 are both refused, though the rows
  // themselves are fine.
  EXPECT_FALSE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, 0, table));
  EXPECT_FALSE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, 255, table));
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
  NeighbourTable updated;
  EXPECT_FALSE(updateNeighbourTable(table, wider.ids, wider.vectors, kThreshold, kKeep, kLimit, updated));
  // The old table was built while row 2 had a vector, so here the update has to drop that row's
  // edges rather than refuse the input.
  ASSERT_TRUE(updateNeighbourTable(table, missing.ids, missing.vectors, kThreshold, kKeep, kLimit, updated));
  expectSameEdges(neighbourEdges(updated, kLimit), similarityEdges(missing.ids, missing.vectors, kThreshold, kLimit));
  // A table holding at most 12 neighbours per row cannot answer for 13, so a limit above keep is
  // refused.
  EXPECT_FALSE(updateNeighbourTable(table, rows.ids, rows.vectors, kThreshold, kKeep, kKeep + 1, updated));
}

struct Change {
  const char* name;
  std::function<void(Rows&, Maker&)> apply;
  bool incremental;  // the update compares only the changed rows and a few more
  bool rescans = false;  // some unchanged rows lose so many entries that they are compared again
};

// The positions of the close group's rows.
std::vector<size_t> groupRows(const Rows& r) {
  std::vector<size_t> at;
  for (size_t i = 0; i < r.ids.size(); ++i) {
    // No other prefix used for ids in these tests starts with g, so the first letter is enough to
    // pick out the group.
    if (r.ids[i][0] == 'g') at.push_back(i);
  }
  return at;
}

TEST(NeighbourTable, UpdateGivesTheEdgesOfEveryPairAfterEachChange) {
  const std::vector<Change> changes = {
      {"nothing", [](Rows&, Maker&) {}, true},
      {"one vector", [](Rows& r, Maker& m) { r.vectors[7] = m.near(1); }, true},
      {"rows removed",
       [](Rows& r, Maker&) {
         // Highest position first, so that each removal leaves the positions still to come
         // unchanged.
         for (size_t at : {200u, 150u, 90u, 40u, 3u, 0u}) erase(r, at);
       },
       true},
      {"rows added first (every row moves)",
       [](Rows& r, Maker& m) {
         Rows added;
         m.add(added, 8);
         r.ids.insert(r.ids.begin(), added.ids.begin(), added.ids.end());
         r.vectors.insert(r.vectors.begin(), added.vectors.begin(), added.vectors.end());
       },
       true},
      {"rows appended", [](Rows& r, Maker& m) { m.add(r, 20); }, true},
      {"copies of a row (ties)",
       [](Rows& r, Maker&) {
         for (int k = 0; k < 3; ++k) {
           // The size grows with each push, so the names differ within a round and from one round
           // to the next.
           r.ids.push_back("copy" + std::to_string(r.ids.size()));
           r.vectors.push_back(r.vectors[10]);
         }
       },
       true},
      {"rows reversed (ties reorder)",
       [](Rows& r, Maker&) {
         std::reverse(r.ids.begin(), r.ids.end());
         std::reverse(r.vectors.begin(), r.vectors.end());
       },
       true},
      {"a group moved to another centre",
       [](Rows& r, Maker& m) {
         for (size_t i = 0; i < 60; ++i) r.vectors[i] = m.near(2);
       },
       true},
      {"ids renamed", [](Rows& r, Maker&) { r.ids[5] = "renamed"; }, true},
      {"most of a close group changed",
       [](Rows& r, Maker& m) {
         const std::vector<size_t> group = groupRows(r);
         // Changes 12 of the 16 members. Each of the four left has only three unchanged mates,
         // fewer than the six entries its edges may need, so its stored list no longer suffices.
         // The ids stay, so the second round changes the same 12 rows again.
         for (size_t k = 0; k + 4 < group.size(); ++k) r.vectors[group[k]] = m.near(3);
       },
       true, true},
      {"most of a close group removed",
       [](Rows& r, Maker&) {
         const std::vector<size_t> group = groupRows(r);
         // Walks down from index 15 to 4 and leaves the first four members. In the second round
         // only four remain and the loop does nothing, which is one reason rescans are expected in
         // round 0 alone.
         for (size_t k = group.size(); k-- > 4;) erase(r, group[k]);
       },
       true, true},
      {"copies removed (ties at the bound)",
       [](Rows& r, Maker&) {
         int removed = 0;
         for (size_t i = r.ids.size(); i-- > 0 && removed < 7;) {
           if (r.ids[i].rfind("dup", 0) == 0) {
             erase(r, i);
             ++removed;
           }
         }
       },
       true, true},
      {"most rows changed",
       [](Rows& r, Maker& m) {
         // Every second row of 338 is 169 rows, half of the table, and at that share the update is
         // expected to build afresh.
         for (size_t i = 0; i < r.vectors.size(); i += 2) r.vectors[i] = m.near(4);
       },
       false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Created anew for each change, so every case starts from the same 338 rows.
    Maker maker;
    Rows rows = maker.make(300);
    NeighbourTable table;
    ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
    // Twice in a row: the second update starts from a table the first made.
    for (int round = 0; round < 2; ++round) {
      change.apply(rows, maker);
      NeighbourTable updated;
      NeighbourUpdate how;
      ASSERT_TRUE(updateNeighbourTable(table, rows.ids, rows.vectors, kThreshold, kKeep, kLimit, updated, &how));
      // The reference is computed from the current rows without any table, so an error carried
      // over from the old table would show here.
      expectSameEdges(neighbourEdges(updated, kLimit), similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit));
      EXPECT_EQ(how.rebuilt, !change.incremental);
      if (change.incremental) {
        // Shows that the shortcut was really taken: with 338 rows, fewer than 169 may be compared
        // anew, counting both the changed rows and the unchanged ones looked at again.
        EXPECT_LT(how.changed + how.rescanned, static_cast<int32_t>(rows.ids.size()) / 2);
      }
      if (change.rescans && round == 0) {
        EXPECT_GT(how.rescanned, 0);
      }
      table = std::move(updated);
    }
  }
}

// Changes of every kind mixed, one table carried from round to round.
TEST(NeighbourTable, MixedChangesRoundAfterRound) {
  Maker maker;
  Rows rows = maker.make(250);
  NeighbourTable table;
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
  // Separate from the Maker's generator, so the choice of operations does not depend on how many
  // numbers the vectors use up.
  std::mt19937 pick(71);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const int ops = 1 + static_cast<int>(pick() % 3);
    for (int op = 0; op < ops; ++op) {
      // Drawn for every operation, even those that ignore it. The remainder needs at least one
      // row, and removal stops at 20, so the rows never run out.
      const size_t at = pick() % rows.ids.size();
      switch (pick() % 7) {
        case 0: maker.add(rows, 1 + static_cast<int>(pick() % 6)); break;
        case 1:
          for (int k = 0; k < 4 && rows.ids.size() > 20; ++k) erase(rows, pick() % rows.ids.size());
          break;
        case 2: rows.vectors[at] = maker.near(static_cast<int>(pick() % 5)); break;
        case 3: {
          // Far from everything: rows that reach nothing.
          std::vector<float> lone(kWidth, 0.0f);
          lone[at % kWidth] = 1.0f;
          rows.vectors[at] = lone;
          break;
        }
        case 4:
          // Both arrays turn by the same amount, so ids stay with their vectors and row at becomes
          // the first. Every row moves unless at is 0, yet no vector changes.
          std::rotate(rows.ids.begin(), rows.ids.begin() + static_cast<std::ptrdiff_t>(at), rows.ids.end());
          std::rotate(rows.vectors.begin(), rows.vectors.begin() + static_cast<std::ptrdiff_t>(at), rows.vectors.end());
          break;
        // Round and operation are both in the name, so a row renamed twice or two renamed rows
        // never clash.
        case 5: rows.ids[at] = "renamed" + std::to_string(round) + "_" + std::to_string(op); break;
        case 6: rows.vectors[at].clear(); break;  // its embedding failed
      }
    }
    NeighbourTable updated;
    ASSERT_TRUE(updateNeighbourTable(table, rows.ids, rows.vectors, kThreshold, kKeep, kLimit, updated));
    expectSameEdges(neighbourEdges(updated, kLimit), similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit));
    table = std::move(updated);
  }
}

TEST(NeighbourTable, ManyChangedRowsSplitOverTwoThreads) {
  Maker maker;
  Rows rows = maker.make(1500);
  NeighbourTable table, updated;
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
  // Touches 400 different rows, 0 to 1197, out of 1538. That is about a quarter, few enough that
  // the update must still not rebuild.
  for (size_t i = 0; i < 400; ++i) rows.vectors[i * 3] = maker.near(static_cast<int>(i % 5));
  NeighbourUpdate how;
  ASSERT_TRUE(updateNeighbourTable(table, rows.ids, rows.vectors, kThreshold, kKeep, kLimit, updated, &how));
  EXPECT_FALSE(how.rebuilt);
  expectSameEdges(neighbourEdges(updated, kLimit), similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit));
}

TEST(NeighbourTable, TableFromOtherSettingsIsNotReused) {
  Maker maker;
  Rows rows = maker.make(120);
  NeighbourTable table, updated;
  NeighbourUpdate how;
  // A table built at 0.5 has no entry for a pair at, say, 0.47, which the threshold of 0.45 now
  // asks for, so it cannot be extended and must be rebuilt.
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, 0.5f, kKeep, table));
  ASSERT_TRUE(updateNeighbourTable(table, rows.ids, rows.vectors, kThreshold, kKeep, kLimit, updated, &how));
  EXPECT_TRUE(how.rebuilt);
  expectSameEdges(neighbourEdges(updated, kLimit), similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit));
  // Another kernel set rounds its sums otherwise.
  const int level = kernelLevel();
  if (level > 0) {
    useKernelLevel(level - 1);
    // The roles are swapped: updated, made under the higher level, is now the old table and table
    // receives the result. The expected edges are computed under the lower level too, so both
    // sides round alike.
    ASSERT_TRUE(updateNeighbourTable(updated, rows.ids, rows.vectors, kThreshold, kKeep, kLimit, table, &how));
    EXPECT_TRUE(how.rebuilt);
    expectSameEdges(neighbourEdges(table, kLimit), similarityEdges(rows.ids, rows.vectors, kThreshold, kLimit));
    // The level is shared by the whole process, so it is put back for the tests that follow.
    useKernelLevel(level);
  }
}

TEST(NeighbourTableFile, RoundTripAndDamage) {
  Maker maker;
  Rows rows = maker.make(60);
  NeighbourTable table, back;
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, table));
  const std::string bytes = encodeNeighbourTable(table);
  ASSERT_TRUE(decodeNeighbourTable(bytes, back));
  // Equal bytes after a second encoding show that everything written to the file survives,
  // including what the edges alone would not reveal.
  EXPECT_EQ(encodeNeighbourTable(back), bytes);
  expectSameEdges(neighbourEdges(back, kLimit), neighbourEdges(table, kLimit));

  // Cuts range from an empty string to one missing byte; none may pass as a shorter table.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{28}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decodeNeighbourTable(bytes.substr(0, cut), back)) << cut;
  }
  std::string flipped = bytes;
  // Flips a single bit in the middle and leaves the length as it was, so a length check alone
  // would not notice.
  flipped[bytes.size() / 2] ^= 0x10;
  EXPECT_FALSE(decodeNeighbourTable(flipped, back));
  EXPECT_FALSE(decodeNeighbourTable(bytes + "x", back));
}

TEST(NeighbourTableFile, TablesThatBreakTheRulesAreRefused) {
  Maker maker;
  Rows rows = maker.make(30);
  NeighbourTable good;
  ASSERT_TRUE(buildNeighbourTable(rows.ids, rows.vectors, kThreshold, kKeep, good));
  // Entries of all rows lie end to end and start[1] is where those of row 0 stop, so other[0],
  // other[1] and their similarities all belong to row 0.
  ASSERT_GE(good.start[1], 2u);  // row 0 has two entries to play with
  // Each case breaks one rule in a copy of a good table. Using t.rows() as a neighbour is one past
  // the last row, and keep = 1 fails because row 0 has at least two entries.
  const std::vector<std::pair<const char*, std::function<void(NeighbourTable&)>>> breaks = {
      {"entry names its own row", [](NeighbourTable& t) { t.other[0] = 0; }},
      {"entry names no row", [](NeighbourTable& t) { t.other[0] = t.rows(); }},
      {"similarity below the threshold", [](NeighbourTable& t) { t.similarity[1] = 0.1f; }},
      {"entries out of order", [](NeighbourTable& t) { std::swap(t.similarity[0], t.similarity[1]); }},
      {"an id twice", [](NeighbourTable& t) { t.ids[1] = t.ids[0]; }},
      {"bound not a number", [](NeighbourTable& t) { t.bound[2] = std::nanf(""); }},
      {"keep out of range", [](NeighbourTable& t) { t.keep = 0; }},
      {"more entries than keep", [](NeighbourTable& t) { t.keep = 1; }},
  };
  NeighbourTable back;
  for (const auto& [name, spoil] : breaks) {
    NeighbourTable t = good;
    spoil(t);
    // The spoiled table is encoded afresh instead of having its bytes altered, so the refusal has
    // to come from checking the contents and not from noticing damage.
    EXPECT_FALSE(decodeNeighbourTable(encodeNeighbourTable(t), back)) << name;
  }
}

}  // namespace
}  // namespace mnemora
