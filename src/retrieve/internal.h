// Helpers shared by the retrieval sources; not part of the module's interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "retrieve/retrieve.h"

namespace mnemora {

// Below this many rows a pass over the vectors stays on one thread: a second
// one costs more than it saves.
inline constexpr int32_t kParallelRows = 4096;

// Most entries a neighbour table's row may keep (its count fits a byte with
// the one more a build offers).
inline constexpr int32_t kMaxNeighbourKeep = 254;

// The ranking order used everywhere: higher score first, then the lower
// index. NaN scores go last so the order stays strict and weak.
inline bool ranksBefore(double sa, int32_t ia, double sb, int32_t ib) {
  if (sa > sb) return true;
  if (sa < sb) return false;
  const bool na = std::isnan(sa), nb = std::isnan(sb);
  if (na != nb) return nb;
  return ia < ib;
}

// A float split in two 16-bit halves: the high half is its leading 16 bits
// rounded to nearest (half-way away from zero), the low half its trailing 16
// bits, and joinHalves gives the float back bit for bit for every pattern.
// As a float (bits high << 16) the high half h of a finite v with a finite
// h satisfies |v - h| <= 2^-8 |h| + 2^-134 (the second term for values
// below the normal range).
inline uint16_t highHalf(uint32_t bits) { return static_cast<uint16_t>((bits + 0x8000u) >> 16); }
inline uint16_t lowHalf(uint32_t bits) { return static_cast<uint16_t>(bits); }
inline uint32_t joinHalves(uint16_t high, uint16_t low) {
  return (static_cast<uint32_t>(high) << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(low)));
}
// The high half of x as a float (bits high << 16).
inline float highHalfValue(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const uint32_t high = static_cast<uint32_t>(highHalf(bits)) << 16;
  float h;
  std::memcpy(&h, &high, 4);
  return h;
}
// Whether v's high half stands for a finite float near v: false for an
// infinity, a NaN, or a float that rounds up past the largest.
inline bool highHalfFinite(uint32_t bits) {
  return (bits & 0x7F800000u) != 0x7F800000u && (highHalf(bits) & 0x7F80u) != 0x7F80u;
}

// How far a float dot product over a row's high halves h (sums in any order,
// fused or not) can lie from the plain float loop over the row v (plainDot).
// With n the width, u = 2^-24, g = (n + 1) u / (1 - (n + 1) u) and
// Euclidean norms:
//   |S - A| <= |q| |v - h|            the halves' part (Cauchy-Schwarz)
//            + g |q| (|v| + |h|)      the rounding of both float sums
//            + (n + 2) 2^-148         products below the normal range.
// The row's factor |v - h| + g (|v| + |h|) is kept with the row
// (coarseRowError); |q| and the fixed part are the query's. Norms above
// 2^60 give no bound, so no partial sum of either product overflows.
struct CoarseDotBound {
  double norm = HUGE_VAL;  // |q| rounded up; infinite: no bound
  double fixed = 0;
  // The bound for a row with factor `rowError`, widened by a small margin
  // that covers the double arithmetic of a caller adding it to a sum;
  // infinite when there is none.
  double error(float rowError) const {
    const double e = (norm * rowError + fixed) * (1 + 0x1p-20);
    return e <= 0x1p1000 ? e : HUGE_VAL;  // also for NaN (no bound times 0)
  }
};
CoarseDotBound coarseDotBound(const float* query, int32_t width);
// The row's factor of that bound, rounded up to a float; infinite when the
// row has none.
float coarseRowError(const float* v, int32_t width);

// The split behind lexicalTokens, handing each term to `emit` as a view
// (valid during the call). Characters are judged by their lead byte alone; a
// sequence cut short by the end of the text counts as one byte. Words and
// runs of ideographs are contiguous in the text, so a term is a view into it
// unless a word needs lowering.
template <typename Emit>
void splitLexicalTerms(std::string_view text, Emit&& emit) {
  std::string lowered;
  size_t wordStart = 0, wordLength = 0;
  bool upper = false;
  size_t runStart = 0, runChars = 0;
  auto flushWord = [&] {
    if (wordLength >= 2) {
      if (!upper) {
        emit(text.substr(wordStart, wordLength));
      } else {
        lowered.assign(text.substr(wordStart, wordLength));
        for (char& c : lowered) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        emit(std::string_view(lowered));
      }
    }
    wordLength = 0;
    upper = false;
  };
  auto flushRun = [&] {
    for (size_t k = 0; k + 1 < runChars; ++k) emit(text.substr(runStart + 3 * k, 6));
    runChars = 0;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (pos + len > text.size()) len = 1;
    if (len == 3) {
      const uint32_t cp = (static_cast<uint32_t>(lead & 0x0F) << 12) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(text[pos + 1]) & 0x3F) << 6) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(text[pos + 2]) & 0x3F));
      if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF)) {
        flushWord();
        if (runChars == 0) runStart = pos;
        ++runChars;
        pos += 3;
        continue;
      }
    }
    const char c = static_cast<char>(lead);
    const bool lowerOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'), capital = c >= 'A' && c <= 'Z';
    if (len == 1 && (lowerOrDigit || capital)) {
      flushRun();
      if (wordLength == 0) wordStart = pos;
      ++wordLength;
      upper = upper || capital;
    } else {
      flushWord();
      flushRun();
    }
    pos += len;
  }
  flushWord();
  flushRun();
}

// Dot product summed in 32-bit floats in index order.
float plainDot(const float* a, const float* b, size_t n);

// Block kernels over rows laid out in blocks of 16 (dimension-major inside a
// block). Every lane sums its own row in dimension order, so results equal
// plainDot bit for bit.
// Over blocks of split floats (high and low halves, joined exactly):
// out[16 * (b - first) + lane] = dot(q, row 16 * b + lane), b in [first, last)
void dotSplitBlocks(const Word16* high, const Word16* low, int64_t first, int64_t last, int32_t width, const float* q,
                    float* out);
// The same for listed blocks: out[16 * k + lane] = dot(q, row 16 * blocks[k] + lane).
void dotSplitListed(const Word16* high, const Word16* low, const int64_t* blocks, int64_t count, int32_t width,
                    const float* q, float* out);
// Eight queries at once: out[r][16 * (b - first) + lane]; q holds 8 rows of
// width floats one after another, out 8 arrays of 16 * (last - first).
void dotBlocks8(const float* blocks, int64_t first, int64_t last, int32_t width, const float* q, float* const* out);

// Approximate dot products of rows [first, last) from their high halves
// (blocks of 16 as above, `first` a multiple of 16): approx[r - first] = sum
// of q[d] * h[d] in floats, in any order.
void approxRows(const Word16* high, int64_t first, int64_t last, int32_t width, const float* q, float* approx);

// Approximate dense scores: out[i] = importance[i] * ai + r * ar + cos[i] *
// arel with r = exp(-ageHours[i] / tau) within a relative 1e-12 (0 below
// exp(-700)). Rows the approximation does not cover (a positive or non-finite
// exponent) get NaN. Also returns max |cos[i]|.
float approxScores(const float* cos, const float* importance, const double* ageHours, int64_t n,
                   const ScoreWeights& w, double* out);
constexpr double kRecencyError = 1e-12;

// For each target j: how many of a[first, last) are > above[j] (surely) and
// how many are >= below[j] (possibly); both added to the counters.
void countBeyond(const double* a, int64_t first, int64_t last, const double* above, const double* below, size_t targets,
                 int64_t* surely, int64_t* possibly);

// Kernel sets: 0 portable, 1 AVX2, 2 AVX-512. The widest the
// processor runs is chosen at start; tests switch to compare them. Returns
// the level now in use.
int useKernelLevel(int level);
// The level in use.
int kernelLevel();

struct VectorMatrixAccess {
  static bool inMatrix(const VectorMatrix& m, int32_t i) { return m.inMatrix(i); }
  static int32_t other(const VectorMatrix& m, int32_t i) { return m.other_[i]; }
  static const std::vector<int32_t>& special(const VectorMatrix& m) { return m.special_; }
  static const Word16* high(const VectorMatrix& m) { return m.high_.data(); }
  static const Word16* low(const VectorMatrix& m) { return m.low_.data(); }
  // Every row's factor of the coarse bound (infinite for rows outside the
  // matrix).
  static const float* coarseErrors(const VectorMatrix& m) { return m.coarseError_.data(); }
  // Rows [first, last) of the matrix in blocks of 16 (rows outside the
  // matrix and padding as zeros), `first` a multiple of 16.
  static void blocks(const VectorMatrix& m, int32_t first, int32_t last, Lane16* out);
};

}  // namespace mnemora
