#include <cmath>
#include <cstring>
#include <algorithm>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

uint32_t bitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Whether every value's high half is finite (see highHalfFinite).
bool finiteHighs(const std::vector<float>& v) {
  uint32_t bad = 0;
  for (float x : v) bad |= !highHalfFinite(bitsOf(x));
  return bad == 0;
}

// A float at or above x (infinite past 2^100).
float roundedUp(double x) {
  if (!(x <= 0x1p100)) return HUGE_VALF;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, HUGE_VALF);
  return f;
}

// The relative error of a double sum of n squares and its root, widened:
// (n + 2) 2^-53 stays below 2^-30 for the widths allowed.
constexpr double kNormMargin = 1 + 0x1p-30;
constexpr int32_t kMaxBoundWidth = 1 << 20;
constexpr double kMaxNorm = 0x1p60;

}  // namespace

CoarseDotBound coarseDotBound(const float* query, int32_t width) {
  CoarseDotBound b;
  if (width <= 0 || width > kMaxBoundWidth) return b;
  double sum = 0;
  for (int32_t d = 0; d < width; ++d) sum += static_cast<double>(query[d]) * query[d];  // exact squares
  const double norm = std::sqrt(sum) * kNormMargin;
  b.norm = norm <= kMaxNorm ? norm : HUGE_VAL;  // also for NaN
  b.fixed = (width + 2) * 0x1p-148;
  return b;
}

float coarseRowError(const float* v, int32_t width) {
  if (width <= 0 || width > kMaxBoundWidth) return HUGE_VALF;
  // Squares of floats and of their differences with the high halves (at
  // most 24 and 16 significant bits) are exact in doubles.
  double off = 0, whole = 0, halves = 0;
  for (int32_t d = 0; d < width; ++d) {
    const float h = highHalfValue(v[d]);
    const double x = v[d], e = x - h;
    off += e * e;
    whole += x * x;
    halves += static_cast<double>(h) * h;
  }
  const double vn = std::sqrt(whole), hn = std::sqrt(halves);
  if (!(vn <= kMaxNorm && hn <= kMaxNorm)) return HUGE_VALF;
  const double u = 0x1p-24, g = (width + 1) * u / (1 - (width + 1) * u);
  return roundedUp((std::sqrt(off) + g * (vn + hn)) * kNormMargin);
}

float VectorMatrix::cell(int32_t i, int32_t d) const {
  const size_t at = cellAt(i, d);
  const int lane = i % kLanes;
  const uint32_t bits = joinHalves(high_[at].v[lane], low_[at].v[lane]);
  float x;
  std::memcpy(&x, &bits, 4);
  return x;
}

void VectorMatrix::setCell(int32_t i, int32_t d, float x) {
  const size_t at = cellAt(i, d);
  const int lane = i % kLanes;
  const uint32_t bits = bitsOf(x);
  high_[at].v[lane] = highHalf(bits);
  low_[at].v[lane] = lowHalf(bits);
}

void VectorMatrix::moveCell(int32_t to, int32_t from, int32_t d) {
  const size_t a = cellAt(to, d), b = cellAt(from, d);
  high_[a].v[to % kLanes] = high_[b].v[from % kLanes];
  low_[a].v[to % kLanes] = low_[b].v[from % kLanes];
}

void VectorMatrix::shiftLanes(int32_t block, int lane, int count, int shift) {
  Word16* hb = &high_[static_cast<size_t>(block) * width_];
  Word16* lb = &low_[static_cast<size_t>(block) * width_];
  for (int32_t d = 0; d < width_; ++d) {
    std::memmove(&hb[d].v[lane + shift], &hb[d].v[lane], sizeof(uint16_t) * count);
    std::memmove(&lb[d].v[lane + shift], &lb[d].v[lane], sizeof(uint16_t) * count);
  }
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
  std::vector<Word16>().swap(high_);
  std::vector<Word16>().swap(low_);
  std::vector<int32_t>().swap(rowWidth_);
  std::vector<int32_t>().swap(other_);
  std::vector<float>().swap(coarseError_);
  std::vector<std::vector<float>>().swap(otherVectors_);
  special_.clear();
  lengthsSeen_.clear();
  const size_t expected = static_cast<size_t>(std::max(expectedRows, 0));
  rowWidth_.reserve(expected);
  other_.reserve(expected);
  coarseError_.reserve(expected);
  if (width_ > 0) reserveCells(expected);
}

void VectorMatrix::reserveCells(size_t rows) {
  // Room to grow as well: rows added later (a service's writes) must not
  // move the whole matrix. Untouched capacity costs address space only.
  rows += rows / 4 + 4 * kLanes;
  const size_t cells = (rows + kLanes - 1) / kLanes * static_cast<size_t>(width_);
  high_.reserve(cells);
  low_.reserve(cells);
  adviseLargePages(high_.data(), high_.capacity() * sizeof(Word16));
  adviseLargePages(low_.data(), low_.capacity() * sizeof(Word16));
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
      const size_t cells = static_cast<size_t>((i + kLanes - 1) / kLanes) * len;
      high_.assign(cells, Word16{});
      low_.assign(cells, Word16{});
    }
  }
  if (width_ > 0 && i % kLanes == 0) {
    high_.resize(high_.size() + static_cast<size_t>(width_), Word16{});
    low_.resize(low_.size() + static_cast<size_t>(width_), Word16{});
  }
  rowWidth_.push_back(static_cast<int32_t>(len));
  other_.push_back(-1);
  coarseError_.push_back(HUGE_VALF);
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
  const size_t base = static_cast<size_t>(i / kLanes) * width_;
  const int lane = i % kLanes;
  uint32_t bad = 0;
  for (int32_t d = 0; d < width_; ++d) {
    const uint32_t bits = bitsOf(v[d]);
    high_[base + d].v[lane] = highHalf(bits);
    low_[base + d].v[lane] = lowHalf(bits);
    bad |= !highHalfFinite(bits);
  }
  // High halves that bound nothing (an infinity, a NaN, a float near the
  // largest): the row is always compared exactly.
  if (bad) special_.push_back(i);
  else coarseError_.back() = coarseRowError(v.data(), width_);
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
  return special_.empty() && width_ > 0 && static_cast<int32_t>(v.size()) == width_ && finiteHighs(v);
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
  if (rows_ % kLanes == 0) {
    high_.resize(high_.size() + static_cast<size_t>(width_), Word16{});
    low_.resize(low_.size() + static_cast<size_t>(width_), Word16{});
  }
  for (int32_t i = rows_; i > at; --i) {
    if (i % kLanes != 0) {
      // Lanes (i0, i] of one block move together.
      const int32_t i0 = std::max(at, i - i % kLanes);
      const int count = i - i0;
      shiftLanes(i / kLanes, i % kLanes - count, count, 1);
      i = i0 + 1;
    } else {
      for (int32_t d = 0; d < width_; ++d) moveCell(i, i - 1, d);
    }
  }
  for (int32_t d = 0; d < width_; ++d) setCell(at, d, v[d]);
  rowWidth_.insert(rowWidth_.begin() + at, width_);
  other_.insert(other_.begin() + at, -1);
  coarseError_.insert(coarseError_.begin() + at, coarseRowError(v.data(), width_));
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
      shiftLanes(i / kLanes, i % kLanes + 1, blockEnd - i, -1);
      i = blockEnd;
    } else {
      for (int32_t d = 0; d < width_; ++d) moveCell(i, i + 1, d);
      ++i;
    }
  }
  --rows_;
  for (int32_t d = 0; d < width_; ++d) setCell(rows_, d, 0.0f);
  if (rows_ % kLanes == 0) {
    high_.resize(high_.size() - static_cast<size_t>(width_));
    low_.resize(low_.size() - static_cast<size_t>(width_));
  }
  rowWidth_.erase(rowWidth_.begin() + at);
  other_.erase(other_.begin() + at);
  coarseError_.erase(coarseError_.begin() + at);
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
  std::vector<int64_t> blocks;
  for (const auto& [block, k] : inBlocks) {
    if (blocks.empty() || blocks.back() != block) blocks.push_back(block);
  }
  std::vector<float> dots(blocks.size() * kLanes);
  dotSplitListed(high_.data(), low_.data(), blocks.data(), static_cast<int64_t>(blocks.size()), width_, query.data(),
                 dots.data());
  size_t at = 0;
  for (const auto& [block, k] : inBlocks) {
    while (blocks[at] != block) ++at;
    out[k] = dots[at * kLanes + rows[k] % kLanes];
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
      part == 0 ? dotSplitBlocks(high_.data(), low_.data(), 0, split, width_, query.data(), out)
                : dotSplitBlocks(high_.data(), low_.data(), split, whole, width_, query.data(), out + split * kLanes);
    });
  } else {
    dotSplitBlocks(high_.data(), low_.data(), 0, whole, width_, query.data(), out);
  }
  if (rows_ % kLanes != 0) {
    float dots[kLanes];
    dotSplitBlocks(high_.data(), low_.data(), whole, whole + 1, width_, query.data(), dots);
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
