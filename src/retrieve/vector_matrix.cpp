#include <map>

#include "retrieve/internal.h"

namespace mnemora {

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
  rows_ = static_cast<int32_t>(vectors.size());
  // The width is the most common non-empty length (the first seen wins a
  // tie); in practice every vector comes from one model and has one length.
  std::map<size_t, std::pair<int64_t, int32_t>> seen;  // length -> (count, first row)
  for (int32_t i = 0; i < rows_; ++i) {
    size_t len = vectors[i]->size();
    if (len == 0) continue;
    auto [it, fresh] = seen.try_emplace(len, 0, i);
    ++it->second.first;
  }
  width_ = 0;
  int64_t bestCount = 0;
  int32_t bestFirst = 0;
  for (const auto& [len, cf] : seen) {
    if (cf.first > bestCount || (cf.first == bestCount && cf.second < bestFirst)) {
      width_ = static_cast<int32_t>(len);
      bestCount = cf.first;
      bestFirst = cf.second;
    }
  }

  const int64_t blockCount = (static_cast<int64_t>(rows_) + kLanes - 1) / kLanes;
  blocks_.assign(static_cast<size_t>(blockCount * width_), Lane{});
  rowWidth_.assign(rows_, 0);
  other_.assign(rows_, -1);
  otherVectors_.clear();
  special_.clear();
  for (int32_t i = 0; i < rows_; ++i) {
    const std::vector<float>& v = *vectors[i];
    rowWidth_[i] = static_cast<int32_t>(v.size());
    if (v.empty()) {
      special_.push_back(i);
      continue;
    }
    if (static_cast<int32_t>(v.size()) != width_) {
      special_.push_back(i);
      other_[i] = static_cast<int32_t>(otherVectors_.size());
      otherVectors_.push_back(v);
      continue;
    }
    Lane* blk = blocks_.data() + static_cast<size_t>(i / kLanes) * width_;
    for (int32_t d = 0; d < width_; ++d) blk[d].v[i % kLanes] = v[d];
  }
}

int32_t VectorMatrix::rowWidth(int32_t i) const { return rowWidth_[i]; }

std::vector<float> VectorMatrix::row(int32_t i) const {
  if (other_[i] >= 0) return otherVectors_[other_[i]];
  if (rowWidth_[i] == 0) return {};
  std::vector<float> v(width_);
  const Lane* blk = blocks_.data() + static_cast<size_t>(i / kLanes) * width_;
  for (int32_t d = 0; d < width_; ++d) v[d] = blk[d].v[i % kLanes];
  return v;
}

void VectorMatrix::dotAll(std::span<const float> query, float* out) const {
  if (rows_ == 0) return;
  const bool matrixMatches = !query.empty() && static_cast<int32_t>(query.size()) == width_;
  if (matrixMatches) {
    const int64_t blockCount = (static_cast<int64_t>(rows_) + kLanes - 1) / kLanes;
    const int64_t fullBlocks = rows_ / kLanes;
    dotBlocks(blocks_.data()->v, 0, fullBlocks, width_, query.data(), out);
    if (fullBlocks < blockCount) {
      float tail[kLanes];
      dotBlocks(blocks_.data()->v, fullBlocks, blockCount, width_, query.data(), tail);
      for (int32_t i = static_cast<int32_t>(fullBlocks * kLanes); i < rows_; ++i) out[i] = tail[i % kLanes];
    }
  }
  for (int32_t i : special_) {
    if (other_[i] >= 0) {
      const std::vector<float>& v = otherVectors_[other_[i]];
      out[i] = v.size() == query.size() ? plainDot(query.data(), v.data(), v.size()) : 0.0f;
    } else {
      out[i] = 0.0f;
    }
  }
  if (!matrixMatches) {
    for (int32_t i = 0; i < rows_; ++i) {
      if (other_[i] < 0) out[i] = 0.0f;
    }
  }
}

float VectorMatrix::dot(std::span<const float> query, int32_t i) const {
  if (i < 0 || i >= rows_ || query.empty() || static_cast<int32_t>(query.size()) != rowWidth_[i]) return 0.0f;
  if (other_[i] >= 0) return plainDot(query.data(), otherVectors_[other_[i]].data(), query.size());
  std::vector<float> v = row(i);
  return plainDot(query.data(), v.data(), v.size());
}

float VectorMatrix::dotRows(int32_t i, int32_t j) const {
  if (i < 0 || i >= rows_ || j < 0 || j >= rows_) return 0.0f;
  std::vector<float> a = row(i), b = row(j);
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return plainDot(a.data(), b.data(), a.size());
}

}  // namespace mnemora
