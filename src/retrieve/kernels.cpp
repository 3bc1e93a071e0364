// Dot-product kernels. Exact results must equal a plain float loop bit for
// bit, so no multiply may be fused with its add: contraction is switched off
// for the functions below, and exact kernels vectorise across rows (one lane
// per row), never across the dimensions of one row. The approximate kernels
// (high halves of the rows, recency) may sum in any order: their callers
// bound the error. Each set is built for AVX-512, AVX2 and the portable baseline;
// the widest the processor runs is chosen once.
#include <algorithm>
#include <cmath>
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

#define UNROLL _Pragma("GCC unroll 16")

// V is a vector of W floats; one block of 16 lanes is P = 16 / W vectors;
// R queries at once.
template <typename V, int R>
[[gnu::always_inline]] inline void tileKernel(const float* blocks, int64_t first, int64_t last, int32_t width,
                                              const float* q, float* const* out) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  for (int64_t b = first; b < last; ++b) {
    const float* blk = blocks + b * width * kLanes;
    V acc[R][P] = {};
    for (int32_t d = 0; d < width; ++d) {
      const float* lane = blk + d * kLanes;
      V x[P];
      UNROLL for (int p = 0; p < P; ++p) std::memcpy(&x[p], lane + p * W, sizeof(V));
      UNROLL for (int r = 0; r < R; ++r) {
        const V qd = V{} + q[r * width + d];
        UNROLL for (int p = 0; p < P; ++p) acc[r][p] += qd * x[p];
      }
    }
    UNROLL for (int r = 0; r < R; ++r) std::memcpy(out[r] + (b - first) * kLanes, acc[r], sizeof acc[r]);
  }
}

// W lanes of split floats joined: (high << 16) + the low half sign-extended,
// the exact float (see joinHalves). H holds W uint16, S W int16, U W uint32.
template <typename V, typename H, typename S, typename U>
[[gnu::always_inline]] inline void joinLanes(const uint16_t* high, const uint16_t* low, V& x) {
  H h;
  S l;
  std::memcpy(&h, high, sizeof(H));
  std::memcpy(&l, low, sizeof(S));
  typedef int32_t I __attribute__((vector_size(sizeof(U))));
  const U bits = (__builtin_convertvector(h, U) << 16) + reinterpret_cast<U>(__builtin_convertvector(l, I));
  std::memcpy(&x, &bits, sizeof(V));
}

template <typename V, typename H, typename S, typename U>
[[gnu::always_inline]] inline void splitKernel(const Word16* high, const Word16* low, int64_t first, int64_t last,
                                               int32_t width, const float* q, float* out) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  for (int64_t b = first; b < last; ++b) {
    const Word16* hb = high + b * width;
    const Word16* lb = low + b * width;
    V acc[P] = {};
    for (int32_t d = 0; d < width; ++d) {
      const V qd = V{} + q[d];
      UNROLL for (int p = 0; p < P; ++p) {
        V x;
        joinLanes<V, H, S, U>(hb[d].v + p * W, lb[d].v + p * W, x);
        acc[p] += qd * x;
      }
    }
    std::memcpy(out + (b - first) * kLanes, acc, sizeof acc);
  }
}

// One dimension of a block's high halves as floats into the sums a (q[d] h).
template <typename V, typename H, typename U>
[[gnu::always_inline]] inline void coarseStep(const uint16_t* lanes, float qd, V* a) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  const V qv = V{} + qd;
  UNROLL for (int p = 0; p < P; ++p) {
    H h;
    std::memcpy(&h, lanes + p * W, sizeof(H));
    const U bits = __builtin_convertvector(h, U) << 16;
    V x;
    std::memcpy(&x, &bits, sizeof(V));
    a[p] += qv * x;
  }
}

// Sums over the high halves as floats, two dimensions at a time into
// separate sums (the order is free), so the additions do not wait on each
// other.
template <typename V, typename H, typename U>
[[gnu::always_inline]] inline void coarseKernel(const Word16* high, int64_t first, int64_t last, int32_t width,
                                                const float* q, float* approx) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  for (int64_t r0 = first; r0 < last; r0 += kLanes) {
    const Word16* hb = high + r0 / kLanes * width;
    V a0[P] = {}, a1[P] = {};
    int32_t d = 0;
    for (; d + 2 <= width; d += 2) {
      coarseStep<V, H, U>(hb[d].v, q[d], a0);
      coarseStep<V, H, U>(hb[d + 1].v, q[d + 1], a1);
    }
    if (d < width) coarseStep<V, H, U>(hb[d].v, q[d], a0);
    float sums[kLanes];
    UNROLL for (int p = 0; p < P; ++p) {
      const V a = a0[p] + a1[p];
      std::memcpy(sums + p * W, &a, sizeof(V));
    }
    std::memcpy(approx + (r0 - first), sums, sizeof(float) * std::min<int64_t>(kLanes, last - r0));
  }
}

// exp(x) for x in [-700, 0]: x = n ln2 + r with |r| <= ln2 / 2, a Taylor
// polynomial of degree 13 for exp(r) (truncation below 1e-17), scaled by
// 2^n through the exponent bits. Rounding keeps the result within a
// relative 1e-14 of exp(x), far inside kRecencyError.
template <typename D, typename Q>
[[gnu::always_inline]] inline void expNonPositive(const D& x, D& out) {
  const D shifter = D{} + 0x1.8p52;
  const D kd = x * 1.4426950408889634 + shifter;
  const D n = kd - shifter;
  const D r = (x - n * 0x1.62e42fee00000p-1) - n * 0x1.a39ef35793c76p-33;
  D p = D{} + 1.0 / 6227020800.0;
  const double coeff[] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                          1.0 / 5040.0,      1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,
                          0.5,               1.0,              1.0};
  UNROLL for (double c : coeff) p = p * r + c;
  Q kbits, pbits;
  std::memcpy(&kbits, &kd, sizeof(D));
  std::memcpy(&pbits, &p, sizeof(D));
  Q sbits;
  std::memcpy(&sbits, &shifter, sizeof(D));
  pbits += (kbits - sbits) << 52;  // p * 2^n, p in [0.7, 1.42] and n >= -1010: stays normal
  std::memcpy(&out, &pbits, sizeof(D));
}

template <typename D, typename Q>
[[gnu::always_inline]] inline float scoresKernel(const float* cos, const float* importance, const double* ageHours,
                                                 int64_t n, const ScoreWeights& w, double* out) {
  constexpr int L = sizeof(D) / sizeof(double);
  const double nan = __builtin_nan("");
  float maxCos = 0.0f;
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    D age, c, imp, x;
    for (int l = 0; l < L; ++l) {
      age[l] = ageHours[i + l];
      c[l] = cos[i + l];
      imp[l] = importance[i + l];
      maxCos = std::max(maxCos, std::fabs(cos[i + l]));
    }
    x = -age / w.tau;
    D clamped = x;
    for (int l = 0; l < L; ++l) clamped[l] = x[l] < -700.0 ? 0.0 : x[l];
    D rec;
    expNonPositive<D, Q>(clamped, rec);
    D s = imp * w.ai + rec * w.ar + c * w.arel;
    for (int l = 0; l < L; ++l) {
      if (x[l] < -700.0) s[l] = imp[l] * w.ai + 0.0 * w.ar + c[l] * w.arel;
      if (!(x[l] <= 0.0)) s[l] = nan;
    }
    std::memcpy(out + i, &s, sizeof(D));
  }
  for (; i < n; ++i) {
    D x = D{} + -ageHours[i] / w.tau;
    maxCos = std::max(maxCos, std::fabs(cos[i]));
    const double xs = x[0];
    D e;
    expNonPositive<D, Q>(x, e);
    const double rec = xs < -700.0 ? 0.0 : e[0];
    out[i] = xs <= 0.0 ? static_cast<double>(importance[i]) * w.ai + rec * w.ar + static_cast<double>(cos[i]) * w.arel
                       : nan;
  }
  return maxCos;
}

// Counting compares: L doubles at a time, masks (-1 per lane) subtracted
// from per-lane counters.
template <typename D, typename Q>
[[gnu::always_inline]] inline void countKernel(const double* a, int64_t first, int64_t last, const double* above,
                                               const double* below, size_t targets, int64_t* surely,
                                               int64_t* possibly) {
  constexpr int L = sizeof(D) / sizeof(double);
  for (size_t j = 0; j < targets; ++j) {
    const D hi = D{} + above[j], lo = D{} + below[j];
    Q sure = {}, maybe = {};
    int64_t y = first;
    for (; y + L <= last; y += L) {
      D v;
      std::memcpy(&v, a + y, sizeof(D));
      sure -= reinterpret_cast<Q>(v > hi);
      maybe -= reinterpret_cast<Q>(v >= lo);
    }
    int64_t s = 0, m = 0;
    for (int l = 0; l < L; ++l) {
      s += static_cast<int64_t>(sure[l]);
      m += static_cast<int64_t>(maybe[l]);
    }
    for (; y < last; ++y) {
      s += a[y] > above[j];
      m += a[y] >= below[j];
    }
    surely[j] += s;
    possibly[j] += m;
  }
}

typedef double D2 __attribute__((vector_size(16)));
typedef uint64_t Q2 __attribute__((vector_size(16)));
typedef float V4 __attribute__((vector_size(16)));
typedef uint16_t H4 __attribute__((vector_size(8)));
typedef int16_t S4 __attribute__((vector_size(8)));
typedef uint32_t U4 __attribute__((vector_size(16)));

using SplitFn = void (*)(const Word16*, const Word16*, int64_t, int64_t, int32_t, const float*, float*);
using SplitListFn = void (*)(const Word16*, const Word16*, const int64_t*, int64_t, int32_t, const float*, float*);
using TileFn = void (*)(const float*, int64_t, int64_t, int32_t, const float*, float* const*);
using ApproxFn = void (*)(const Word16*, int64_t, int64_t, int32_t, const float*, float*);
using CountFn = void (*)(const double*, int64_t, int64_t, const double*, const double*, size_t, int64_t*, int64_t*);
using ScoresFn = float (*)(const float*, const float*, const double*, int64_t, const ScoreWeights&, double*);

void splitBase(const Word16* hi, const Word16* lo, int64_t f, int64_t l, int32_t w, const float* q, float* out) {
  splitKernel<V4, H4, S4, U4>(hi, lo, f, l, w, q, out);
}
void splitListBase(const Word16* hi, const Word16* lo, const int64_t* blocks, int64_t count, int32_t w,
                   const float* q, float* out) {
  for (int64_t k = 0; k < count; ++k) splitKernel<V4, H4, S4, U4>(hi, lo, blocks[k], blocks[k] + 1, w, q, out + k * kLanes);
}
// Eight queries: as two tiles of four where registers are few.
void tileBase(const float* bl, int64_t f, int64_t l, int32_t w, const float* q, float* const* out) {
  tileKernel<V4, 4>(bl, f, l, w, q, out);
  tileKernel<V4, 4>(bl, f, l, w, q + 4 * w, out + 4);
}
void countBase(const double* a, int64_t f, int64_t l, const double* above, const double* below, size_t t,
               int64_t* surely, int64_t* possibly) {
  countKernel<D2, Q2>(a, f, l, above, below, t, surely, possibly);
}
float scoresBase(const float* c, const float* imp, const double* age, int64_t n, const ScoreWeights& w,
                 double* out) {
  return scoresKernel<D2, Q2>(c, imp, age, n, w, out);
}
void approxBase(const Word16* hi, int64_t f, int64_t l, int32_t w, const float* q, float* a) {
  coarseKernel<V4, H4, U4>(hi, f, l, w, q, a);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MNEMORA_WIDE_KERNELS 1
}  // namespace
}  // namespace mnemora
#include <immintrin.h>
namespace mnemora {
namespace {
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));
typedef double D4 __attribute__((vector_size(32)));
typedef uint64_t Q4 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef uint64_t Q8 __attribute__((vector_size(64)));

__attribute__((target("avx2"))) void countAvx2(const double* a, int64_t f, int64_t l, const double* above,
                                               const double* below, size_t t, int64_t* surely, int64_t* possibly) {
  countKernel<D4, Q4>(a, f, l, above, below, t, surely, possibly);
}
__attribute__((target("avx512f"))) void countAvx512(const double* a, int64_t f, int64_t l, const double* above,
                                                    const double* below, size_t t, int64_t* surely,
                                                    int64_t* possibly) {
  countKernel<D8, Q8>(a, f, l, above, below, t, surely, possibly);
}
__attribute__((target("avx2"))) float scoresAvx2(const float* c, const float* imp, const double* age, int64_t n,
                                                 const ScoreWeights& w, double* out) {
  return scoresKernel<D4, Q4>(c, imp, age, n, w, out);
}
__attribute__((target("avx512f"))) float scoresAvx512(const float* c, const float* imp, const double* age, int64_t n,
                                                      const ScoreWeights& w, double* out) {
  return scoresKernel<D8, Q8>(c, imp, age, n, w, out);
}

// The exact kernels for kGroup blocks at once and for one block.
using SplitGroupFn = void (*)(const Word16* const*, const Word16* const*, int32_t, const float*, float* const*);

// Blocks blocks[k] for k < count (or first + k when blocks is null) into
// out + 16 k: kGroup at a time through `group`, the rest through `one`.
template <int kGroup>
void splitListed(const Word16* hi, const Word16* lo, int64_t first, const int64_t* blocks, int64_t count, int32_t w,
                 const float* q, float* out, SplitGroupFn group, SplitGroupFn one) {
  const Word16* hb[kGroup];
  const Word16* lb[kGroup];
  float* o[kGroup];
  auto point = [&](int j, int64_t at) {
    const int64_t block = blocks ? blocks[at] : first + at;
    hb[j] = hi + block * w;
    lb[j] = lo + block * w;
    o[j] = out + at * kLanes;
  };
  int64_t k = 0;
  for (; k + kGroup <= count; k += kGroup) {
    for (int j = 0; j < kGroup; ++j) point(j, k + j);
    group(hb, lb, w, q, o);
  }
  for (; k < count; ++k) {
    point(0, k);
    one(hb, lb, w, q, o);
  }
}

// GCC 12 warns about the intentionally undefined source operand inside the
// conversion intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The AVX2 forms of the split and coarse kernels are written out too: the
// generic ones widen each half in two steps, insert the halves and add the
// broadcast to a zero, which made the coarse pass three times slower.
__attribute__((target("avx2"))) inline __m256i highBits256(const uint16_t* h) {
  return _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))), 16);
}
__attribute__((target("avx2"))) inline __m256 joined256(const uint16_t* h, const uint16_t* l) {
  const __m256i low = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l)));
  return _mm256_castsi256_ps(_mm256_add_epi32(highBits256(h), low));
}
// N blocks at once, each as two sums of eight lanes; a lane's product and
// sum are rounded separately, as in the plain loop.
template <int N>
__attribute__((target("avx2"), always_inline)) inline void splitBlocks256(const Word16* const* hb,
                                                                           const Word16* const* lb, int32_t w,
                                                                           const float* q, float* const* out) {
  __m256 acc[N][2];
  for (int j = 0; j < N; ++j) acc[j][0] = acc[j][1] = _mm256_setzero_ps();
  for (int32_t d = 0; d < w; ++d) {
    const __m256 qd = _mm256_set1_ps(q[d]);
    for (int j = 0; j < N; ++j) {
      acc[j][0] = _mm256_add_ps(acc[j][0], _mm256_mul_ps(qd, joined256(hb[j][d].v, lb[j][d].v)));
      acc[j][1] = _mm256_add_ps(acc[j][1], _mm256_mul_ps(qd, joined256(hb[j][d].v + 8, lb[j][d].v + 8)));
    }
  }
  for (int j = 0; j < N; ++j) {
    _mm256_storeu_ps(out[j], acc[j][0]);
    _mm256_storeu_ps(out[j] + 8, acc[j][1]);
  }
}
// Groups of blocks for splitListed: two at a time, and one.
__attribute__((target("avx2"))) void splitGroup256(const Word16* const* hb, const Word16* const* lb, int32_t w,
                                                   const float* q, float* const* out) {
  splitBlocks256<2>(hb, lb, w, q, out);
}
__attribute__((target("avx2"))) void splitOne256(const Word16* const* hb, const Word16* const* lb, int32_t w,
                                                 const float* q, float* const* out) {
  splitBlocks256<1>(hb, lb, w, q, out);
}
__attribute__((target("avx2"))) void splitAvx2(const Word16* hi, const Word16* lo, int64_t f, int64_t l, int32_t w,
                                               const float* q, float* out) {
  splitListed<2>(hi, lo, f, nullptr, l - f, w, q, out, splitGroup256, splitOne256);
}
__attribute__((target("avx2"))) void splitListAvx2(const Word16* hi, const Word16* lo, const int64_t* blocks,
                                                   int64_t count, int32_t w, const float* q, float* out) {
  splitListed<2>(hi, lo, 0, blocks, count, w, q, out, splitGroup256, splitOne256);
}
__attribute__((target("avx2"))) void tileAvx2(const float* bl, int64_t f, int64_t l, int32_t w, const float* q,
                                              float* const* out) {
  tileKernel<V8, 4>(bl, f, l, w, q, out);
  tileKernel<V8, 4>(bl, f, l, w, q + 4 * w, out + 4);
}
// Products and sums rounded separately: fused multiply-adds would need a
// second processor feature and gain nothing measurable here.
__attribute__((target("avx2"))) inline void approxStep256(const Word16& h, float qd, __m256& low, __m256& high) {
  const __m256 q = _mm256_set1_ps(qd);
  low = _mm256_add_ps(low, _mm256_mul_ps(q, _mm256_castsi256_ps(highBits256(h.v))));
  high = _mm256_add_ps(high, _mm256_mul_ps(q, _mm256_castsi256_ps(highBits256(h.v + 8))));
}
__attribute__((target("avx2"))) void approxAvx2(const Word16* hi, int64_t f, int64_t l, int32_t w, const float* q,
                                                float* a) {
  for (int64_t r0 = f; r0 < l; r0 += kLanes) {
    const Word16* hb = hi + r0 / kLanes * w;
    __m256 low0 = _mm256_setzero_ps(), high0 = low0, low1 = low0, high1 = low0;
    int32_t d = 0;
    for (; d + 2 <= w; d += 2) {
      approxStep256(hb[d], q[d], low0, high0);
      approxStep256(hb[d + 1], q[d + 1], low1, high1);
    }
    if (d < w) approxStep256(hb[d], q[d], low0, high0);
    const __m256 low = _mm256_add_ps(low0, low1), high = _mm256_add_ps(high0, high1);
    if (l - r0 >= kLanes) {
      _mm256_storeu_ps(a + (r0 - f), low);
      _mm256_storeu_ps(a + (r0 - f) + 8, high);
      continue;
    }
    float sums[kLanes];
    _mm256_storeu_ps(sums, low);
    _mm256_storeu_ps(sums + 8, high);
    std::memcpy(a + (r0 - f), sums, sizeof(float) * (l - r0));
  }
}
// The AVX-512 forms of the split kernels are written out: the generic ones
// compile to two half-width conversions and a scalar add per broadcast here.
// A lane's product and sum are rounded separately, as in the plain loop
// (adding a product of -0 or +0 to a sum that starts at +0 gives the same).
__attribute__((target("avx512f"))) inline __m512i highBits512(const Word16& w) {
  return _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(w.v))), 16);
}
// N blocks at once: their sums are independent, so their additions overlap.
template <int N>
__attribute__((target("avx512f"), always_inline)) inline void splitBlocks512(const Word16* const* hb,
                                                                              const Word16* const* lb, int32_t w,
                                                                              const float* q, float* const* out) {
  __m512 acc[N];
  for (int j = 0; j < N; ++j) acc[j] = _mm512_setzero_ps();
  for (int32_t d = 0; d < w; ++d) {
    const __m512 qd = _mm512_set1_ps(q[d]);
    for (int j = 0; j < N; ++j) {
      const __m512i low = _mm512_cvtepi16_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(lb[j][d].v)));
      const __m512 x = _mm512_castsi512_ps(_mm512_add_epi32(highBits512(hb[j][d]), low));
      acc[j] = _mm512_add_ps(acc[j], _mm512_mul_ps(qd, x));
    }
  }
  for (int j = 0; j < N; ++j) _mm512_storeu_ps(out[j], acc[j]);
}
__attribute__((target("avx512f"))) void splitGroup512(const Word16* const* hb, const Word16* const* lb, int32_t w,
                                                      const float* q, float* const* out) {
  splitBlocks512<4>(hb, lb, w, q, out);
}
__attribute__((target("avx512f"))) void splitOne512(const Word16* const* hb, const Word16* const* lb, int32_t w,
                                                    const float* q, float* const* out) {
  splitBlocks512<1>(hb, lb, w, q, out);
}
__attribute__((target("avx512f"))) void splitAvx512(const Word16* hi, const Word16* lo, int64_t f, int64_t l,
                                                    int32_t w, const float* q, float* out) {
  splitListed<4>(hi, lo, f, nullptr, l - f, w, q, out, splitGroup512, splitOne512);
}
__attribute__((target("avx512f"))) void splitListAvx512(const Word16* hi, const Word16* lo, const int64_t* blocks,
                                                        int64_t count, int32_t w, const float* q, float* out) {
  splitListed<4>(hi, lo, 0, blocks, count, w, q, out, splitGroup512, splitOne512);
}
__attribute__((target("avx512f"))) void tileAvx512(const float* bl, int64_t f, int64_t l, int32_t w,
                                                   const float* q, float* const* out) {
  tileKernel<V16, 8>(bl, f, l, w, q, out);
}
// Fused multiply-adds are fine here: the bound allows a rounding per
// product and per sum, and a fused one rounds less.
__attribute__((target("avx512f"))) void approxAvx512(const Word16* hi, int64_t f, int64_t l, int32_t w,
                                                     const float* q, float* a) {
  for (int64_t r0 = f; r0 < l; r0 += kLanes) {
    const Word16* hb = hi + r0 / kLanes * w;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int32_t d = 0;
    for (; d + 2 <= w; d += 2) {
      a0 = _mm512_fmadd_ps(_mm512_set1_ps(q[d]), _mm512_castsi512_ps(highBits512(hb[d])), a0);
      a1 = _mm512_fmadd_ps(_mm512_set1_ps(q[d + 1]), _mm512_castsi512_ps(highBits512(hb[d + 1])), a1);
    }
    if (d < w) a0 = _mm512_fmadd_ps(_mm512_set1_ps(q[d]), _mm512_castsi512_ps(highBits512(hb[d])), a0);
    const int64_t count = std::min<int64_t>(kLanes, l - r0);
    const __mmask16 keep = static_cast<__mmask16>((1u << count) - 1);
    _mm512_mask_storeu_ps(a + (r0 - f), keep, _mm512_add_ps(a0, a1));
  }
}
#pragma GCC diagnostic pop
#endif

struct Kernels {
  SplitFn split = splitBase;
  SplitListFn splitList = splitListBase;
  TileFn tile = tileBase;
  ApproxFn approx = approxBase;
  ScoresFn scores = scoresBase;
  CountFn count = countBase;
  int level = 0;
  Kernels() { select(2); }
  // The widest set up to `wanted` that this processor runs.
  void select(int wanted) {
    *this = Kernels(0);
#ifdef MNEMORA_WIDE_KERNELS
    __builtin_cpu_init();
    if (wanted >= 2 && __builtin_cpu_supports("avx512f")) {
      split = splitAvx512;
      splitList = splitListAvx512;
      tile = tileAvx512;
      approx = approxAvx512;
      scores = scoresAvx512;
      count = countAvx512;
      level = 2;
    } else if (wanted >= 1 && __builtin_cpu_supports("avx2")) {
      split = splitAvx2;
      splitList = splitListAvx2;
      tile = tileAvx2;
      approx = approxAvx2;
      scores = scoresAvx2;
      count = countAvx2;
      level = 1;
    }
#else
    (void)wanted;
#endif
  }

 private:
  explicit Kernels(int) {}
};
Kernels& kernels() {
  static Kernels k;
  return k;
}

}  // namespace

void countBeyond(const double* a, int64_t first, int64_t last, const double* above, const double* below, size_t targets,
                 int64_t* surely, int64_t* possibly) {
  if (first < last && targets > 0) kernels().count(a, first, last, above, below, targets, surely, possibly);
}

int useKernelLevel(int level) {
  kernels().select(level);
  return kernels().level;
}

int kernelLevel() { return kernels().level; }

float approxScores(const float* cos, const float* importance, const double* ageHours, int64_t n,
                   const ScoreWeights& w, double* out) {
  return kernels().scores(cos, importance, ageHours, n, w, out);
}

void approxRows(const Word16* high, int64_t first, int64_t last, int32_t width, const float* q, float* approx) {
  if (first < last) kernels().approx(high, first, last, width, q, approx);
}


void dotSplitBlocks(const Word16* high, const Word16* low, int64_t first, int64_t last, int32_t width, const float* q,
                    float* out) {
  if (first < last) kernels().split(high, low, first, last, width, q, out);
}

void dotSplitListed(const Word16* high, const Word16* low, const int64_t* blocks, int64_t count, int32_t width,
                    const float* q, float* out) {
  if (count > 0) kernels().splitList(high, low, blocks, count, width, q, out);
}

void dotBlocks8(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* const* out) {
  if (first < last) kernels().tile(blocks, first, last, width, q, out);
}

}  // namespace mnemora
