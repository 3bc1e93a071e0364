// The cached rows' id table: open addressing with linear probing over row
// positions. A slot keeps its id's hash beside the row, so the table grows
// and closes gaps without reading the rows; only a lookup compares ids.
#include <functional>

#include "serve/serve.h"

namespace mnemora {

namespace {

uint32_t idHash(std::string_view id) { return static_cast<uint32_t>(std::hash<std::string_view>{}(id)); }

// Room for `count` rows with the table at most half full, and for an eighth
// more rows before it has to grow.
size_t slotsFor(size_t count) {
  size_t size = 16;
  while (size < 2 * (count + count / 8)) size *= 2;
  return size;
}

void placeSlot(RowIdTable& t, RowIdTable::Slot slot) {
  const size_t mask = t.slots.size() - 1;
  size_t i = slot.hash & mask;
  while (t.slots[i].row >= 0) i = (i + 1) & mask;
  t.slots[i] = slot;
}

// The slot holding `id`, or the empty slot where its probe ends.
size_t probe(const RowIdTable& t, const std::vector<IndexEntry>& rows, std::string_view id, uint32_t hash) {
  const size_t mask = t.slots.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const RowIdTable::Slot& s = t.slots[i];
    if (s.row < 0) return i;
    if (s.hash == hash && static_cast<size_t>(s.row) < rows.size() && rows[s.row].id == id) return i;
  }
}

}  // namespace

void clearRowIds(RowIdTable& t) {
  t.slots.clear();
  t.count = 0;
}

void buildRowIds(RowIdTable& t, const std::vector<IndexEntry>& rows) {
  t.slots.assign(slotsFor(rows.size()), RowIdTable::Slot{});
  t.count = 0;
  for (size_t r = 0; r < rows.size(); ++r) addRowId(t, rows, static_cast<int32_t>(r));
}

int32_t findRowId(const RowIdTable& t, const std::vector<IndexEntry>& rows, std::string_view id) {
  if (t.slots.empty()) return -1;
  return t.slots[probe(t, rows, id, idHash(id))].row;
}

void addRowId(RowIdTable& t, const std::vector<IndexEntry>& rows, int32_t row) {
  if (t.slots.empty()) return;  // not built: lookups scan the rows
  if (2 * (t.count + 1) > t.slots.size()) {
    std::vector<RowIdTable::Slot> old;
    old.swap(t.slots);
    t.slots.assign(slotsFor(std::max(2 * t.count, rows.size())), RowIdTable::Slot{});
    for (const RowIdTable::Slot& s : old) {
      if (s.row >= 0) placeSlot(t, s);
    }
  }
  const std::string& id = rows[row].id;
  const uint32_t hash = idHash(id);
  const size_t i = probe(t, rows, id, hash);
  if (t.slots[i].row >= 0) return;  // the first row with an id keeps it
  t.slots[i] = {hash, row};
  ++t.count;
}

void eraseRowId(RowIdTable& t, const std::vector<IndexEntry>& rows, std::string_view id) {
  if (t.slots.empty()) return;
  const size_t mask = t.slots.size() - 1;
  size_t gap = probe(t, rows, id, idHash(id));
  if (t.slots[gap].row < 0) return;
  t.slots[gap] = {};
  --t.count;
  // Later slots of the same run move back into the gap unless their probe
  // starts after it (cyclically), so every probe still reaches its slot.
  for (size_t j = (gap + 1) & mask; t.slots[j].row >= 0; j = (j + 1) & mask) {
    const size_t home = t.slots[j].hash & mask;
    const bool homeAfterGap = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
    if (homeAfterGap) continue;
    t.slots[gap] = t.slots[j];
    t.slots[j] = {};
    gap = j;
  }
}

}  // namespace mnemora
