#include <cmath>
#include <cstring>
#include <algorithm>

#include "retrieve/internal.h"

namespace mnemora {

uint16_t toHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u, absx = x & 0x7FFFFFFFu;
  if (absx >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0u));
  if (absx >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7C00u);  // 65536 and above: infinity
  if (absx < 0x38800000u) {
    // Below 2^-14: a multiple of 2^-24. Scaling by 2^24 is exact and rint
    // rounds to nearest even; 1024 becomes the smallest normal, as it should.
    const float scaled = std::fabs(f) * 0x1p24f;
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::rint(scaled)));
  }
  const uint32_t exponent = (absx >> 23) - 127 + 15, mantissa = absx & 0x7FFFFFu;
  uint32_t h = (exponent << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // a carry moves into the exponent, up to infinity
  return static_cast<uint16_t>(sign | h);
}

float fromHalf(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16, exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0) {
    const float v = static_cast<float>(mantissa) * 0x1p-24f;
    std::memcpy(&bits, &v, 4);
    bits |= sign;
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

VectorMatrix VectorMatrix::fromEntries(const std::vector<IndexEntry>& rows) {
  std::vector<const std::vector<float>*> v;
  v.reserve(rows.size());
  for (const IndexEntry& e : rows) v.push_back(&e.vector);
  VectorMatrix m;
  m.build(v);
  return m;
}

VectorMatrix VectorMatrix::fromVectors(const std::vector<std::vector<float>>& vectors) {
  std::vector<const std::vector<float>*> v;
  v.reserve(vectors.size());
  for (const std::vector<float>& x : vectors) v.push_back(&x);
  VectorMatrix m;
  m.build(v);
  return m;
}

void VectorMatrix::build(const std::vector<const std::vector<float>*>& vectors) {
  beginRows(static_cast<int32_t>(vectors.size()));
  for (const std::vector<float>* v : vectors) appendRow(*v);
  endRows();
}

void VectorMatrix::beginRows(int32_t expectedRows) { beginRowsOfWidth(expectedRows, 0); }

void VectorMatrix::beginRowsOfWidth(int32_t expectedRows, int32_t width) {
  rows_ = 0;
  width_ = width;
  // Fresh storage: a matrix filled again does not keep its old capacity.
  std::vector<Lane16>().swap(blocks_);
  std::vector<uint16_t>().swap(half_);
  std::vector<int32_t>().swap(rowWidth_);
  std::vector<int32_t>().swap(other_);
  std::vector<std::vector<float>>().swap(otherVectors_);
  special_.clear();
  lengthsSeen_.clear();
  const size_t expected = static_cast<size_t>(std::max(expectedRows, 0));
  rowWidth_.reserve(expected);
  other_.reserve(expected);
  if (width_ > 0) reserveCells(expected);
}

void VectorMatrix::reserveCells(size_t rows) {
  // Room to grow as well: rows added later (a service's writes) must not
  // move the whole matrix. Untouched capacity costs address space only.
  rows += rows / 4 + 4 * kLanes;
  blocks_.reserve((rows + kLanes - 1) / kLanes * static_cast<size_t>(width_));
  half_.reserve(rows * static_cast<size_t>(width_));
  adviseLargePages(blocks_.data(), blocks_.capacity() * sizeof(Lane16));
  adviseLargePages(half_.data(), half_.capacity() * sizeof(uint16_t));
}

void VectorMatrix::appendRow(const std::vector<float>& v) {
  const int32_t i = rows_++;
  const size_t len = v.size();
  if (len > 0) {
    auto seen = std::find_if(lengthsSeen_.begin(), lengthsSeen_.end(),
                             [len](const LengthSeen& s) { return s.length == len; });
    if (seen == lengthsSeen_.end()) {
      lengthsSeen_.push_back({len, 1, i});
    } else {
      ++seen->count;
    }
    if (width_ == 0) {
      // The first vector sets the width; the rows before it are empty and
      // get their (zero) storage now.
      width_ = static_cast<int32_t>(len);
      reserveCells(std::max(rowWidth_.capacity(), static_cast<size_t>(rows_)));
      blocks_.assign(static_cast<size_t>((i + kLanes - 1) / kLanes) * len, Lane16{});
      half_.assign(static_cast<size_t>(i) * len, 0);
    }
  }
  if (width_ > 0 && i % kLanes == 0) blocks_.resize(blocks_.size() + static_cast<size_t>(width_), Lane16{});
  const size_t at = half_.size();
  half_.resize(at + static_cast<size_t>(width_), 0);
  rowWidth_.push_back(static_cast<int32_t>(len));
  other_.push_back(-1);
  if (len == 0) {
    special_.push_back(i);
    return;
  }
  if (static_cast<int32_t>(len) != width_) {
    special_.push_back(i);
    other_.back() = static_cast<int32_t>(otherVectors_.size());
    otherVectors_.push_back(v);
    return;
  }
  Lane16* blk = &blocks_[static_cast<size_t>(i / kLanes) * width_];
  const int lane = i % kLanes;
  for (int32_t d = 0; d < width_; ++d) blk[d].v[lane] = v[d];
  if (!halfRow(v.data(), width_, &half_[at])) {
    // Beyond half range (or not a number): no bound from the copy, so the
    // row is always compared exactly; its copy stays zero.
    std::memset(&half_[at], 0, sizeof(uint16_t) * width_);
    special_.push_back(i);
  }
}

void VectorMatrix::endRows() {
  // The width is the most common non-empty length (the first seen wins a
  // tie); in practice every vector comes from one model and has one length,
  // the first row's, and nothing is left to do.
  int32_t width = 0;
  int64_t bestCount = 0;
  int32_t bestFirst = 0;
  for (const LengthSeen& s : lengthsSeen_) {
    if (s.count > bestCount || (s.count == bestCount && s.first < bestFirst)) {
      width = static_cast<int32_t>(s.length);
      bestCount = s.count;
      bestFirst = s.first;
    }
  }
  std::vector<LengthSeen>().swap(lengthsSeen_);
  if (width == width_) return;
  std::vector<std::vector<float>> all;
  all.reserve(static_cast<size_t>(rows_));
  for (int32_t i = 0; i < rows_; ++i) all.push_back(row(i));
  beginRowsOfWidth(static_cast<int32_t>(all.size()), width);
  for (const std::vector<float>& v : all) appendRow(v);
  std::vector<LengthSeen>().swap(lengthsSeen_);
}

bool VectorMatrix::plainRow(const std::vector<float>& v) const {
  if (!special_.empty() || width_ == 0 || static_cast<int32_t>(v.size()) != width_) return false;
  for (float x : v) {
    if ((toHalf(x) & 0x7C00u) == 0x7C00u) return false;
  }
  return true;
}

void VectorMatrix::rebuildWith(int32_t at, const std::vector<float>* inserted) {
  // The changed list in full; the width or the rows kept aside may change.
  std::vector<std::vector<float>> all;
  all.reserve(static_cast<size_t>(rows_) + 1);
  for (int32_t i = 0; i < rows_; ++i) {
    if (i == at && inserted) all.push_back(*inserted);
    if (i != at || inserted) all.push_back(row(i));
  }
  if (inserted && at == rows_) all.push_back(*inserted);
  std::vector<const std::vector<float>*> v;
  v.reserve(all.size());
  for (const std::vector<float>& x : all) v.push_back(&x);
  build(v);
}

void VectorMatrix::insertRow(int32_t at, const std::vector<float>& v) {
  if (!plainRow(v)) {
    rebuildWith(at, &v);
    return;
  }
  // Every row from `at` on moves up one lane, the last lane of a block into
  // the first of the next.
  if (rows_ % kLanes == 0) blocks_.resize(blocks_.size() + static_cast<size_t>(width_), Lane16{});
  for (int32_t i = rows_; i > at; --i) {
    if (i % kLanes != 0) {
      // Lanes (i0, i] of one block move together.
      const int32_t i0 = std::max(at, i - i % kLanes);
      Lane16* blk = &blocks_[static_cast<size_t>(i / kLanes) * width_];
      const int lane = i % kLanes, count = i - i0;
      for (int32_t d = 0; d < width_; ++d) std::memmove(&blk[d].v[lane - count + 1], &blk[d].v[lane - count], sizeof(float) * count);
      i = i0 + 1;
    } else {
      for (int32_t d = 0; d < width_; ++d) cell(i, d) = cell(i - 1, d);
    }
  }
  for (int32_t d = 0; d < width_; ++d) cell(at, d) = v[d];
  rowWidth_.insert(rowWidth_.begin() + at, width_);
  other_.insert(other_.begin() + at, -1);
  std::vector<uint16_t> h(width_);
  for (int32_t d = 0; d < width_; ++d) h[d] = toHalf(v[d]);
  half_.insert(half_.begin() + static_cast<size_t>(at) * width_, h.begin(), h.end());
  ++rows_;
}

void VectorMatrix::eraseRow(int32_t at) {
  if (!special_.empty() || rows_ == 1) {
    rebuildWith(at, nullptr);
    return;
  }
  // Every row after `at` moves down one lane, the first lane of a block into
  // the last of the previous.
  for (int32_t i = at; i + 1 < rows_;) {
    const int32_t blockEnd = std::min(rows_ - 1, (i / kLanes + 1) * kLanes - 1);
    if (i < blockEnd) {
      // Lanes (i, blockEnd] of one block move down together.
      Lane16* blk = &blocks_[static_cast<size_t>(i / kLanes) * width_];
      const int lane = i % kLanes, count = blockEnd - i;
      for (int32_t d = 0; d < width_; ++d) std::memmove(&blk[d].v[lane], &blk[d].v[lane + 1], sizeof(float) * count);
      i = blockEnd;
    } else {
      for (int32_t d = 0; d < width_; ++d) cell(i, d) = cell(i + 1, d);
      ++i;
    }
  }
  --rows_;
  for (int32_t d = 0; d < width_; ++d) cell(rows_, d) = 0.0f;
  if (rows_ % kLanes == 0) blocks_.resize(blocks_.size() - static_cast<size_t>(width_));
  rowWidth_.erase(rowWidth_.begin() + at);
  other_.erase(other_.begin() + at);
  half_.erase(half_.begin() + static_cast<size_t>(at) * width_, half_.begin() + static_cast<size_t>(at + 1) * width_);
}

std::vector<float> VectorMatrix::row(int32_t i) const {
  if (i < 0 || i >= rows_) return {};
  if (other_[i] >= 0) return otherVectors_[other_[i]];
  if (rowWidth_[i] == 0) return {};
  std::vector<float> r(width_);
  for (int32_t d = 0; d < width_; ++d) r[d] = cell(i, d);
  return r;
}

void VectorMatrixAccess::blocks(const VectorMatrix& m, int32_t first, int32_t last, Lane16* out) {
  const int32_t width = m.width_;
  const int64_t blockCount = (static_cast<int64_t>(last - first) + kLanes - 1) / kLanes;
  std::memset(static_cast<void*>(out), 0, sizeof(Lane16) * static_cast<size_t>(blockCount * width));
  for (int32_t i = first; i < last; ++i) {
    if (!m.inMatrix(i)) continue;
    Lane16* blk = out + static_cast<int64_t>((i - first) / kLanes) * width;
    const int lane = (i - first) % kLanes;
    for (int32_t d = 0; d < width; ++d) blk[d].v[lane] = m.cell(i, d);
  }
}

void VectorMatrix::dotRows(std::span<const float> query, std::span<const int32_t> rows, float* out) const {
  // A matrix row goes through the exact block kernel with the other rows of
  // its block: the block is as many cache lines as the row alone (its values
  // are interleaved with theirs), and a block shared by several listed rows
  // is computed once.
  std::vector<std::pair<int64_t, size_t>> inBlocks;  // (block, position in rows)
  for (size_t k = 0; k < rows.size(); ++k) {
    const int32_t i = rows[k];
    if (i < 0 || i >= rows_ || query.empty() || static_cast<int32_t>(query.size()) != rowWidth_[i]) {
      out[k] = 0.0f;
    } else if (other_[i] >= 0) {
      out[k] = plainDot(query.data(), otherVectors_[other_[i]].data(), query.size());
    } else {
      inBlocks.emplace_back(i / kLanes, k);
    }
  }
  std::sort(inBlocks.begin(), inBlocks.end());
  float dots[kLanes];
  int64_t current = -1;
  for (const auto& [block, k] : inBlocks) {
    if (block != current) {
      dotBlocks(blocks_.data()->v, block, block + 1, width_, query.data(), dots);
      current = block;
    }
    out[k] = dots[rows[k] % kLanes];
  }
}

void VectorMatrix::dotAll(std::span<const float> query, float* out) const {
  if (query.empty() || static_cast<int32_t>(query.size()) != width_) {
    for (int32_t i = 0; i < rows_; ++i) out[i] = dot(query, i);
    return;
  }
  // Whole blocks straight into out (both cores for large matrices: each
  // block's products are its own); the last, partial one through a buffer.
  const int64_t whole = rows_ / kLanes;
  if (rows_ >= kParallelRows && hardwareThreads() > 1) {
    const int64_t split = whole / 2;
    runParts(2, [&](int part) {
      part == 0 ? dotBlocks(blocks_.data()->v, 0, split, width_, query.data(), out)
                : dotBlocks(blocks_.data()->v, split, whole, width_, query.data(), out + split * kLanes);
    });
  } else {
    dotBlocks(blocks_.data()->v, 0, whole, width_, query.data(), out);
  }
  if (rows_ % kLanes != 0) {
    float dots[kLanes];
    dotBlocks(blocks_.data()->v, whole, whole + 1, width_, query.data(), dots);
    std::memcpy(out + whole * kLanes, dots, sizeof(float) * static_cast<size_t>(rows_ % kLanes));
  }
  // Rows outside the matrix came out as 0 from their zero lanes.
  for (int32_t i : special_) {
    if (!inMatrix(i)) out[i] = dot(query, i);
  }
}

float VectorMatrix::dot(std::span<const float> query, int32_t i) const {
  if (i < 0 || i >= rows_ || query.empty() || static_cast<int32_t>(query.size()) != rowWidth_[i]) return 0.0f;
  if (other_[i] >= 0) return plainDot(query.data(), otherVectors_[other_[i]].data(), query.size());
  const std::vector<float> r = row(i);
  return plainDot(query.data(), r.data(), query.size());
}

float VectorMatrix::dotRows(int32_t i, int32_t j) const {
  if (i < 0 || i >= rows_ || j < 0 || j >= rows_) return 0.0f;
  const std::vector<float> a = row(i), b = row(j);
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return plainDot(a.data(), b.data(), a.size());
}

}  // namespace mnemora
