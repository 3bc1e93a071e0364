// Dot-product kernels. Results must equal a plain float loop bit for bit, so
// no multiply may be fused with its add: contraction is switched off for the
// functions below, and vectorisation runs across rows (one lane per row),
// never across the dimensions of one row.
#include <cstring>

#include "retrieve/internal.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace mnemora {

float plainDot(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {

constexpr int kLanes = VectorMatrix::kLanes;

// V is a vector of W floats; one block of 16 lanes is P = 16 / W vectors.
template <typename V>
[[gnu::always_inline]] inline void blocksKernel(const float* blocks, int64_t first, int64_t last, int32_t width,
                                                const float* q, float* out) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  for (int64_t b = first; b < last; ++b) {
    const float* blk = blocks + b * width * kLanes;
    V acc[P] = {};
    for (int32_t d = 0; d < width; ++d) {
      V qd;
      for (int w = 0; w < W; ++w) qd[w] = q[d];
      const float* lane = blk + d * kLanes;
      for (int p = 0; p < P; ++p) {
        V x;
        std::memcpy(&x, lane + p * W, sizeof(V));
        acc[p] += qd * x;
      }
    }
    std::memcpy(out + (b - first) * kLanes, acc, sizeof acc);
  }
}

template <typename V>
[[gnu::always_inline]] inline void blocks4Kernel(const float* blocks, int64_t first, int64_t last, int32_t width,
                                                 const float* q, float* const* out) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W, R = 4;
  for (int64_t b = first; b < last; ++b) {
    const float* blk = blocks + b * width * kLanes;
    V acc[R][P] = {};
    for (int32_t d = 0; d < width; ++d) {
      const float* lane = blk + d * kLanes;
      V x[P];
      for (int p = 0; p < P; ++p) std::memcpy(&x[p], lane + p * W, sizeof(V));
      for (int r = 0; r < R; ++r) {
        V qd;
        for (int w = 0; w < W; ++w) qd[w] = q[r * width + d];
        for (int p = 0; p < P; ++p) acc[r][p] += qd * x[p];
      }
    }
    for (int r = 0; r < R; ++r) std::memcpy(out[r] + (b - first) * kLanes, acc[r], sizeof acc[r]);
  }
}

typedef float V4 __attribute__((vector_size(16)));

using BlocksFn = void (*)(const float*, int64_t, int64_t, int32_t, const float*, float*);
using Blocks4Fn = void (*)(const float*, int64_t, int64_t, int32_t, const float*, float* const*);

void blocksBase(const float* bl, int64_t f, int64_t l, int32_t w, const float* q, float* out) {
  blocksKernel<V4>(bl, f, l, w, q, out);
}
void blocks4Base(const float* bl, int64_t f, int64_t l, int32_t w, const float* q, float* const* out) {
  blocks4Kernel<V4>(bl, f, l, w, q, out);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MNEMORA_WIDE_KERNELS 1
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

__attribute__((target("avx2"))) void blocksAvx2(const float* bl, int64_t f, int64_t l, int32_t w, const float* q,
                                                float* out) {
  blocksKernel<V8>(bl, f, l, w, q, out);
}
__attribute__((target("avx2"))) void blocks4Avx2(const float* bl, int64_t f, int64_t l, int32_t w, const float* q,
                                                 float* const* out) {
  blocks4Kernel<V8>(bl, f, l, w, q, out);
}
__attribute__((target("avx512f"))) void blocksAvx512(const float* bl, int64_t f, int64_t l, int32_t w,
                                                     const float* q, float* out) {
  blocksKernel<V16>(bl, f, l, w, q, out);
}
__attribute__((target("avx512f"))) void blocks4Avx512(const float* bl, int64_t f, int64_t l, int32_t w,
                                                      const float* q, float* const* out) {
  blocks4Kernel<V16>(bl, f, l, w, q, out);
}
#endif

struct Kernels {
  BlocksFn blocks = blocksBase;
  Blocks4Fn blocks4 = blocks4Base;
  Kernels() {
#ifdef MNEMORA_WIDE_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      blocks = blocksAvx512;
      blocks4 = blocks4Avx512;
    } else if (__builtin_cpu_supports("avx2")) {
      blocks = blocksAvx2;
      blocks4 = blocks4Avx2;
    }
#endif
  }
};

const Kernels& kernels() {
  static const Kernels k;
  return k;
}

}  // namespace

void dotBlocks(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* out) {
  if (first < last) kernels().blocks(blocks, first, last, width, q, out);
}

void dotBlocks4(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* const* out) {
  if (first < last) kernels().blocks4(blocks, first, last, width, q, out);
}

}  // namespace mnemora
