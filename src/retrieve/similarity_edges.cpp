#include <algorithm>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

struct Neighbour {
  float s;
  int32_t j;
};

// Higher similarity first; equal similarities keep the earlier memory first.
bool closer(const Neighbour& x, const Neighbour& y) { return x.s > y.s || (x.s == y.s && x.j < y.j); }

// The `limit` closest neighbours offered so far, as a heap whose front is the
// one that ranks last.
class NeighbourList {
 public:
  void offer(int32_t limit, float s, int32_t j) {
    const Neighbour nb{s, j};
    if (static_cast<int32_t>(items_.size()) < limit) {
      items_.push_back(nb);
      std::push_heap(items_.begin(), items_.end(), closer);
    } else if (closer(nb, items_.front())) {
      std::pop_heap(items_.begin(), items_.end(), closer);
      items_.back() = nb;
      std::push_heap(items_.begin(), items_.end(), closer);
    }
  }
  std::vector<Neighbour>& sorted() {
    std::sort_heap(items_.begin(), items_.end(), closer);
    return items_;
  }

 private:
  std::vector<Neighbour> items_;
};

}  // namespace

std::vector<Edge> similarityEdges(const std::vector<std::string>& ids, const VectorMatrix& vectors, float threshold,
                                  int32_t limit) {
  std::vector<Edge> edges;
  const int32_t n = static_cast<int32_t>(ids.size());
  if (limit <= 0 || n < 2) return edges;
  std::vector<NeighbourList> lists(n);
  auto offer = [&](int32_t i, int32_t j, float s) {
    if (!(s >= threshold)) return;
    lists[i].offer(limit, s, j);
    lists[j].offer(limit, s, i);
  };

  // Rows beyond the matrix have no vector.
  const int32_t rows = std::min(n, vectors.rows());
  const int32_t width = vectors.width();
  auto kind = [&](int32_t i) -> int {  // 0 none, 1 in the matrix, 2 of another length
    if (i >= rows || vectors.rowWidth(i) == 0) return 0;
    return VectorMatrixAccess::other(vectors, i) >= 0 ? 2 : 1;
  };
  std::vector<int32_t> special;
  std::vector<uint8_t> inMatrix(rows, 0);
  for (int32_t i = 0; i < n; ++i) {
    const int k = kind(i);
    if (k == 1) inMatrix[i] = 1;
    else special.push_back(i);
  }

  // Pairs inside the matrix: eight rows against whole blocks of 16 at a time.
  constexpr int kTile = 8;
  constexpr int64_t kChunk = 64;  // blocks per kernel call, so the results stay in cache
  if (width > 0 && rows > 0) {
    const int64_t blockCount = (static_cast<int64_t>(rows) + kLanes - 1) / kLanes;
    std::vector<Lane16> blockCopy(static_cast<size_t>(blockCount * width));
    VectorMatrixAccess::blocks(vectors, 0, rows, blockCopy.data());
    const float* blocks = blockCopy.data()->v;
    std::vector<float> q(static_cast<size_t>(kTile) * width);
    std::vector<float> outBuf(static_cast<size_t>(kTile) * kChunk * kLanes);
    float* out[kTile];
    for (int r = 0; r < kTile; ++r) out[r] = outBuf.data() + static_cast<size_t>(r) * kChunk * kLanes;
    for (int32_t i0 = 0; i0 < rows; i0 += kTile) {
      for (int r = 0; r < kTile; ++r) {
        const int32_t i = i0 + r;
        for (int32_t d = 0; d < width; ++d) {
          q[static_cast<size_t>(r) * width + d] =
              i < rows ? blocks[(static_cast<int64_t>(i / kLanes) * width + d) * kLanes + i % kLanes] : 0.0f;
        }
      }
      for (int64_t first = i0 / kLanes; first < blockCount; first += kChunk) {
        const int64_t last = std::min(blockCount, first + kChunk);
        dotBlocks8(blocks, first, last, width, q.data(), out);
        for (int r = 0; r < kTile; ++r) {
          const int32_t i = i0 + r;
          if (i >= rows || !inMatrix[i]) continue;
          const int32_t jFirst = std::max<int64_t>(i + 1, first * kLanes);
          const int32_t jLast = static_cast<int32_t>(std::min<int64_t>(rows, last * kLanes));
          const float* row = out[r];
          const int64_t base = first * kLanes;
          for (int32_t j = jFirst; j < jLast; ++j) {
            const float s = row[j - base];
            if (s >= threshold && inMatrix[j]) offer(i, j, s);
          }
        }
      }
    }
  }

  // Pairs with a row outside the matrix: a similarity of 0 unless both have
  // the same other length. With a positive threshold only those can link.
  for (size_t x = 0; x < special.size(); ++x) {
    const int32_t i = special[x];
    const int ki = kind(i);
    if (threshold > 0) {
      if (ki != 2) continue;
      for (size_t y = x + 1; y < special.size(); ++y) {
        const int32_t j = special[y];
        if (kind(j) == 2 && vectors.rowWidth(j) == vectors.rowWidth(i)) offer(i, j, vectors.dotRows(i, j));
      }
      continue;
    }
    for (int32_t j = 0; j < n; ++j) {
      if (j == i || (kind(j) != 1 && j < i)) continue;  // special pairs once, from the earlier row
      const float s = ki == 2 && kind(j) == 2 && vectors.rowWidth(j) == vectors.rowWidth(i) ? vectors.dotRows(i, j) : 0.0f;
      offer(std::min(i, j), std::max(i, j), s);
    }
  }

  for (int32_t c = 0; c < n; ++c) {
    for (const Neighbour& nb : lists[c].sorted()) {
      if (nb.j > c) edges.push_back({ids[c], ids[nb.j], nb.s, 0});
    }
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  return edges;
}

std::vector<Edge> similarityEdges(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
                                  float threshold, int32_t limit) {
  return similarityEdges(ids, VectorMatrix::fromVectors(vectors), threshold, limit);
}

}  // namespace mnemora
