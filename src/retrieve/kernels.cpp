// Dot-product kernels. Exact results must equal a plain float loop bit for
// bit, so no multiply may be fused with its add: contraction is switched off
// for the functions below, and exact kernels vectorise across rows (one lane
// per row), never across the dimensions of one row. The approximate kernels
// (half-precision rows, recency) may sum in any order: their callers bound
// the error. Each set is built for AVX-512, AVX2 and the portable baseline;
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

// V is a vector of W floats; one block of 16 lanes is P = 16 / W vectors.
template <typename V>
[[gnu::always_inline]] inline void blocksKernel(const float* blocks, int64_t first, int64_t last, int32_t width,
                                                const float* q, float* out) {
  constexpr int W = sizeof(V) / sizeof(float), P = kLanes / W;
  for (int64_t b = first; b < last; ++b) {
    const float* blk = blocks + b * width * kLanes;
    V acc[P] = {};
    for (int32_t d = 0; d < width; ++d) {
      const V qd = V{} + q[d];
      const float* lane = blk + d * kLanes;
      UNROLL for (int p = 0; p < P; ++p) {
        V x;
        std::memcpy(&x, lane + p * W, sizeof(V));
        acc[p] += qd * x;
      }
    }
    std::memcpy(out + (b - first) * kLanes, acc, sizeof acc);
  }
}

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


using BlocksFn = void (*)(const float*, int64_t, int64_t, int32_t, const float*, float*);
using TileFn = void (*)(const float*, int64_t, int64_t, int32_t, const float*, float* const*);
using ApproxFn = void (*)(const uint16_t*, int64_t, int64_t, int32_t, const float*, const float*, float*, float*);
using CountFn = void (*)(const double*, int64_t, int64_t, const double*, const double*, size_t, int64_t*, int64_t*);
using ScoresFn = float (*)(const float*, const float*, const double*, int64_t, const ScoreWeights&, double*);
using HalfFn = bool (*)(const float*, int32_t, uint16_t*);

void blocksBase(const float* bl, int64_t f, int64_t l, int32_t w, const float* q, float* out) {
  blocksKernel<V4>(bl, f, l, w, q, out);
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
// Approximations may sum in any order; the portable one is plain.
void approxBase(const uint16_t* h, int64_t f, int64_t l, int32_t w, const float* q, const float* aq, float* a,
                float* m) {
  for (int64_t r = f; r < l; ++r) {
    float acc = 0.0f, mag = 0.0f;
    for (int32_t d = 0; d < w; ++d) {
      const float x = fromHalf(h[r * w + d]);
      acc += q[d] * x;
      mag += aq[d] * std::fabs(x);
    }
    a[r - f] = acc;
    m[r - f] = mag;
  }
}

bool halfBase(const float* in, int32_t n, uint16_t* out) {
  uint16_t all = 0;
  for (int32_t d = 0; d < n; ++d) {
    out[d] = toHalf(in[d]);
    all |= static_cast<uint16_t>((out[d] & 0x7C00u) == 0x7C00u);
  }
  return all == 0;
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

__attribute__((target("avx2"))) void blocksAvx2(const float* bl, int64_t f, int64_t l, int32_t w, const float* q,
                                                float* out) {
  blocksKernel<V8>(bl, f, l, w, q, out);
}
__attribute__((target("avx2"))) void tileAvx2(const float* bl, int64_t f, int64_t l, int32_t w, const float* q,
                                              float* const* out) {
  tileKernel<V8, 4>(bl, f, l, w, q, out);
  tileKernel<V8, 4>(bl, f, l, w, q + 4 * w, out + 4);
}
// One row at a time (a single forward stream, which the hardware prefetcher
// follows best), two accumulators per sum, the row four ahead prefetched;
// lanes added up at the end.
#define MNEMORA_APPROX_BODY(VEC, W, SETZERO, ADD, MUL, AND, ABSMASK, STORE)                \
  const int32_t pairs = w / (2 * W) * (2 * W);                                          \
  const VEC absMask = ABSMASK;                                                          \
  for (int64_t r = f; r < l; ++r) {                                                     \
    const uint16_t* row = h + r * w;                                                    \
    const uint16_t* ahead = h + std::min(r + 4, l - 1) * w;                             \
    VEC a0 = SETZERO, a1 = SETZERO, m0 = SETZERO, m1 = SETZERO;                         \
    for (int32_t d = 0; d < pairs; d += 2 * W) {                                        \
      _mm_prefetch(reinterpret_cast<const char*>(ahead + d), _MM_HINT_T0);              \
      const VEC x0 = LOADH(row + d), x1 = LOADH(row + d + W);                           \
      a0 = ADD(a0, MUL(LOADF(q + d), x0));                                              \
      a1 = ADD(a1, MUL(LOADF(q + d + W), x1));                                          \
      m0 = ADD(m0, MUL(LOADF(aq + d), AND(x0, absMask)));                               \
      m1 = ADD(m1, MUL(LOADF(aq + d + W), AND(x1, absMask)));                           \
    }                                                                                   \
    float lanes[W];                                                                     \
    float sa = 0.0f, sm = 0.0f;                                                         \
    STORE(lanes, ADD(a0, a1));                                                          \
    for (int i = 0; i < W; ++i) sa += lanes[i];                                         \
    STORE(lanes, ADD(m0, m1));                                                          \
    for (int i = 0; i < W; ++i) sm += lanes[i];                                         \
    for (int32_t d = pairs; d < w; ++d) {                                               \
      const float x = fromHalf(row[d]);                                                 \
      sa += q[d] * x;                                                                   \
      sm += aq[d] * std::fabs(x);                                                       \
    }                                                                                   \
    a[r - f] = sa;                                                                      \
    m[r - f] = sm;                                                                      \
  }

__attribute__((target("avx2,f16c"))) void approxAvx2(const uint16_t* h, int64_t f, int64_t l, int32_t w,
                                                     const float* q, const float* aq, float* a, float* m) {
#define LOADF(p) _mm256_loadu_ps(p)
#define LOADH(p) _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
  MNEMORA_APPROX_BODY(__m256, 8, _mm256_setzero_ps(), _mm256_add_ps, _mm256_mul_ps, _mm256_and_ps,
                      _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), _mm256_storeu_ps)
#undef LOADF
#undef LOADH
}

// Eight at a time by the processor's conversion, which rounds to nearest
// even as toHalf does; a group with a NaN goes through toHalf, whose NaN is
// one fixed pattern.
__attribute__((target("avx2,f16c"))) bool halfAvx2(const float* in, int32_t n, uint16_t* out) {
  int32_t d = 0;
  __m128i special = _mm_setzero_si128();
  const __m128i exponent = _mm_set1_epi16(0x7C00);
  for (; d + 8 <= n; d += 8) {
    const __m256 x = _mm256_loadu_ps(in + d);
    if (_mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)) != 0) {
      if (!halfBase(in + d, 8, out + d)) special = exponent;
      continue;
    }
    const __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + d), h);
    special = _mm_or_si128(special, _mm_cmpeq_epi16(_mm_and_si128(h, exponent), exponent));
  }
  const bool tail = halfBase(in + d, n - d, out + d);
  return tail && _mm_testz_si128(special, special);
}

// GCC 12 warns about the intentionally undefined source operand inside the
// conversion intrinsic.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void approxAvx512(const uint16_t* h, int64_t f, int64_t l, int32_t w,
                                                     const float* q, const float* aq, float* a, float* m) {
#define LOADF(p) _mm512_loadu_ps(p)
#define LOADH(p) _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))
#define AND512(x, y) _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_castps_si512(y)))
  MNEMORA_APPROX_BODY(__m512, 16, _mm512_setzero_ps(), _mm512_add_ps, _mm512_mul_ps, AND512,
                      _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF)), _mm512_storeu_ps)
#undef LOADF
#undef LOADH
#undef AND512
}
#pragma GCC diagnostic pop
__attribute__((target("avx512f"))) void blocksAvx512(const float* bl, int64_t f, int64_t l, int32_t w,
                                                     const float* q, float* out) {
  blocksKernel<V16>(bl, f, l, w, q, out);
}
__attribute__((target("avx512f"))) void tileAvx512(const float* bl, int64_t f, int64_t l, int32_t w,
                                                   const float* q, float* const* out) {
  tileKernel<V16, 8>(bl, f, l, w, q, out);
}
#endif

#ifdef MNEMORA_WIDE_KERNELS
// Clang's builtin does not know "f16c"; every processor with AVX2 has it.
inline bool hasF16c() {
#if defined(__clang__)
  return true;
#else
  return __builtin_cpu_supports("f16c");
#endif
}
#endif

struct Kernels {
  BlocksFn blocks = blocksBase;
  TileFn tile = tileBase;
  ApproxFn approx = approxBase;
  ScoresFn scores = scoresBase;
  CountFn count = countBase;
  HalfFn half = halfBase;
  int level = 0;
  Kernels() { select(2); }
  // The widest set up to `wanted` that this processor runs.
  void select(int wanted) {
    *this = Kernels(0);
#ifdef MNEMORA_WIDE_KERNELS
    __builtin_cpu_init();
    if (wanted >= 2 && __builtin_cpu_supports("avx512f")) {
      blocks = blocksAvx512;
      tile = tileAvx512;
      approx = approxAvx512;
      scores = scoresAvx512;
      count = countAvx512;
      half = hasF16c() ? halfAvx2 : halfBase;
      level = 2;
    } else if (wanted >= 1 && __builtin_cpu_supports("avx2") && hasF16c()) {
      blocks = blocksAvx2;
      tile = tileAvx2;
      approx = approxAvx2;
      scores = scoresAvx2;
      count = countAvx2;
      half = halfAvx2;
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

bool halfRow(const float* in, int32_t n, uint16_t* out) { return kernels().half(in, n, out); }

int useKernelLevel(int level) {
  kernels().select(level);
  return kernels().level;
}

float approxScores(const float* cos, const float* importance, const double* ageHours, int64_t n,
                   const ScoreWeights& w, double* out) {
  return kernels().scores(cos, importance, ageHours, n, w, out);
}

void approxRows(const uint16_t* high, int64_t first, int64_t last, int32_t width, const float* q, const float* absQ,
                float* approx, float* magnitude) {
  if (first < last) kernels().approx(high, first, last, width, q, absQ, approx, magnitude);
}

void dotBlocks(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* out) {
  if (first < last) kernels().blocks(blocks, first, last, width, q, out);
}

void dotBlocks8(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* const* out) {
  if (first < last) kernels().tile(blocks, first, last, width, q, out);
}

}  // namespace mnemora
