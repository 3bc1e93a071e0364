// Helpers shared by the retrieval sources; not part of the module's interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "retrieve/retrieve.h"

namespace mnemora {

// The ranking order used everywhere: higher score first, then the lower
// index. NaN scores go last so the order stays strict and weak.
inline bool ranksBefore(double sa, int32_t ia, double sb, int32_t ib) {
  if (sa > sb) return true;
  if (sa < sb) return false;
  const bool na = std::isnan(sa), nb = std::isnan(sb);
  if (na != nb) return nb;
  return ia < ib;
}

// Dot product summed in 32-bit floats in index order.
float plainDot(const float* a, const float* b, size_t n);

// Block kernels over VectorMatrix storage (16 rows per block, dimension-major
// inside a block). Every lane sums its own row in dimension order, so results
// equal plainDot bit for bit.
// out[16 * (b - first) + lane] = dot(q, row 16 * b + lane), b in [first, last)
void dotBlocks(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* out);
// Four queries at once: out[r][16 * (b - first) + lane]; q holds 4 rows of
// width floats one after another, out 4 arrays of 16 * (last - first).
void dotBlocks4(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* const* out);

struct VectorMatrixAccess {
  static const float* blocks(const VectorMatrix& m) { return m.blocks_.empty() ? nullptr : m.blocks_.data()->v; }
  static int32_t other(const VectorMatrix& m, int32_t i) { return m.other_[i]; }
  static const std::vector<float>& otherVector(const VectorMatrix& m, int32_t k) { return m.otherVectors_[k]; }
};

}  // namespace mnemora
