// Neighbour tables: each row's closest others with a bound on the rest, so
// the similarity edges can be found again after a few rows changed by
// comparing only those rows with every row.
//
// Every similarity comes from the same tiled kernel as similarityEdges. A
// product there is a chain of multiply-adds over the dimensions in order,
// the same whichever of the two rows is the query, so a pair compares to
// the same float from either side and in any pass; a table records the
// kernel set that computed it and is not reused under another.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.h"
#include "retrieve/internal.h"

namespace mnemora {

namespace {

constexpr float kNoBound = -std::numeric_limits<float>::infinity();
constexpr int kTile = 8;
constexpr int64_t kChunk = 64;  // blocks per kernel call, so the results stay in cache

struct Near {
  float s;
  int32_t j;
};

// Higher similarity first; equal similarities keep the earlier row first.
bool ranksAbove(const Near& x, const Near& y) { return x.s > y.s || (x.s == y.s && x.j < y.j); }

// Per row, the `cap` best offered so far as a heap whose front ranks last;
// every row's heap in one flat array.
class Heaps {
 public:
  Heaps(size_t rows, int32_t cap) : cap_(cap), items_(rows * static_cast<size_t>(cap)), size_(rows, 0) {}

  void offer(size_t r, Near nb) {
    Near* h = items_.data() + r * cap_;
    uint8_t& n = size_[r];
    if (n < cap_) {
      h[n++] = nb;
      std::push_heap(h, h + n, ranksAbove);
    } else if (ranksAbove(nb, h[0])) {
      std::pop_heap(h, h + n, ranksAbove);
      h[n - 1] = nb;
      std::push_heap(h, h + n, ranksAbove);
    }
  }
  std::span<const Near> items(size_t r) const { return {items_.data() + r * cap_, size_[r]}; }

 private:
  int32_t cap_;
  std::vector<Near> items_;
  std::vector<uint8_t> size_;
};

// The vectors in blocks of 16 rows, interleaved as the tiled kernel reads them.
struct Blocks {
  std::vector<Lane16> lanes;
  int32_t rows = 0;
  int32_t width = 0;
  float threshold = 0.0f;

  int64_t count() const { return (static_cast<int64_t>(rows) + kLanes - 1) / kLanes; }
  const float* data() const { return lanes.data()->v; }
};

Blocks toBlocks(const std::vector<std::vector<float>>& vectors, int32_t width, float threshold) {
  Blocks b;
  b.rows = static_cast<int32_t>(vectors.size());
  b.width = width;
  b.threshold = threshold;
  b.lanes.resize(static_cast<size_t>(b.count()) * width);  // padding rows stay zero
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty()) continue;  // a zero row (see tableWidth)
    Lane16* block = b.lanes.data() + i / kLanes * width;
    for (int32_t d = 0; d < width; ++d) block[d].v[i % kLanes] = vectors[i][d];
  }
  return b;
}

// Room for one tile's queries and products.
struct TileBuffers {
  std::vector<float> q;
  std::vector<float> products;
  float* out[kTile];

  explicit TileBuffers(int32_t width)
      : q(static_cast<size_t>(kTile) * width), products(static_cast<size_t>(kTile) * kChunk * kLanes) {
    for (int r = 0; r < kTile; ++r) out[r] = products.data() + static_cast<size_t>(r) * kChunk * kLanes;
  }
};

// Compares the `count` rows of `tile` (at most eight) with every row from
// block `firstBlock` on and calls hit(r, j, s) for each other row j whose
// similarity s to tile[r] reaches the threshold.
template <typename Hit>
void compareTile(const Blocks& b, const int32_t* tile, int count, int64_t firstBlock, TileBuffers& buf, Hit&& hit) {
  const float* blocks = b.data();
  const int32_t width = b.width;
  for (int r = 0; r < kTile; ++r) {
    float* q = buf.q.data() + static_cast<size_t>(r) * width;
    if (r >= count) {
      std::fill(q, q + width, 0.0f);
      continue;
    }
    const int32_t i = tile[r];
    for (int32_t d = 0; d < width; ++d) q[d] = blocks[(static_cast<int64_t>(i / kLanes) * width + d) * kLanes + i % kLanes];
  }
  const int64_t blockCount = b.count();
  for (int64_t first = firstBlock; first < blockCount; first += kChunk) {
    const int64_t last = std::min(blockCount, first + kChunk);
    dotBlocks8(blocks, first, last, width, buf.q.data(), buf.out);
    const int64_t base = first * kLanes;
    const int32_t jLast = static_cast<int32_t>(std::min<int64_t>(b.rows, last * kLanes));
    for (int r = 0; r < count; ++r) {
      const float* row = buf.out[r];
      for (int32_t j = static_cast<int32_t>(base); j < jLast; ++j) {
        const float s = row[j - base];
        if (s >= b.threshold && j != tile[r]) hit(r, j, s);
      }
    }
  }
}

int partsFor(int64_t work) { return work >= int64_t{kParallelRows} * 64 && hardwareThreads() > 1 ? 2 : 1; }

// Compares each row of `rows` with every row; own(k) collects the hits of
// rows[k], and reach(part, i, j, s) sees each hit of a listed row i.
// The rows are split over `parts` threads (see partsFor).
template <typename Reach>
Heaps compareRows(const Blocks& b, const std::vector<int32_t>& rows, int32_t keep, int parts, Reach&& reach) {
  Heaps own(rows.size(), keep + 1);
  const int64_t tiles = (static_cast<int64_t>(rows.size()) + kTile - 1) / kTile;
  runParts(parts, [&](int part) {
    TileBuffers buf(b.width);
    for (int64_t t = part; t < tiles; t += parts) {
      const size_t k0 = static_cast<size_t>(t) * kTile;
      const int count = static_cast<int>(std::min<size_t>(kTile, rows.size() - k0));
      compareTile(b, rows.data() + k0, count, 0, buf, [&](int r, int32_t j, float s) {
        own.offer(k0 + r, {s, j});
        reach(part, rows[k0 + r], j, s);
      });
    }
  });
  return own;
}

// A row's entries from what was offered: the first `keep`, and the bound
// the rest leaves (the best of them).
void settle(std::vector<Near>& list, int32_t keep, float& bound) {
  std::sort(list.begin(), list.end(), ranksAbove);
  if (static_cast<int32_t>(list.size()) > keep) {
    bound = std::max(bound, list[keep].s);
    list.resize(keep);
  }
}

// Whether the entries tell the row's first `limit` for certain: they are
// every row above the bound, so the limit-th must lie above it.
bool decisive(const std::vector<Near>& list, float bound, int32_t limit) {
  if (static_cast<int32_t>(list.size()) >= limit) return list[limit - 1].s > bound;
  return bound == kNoBound;
}

uint64_t fingerprint(const std::vector<float>& v) {
  return byteChecksum(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The width every vector has, or -1 when the rows do not make a table. At a
// positive threshold a row without a vector is taken as a zero vector: as
// in similarityEdges, it is similar to nothing.
int32_t tableWidth(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
                   int32_t keep, float threshold) {
  if (keep < 1 || keep > kMaxNeighbourKeep || ids.size() != vectors.size() ||
      ids.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  size_t width = 0;
  for (const std::vector<float>& v : vectors) {
    if (v.empty() && threshold > 0) continue;
    if (width == 0) width = v.size();
    if (v.size() != width || width > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  }
  if (width == 0 && !vectors.empty()) width = 1;  // no row has a vector: all zero
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return -1;
  }
  return static_cast<int32_t>(width);
}

// Whether the table's arrays agree in length and its entry ranges are in order
// (each entry's other row is checked where it is read).
bool wellFormed(const NeighbourTable& t) {
  const size_t m = t.ids.size();
  if (t.fingerprints.size() != m || t.bound.size() != m || t.start.size() != m + 1 ||
      t.other.size() != t.similarity.size() || t.start[0] != 0 || t.start[m] != t.other.size()) {
    return false;
  }
  for (size_t r = 0; r < m; ++r) {
    if (t.start[r] > t.start[r + 1]) return false;
  }
  return true;
}

// The table's settings and rows around per-row entries.
std::vector<uint64_t> fingerprints(const std::vector<std::vector<float>>& vectors) {
  std::vector<uint64_t> out;
  out.reserve(vectors.size());
  for (const std::vector<float>& v : vectors) out.push_back(fingerprint(v));
  return out;
}

void assemble(const std::vector<std::string>& ids, std::vector<uint64_t> prints, float threshold, int32_t keep,
              int32_t width, std::vector<std::vector<Near>>& lists, const std::vector<float>& bounds,
              NeighbourTable& out) {
  out = NeighbourTable();
  out.threshold = threshold;
  out.keep = keep;
  out.width = width;
  out.level = kernelLevel();
  out.ids = ids;
  out.fingerprints = std::move(prints);
  out.start.reserve(ids.size() + 1);
  out.start.push_back(0);
  for (std::vector<Near>& list : lists) {
    for (const Near& nb : list) {
      out.other.push_back(nb.j);
      out.similarity.push_back(nb.s);
    }
    out.start.push_back(static_cast<uint32_t>(out.other.size()));
    std::vector<Near>().swap(list);
  }
  out.bound = bounds;
}

}  // namespace

bool buildNeighbourTable(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
                         float threshold, int32_t keep, NeighbourTable& out) {
  const int32_t width = tableWidth(ids, vectors, keep, threshold);
  if (width < 0) return false;
  const int32_t n = static_cast<int32_t>(ids.size());
  const Blocks b = toBlocks(vectors, width, threshold);
  // Each pair once, from its earlier row: tiles alternate between the parts
  // (the later the tile, the fewer rows it meets), each part offering to
  // its own heaps; the heaps' union holds every row's best.
  const int parts = partsFor(static_cast<int64_t>(n) * n / 2);
  std::vector<Heaps> heaps;
  for (int p = 0; p < parts; ++p) heaps.emplace_back(static_cast<size_t>(n), keep + 1);
  const int32_t tiles = (n + kTile - 1) / kTile;
  runParts(parts, [&](int part) {
    TileBuffers buf(width);
    Heaps& h = heaps[part];
    int32_t tile[kTile];
    for (int32_t t = part; t < tiles; t += parts) {
      const int32_t i0 = t * kTile;
      const int count = std::min(kTile, n - i0);
      for (int r = 0; r < count; ++r) tile[r] = i0 + r;
      compareTile(b, tile, count, i0 / kLanes, buf, [&](int r, int32_t j, float s) {
        const int32_t i = tile[r];
        if (j <= i) return;
        h.offer(i, {s, j});
        h.offer(j, {s, i});
      });
    }
  });
  std::vector<std::vector<Near>> lists(n);
  std::vector<float> bounds(n, kNoBound);
  for (int32_t c = 0; c < n; ++c) {
    for (const Heaps& h : heaps) lists[c].insert(lists[c].end(), h.items(c).begin(), h.items(c).end());
    settle(lists[c], keep, bounds[c]);
  }
  assemble(ids, fingerprints(vectors), threshold, keep, width, lists, bounds, out);
  return true;
}

bool updateNeighbourTable(const NeighbourTable& before, const std::vector<std::string>& ids,
                          const std::vector<std::vector<float>>& vectors, float threshold, int32_t keep,
                          int32_t limit, NeighbourTable& out, NeighbourUpdate* update) {
  NeighbourUpdate local;
  NeighbourUpdate& u = update ? *update : local;
  u = NeighbourUpdate();
  const int32_t width = tableWidth(ids, vectors, keep, threshold);
  if (width < 0 || limit < 1 || limit > keep) return false;
  const int32_t n = static_cast<int32_t>(ids.size());
  const int32_t m = before.rows();
  const bool sameSettings = wellFormed(before) && before.threshold == threshold && before.keep == keep &&
                            before.level == kernelLevel() && (before.width == width || m == 0 || n == 0);
  // Which earlier row each row is, when its vector is unchanged.
  std::vector<int32_t> earlierRow(n, -1), nowRow(m, -1);
  std::vector<int32_t> changed;
  std::vector<uint64_t> prints = fingerprints(vectors);
  if (sameSettings) {
    std::unordered_map<std::string_view, int32_t> earlier;
    earlier.reserve(m);
    for (int32_t r = 0; r < m; ++r) earlier.emplace(before.ids[r], r);
    for (int32_t i = 0; i < n; ++i) {
      auto it = earlier.find(ids[i]);
      if (it != earlier.end() && before.fingerprints[it->second] == prints[i]) {
        earlierRow[i] = it->second;
        nowRow[it->second] = i;
      } else {
        changed.push_back(i);
      }
    }
  }
  // Comparing a third of the rows with all costs about as much as every
  // pair once, before the rows it unsettles.
  if (!sameSettings || static_cast<int64_t>(changed.size()) * 3 > n) {
    u.rebuilt = true;
    u.changed = n;
    return buildNeighbourTable(ids, vectors, threshold, keep, out);
  }
  u.changed = static_cast<int32_t>(changed.size());

  const Blocks b = toBlocks(vectors, width, threshold);
  // What reaches an unchanged row from the changed ones, kept to its best
  // keep + 1 per part: anything below those ranks below the row's
  // (keep + 1)-th and could only raise its bound, which they already do.
  const int parts = partsFor(static_cast<int64_t>(changed.size()) * n);
  std::vector<Heaps> reached;
  for (int p = 0; p < parts; ++p) reached.emplace_back(static_cast<size_t>(n), keep + 1);
  Heaps own = compareRows(b, changed, keep, parts, [&](int part, int32_t i, int32_t j, float s) {
    if (earlierRow[j] >= 0) reached[part].offer(j, {s, i});
  });

  std::vector<std::vector<Near>> lists(n);
  std::vector<float> bounds(n, kNoBound);
  for (size_t k = 0; k < changed.size(); ++k) {
    const int32_t i = changed[k];
    lists[i].assign(own.items(k).begin(), own.items(k).end());
    settle(lists[i], keep, bounds[i]);
  }
  std::vector<int32_t> rescan;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t r = earlierRow[i];
    if (r < 0) continue;
    std::vector<Near>& list = lists[i];
    for (uint32_t e = before.start[r]; e < before.start[r + 1]; ++e) {
      const int32_t o = before.other[e];
      if (o >= 0 && o < m && nowRow[o] >= 0) list.push_back({before.similarity[e], nowRow[o]});
    }
    for (const Heaps& h : reached) list.insert(list.end(), h.items(i).begin(), h.items(i).end());
    bounds[i] = before.bound[r];
    settle(list, keep, bounds[i]);
    if (!decisive(list, bounds[i], limit)) rescan.push_back(i);
  }
  u.rescanned = static_cast<int32_t>(rescan.size());
  if (!rescan.empty()) {
    const int rescanParts = partsFor(static_cast<int64_t>(rescan.size()) * n);
    Heaps again = compareRows(b, rescan, keep, rescanParts, [](int, int32_t, int32_t, float) {});
    for (size_t k = 0; k < rescan.size(); ++k) {
      const int32_t i = rescan[k];
      lists[i].assign(again.items(k).begin(), again.items(k).end());
      bounds[i] = kNoBound;
      settle(lists[i], keep, bounds[i]);
    }
  }
  assemble(ids, std::move(prints), threshold, keep, width, lists, bounds, out);
  return true;
}

std::vector<Edge> neighbourEdges(const NeighbourTable& table, int32_t limit) {
  std::vector<Edge> edges;
  const int32_t n = table.rows();
  for (int32_t c = 0; c < n && limit > 0; ++c) {
    const uint32_t end = std::min<uint64_t>(table.start[c + 1], uint64_t{table.start[c]} + limit);
    for (uint32_t e = table.start[c]; e < end; ++e) {
      const int32_t j = table.other[e];
      if (j > c) edges.push_back({table.ids[c], table.ids[j], table.similarity[e], 0});
    }
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  return edges;
}

}  // namespace mnemora
