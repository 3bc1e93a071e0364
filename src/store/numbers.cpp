/*
 * Converts numbers to text and back through the C library, so text without a leading number reads
 * as 0 and trailing characters are ignored.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "store/store.h"

namespace mnemora {

std::string formatG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string formatF(double v) {
  // The largest double has 309 digits before the point, so "%f" needs far more room than "%g".
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

int32_t readInt32(const std::string& s) {
  // atol on the reference platform is 32-bit and saturates on overflow.
  errno = 0;
  // strtoll saturates at 64 bits itself, so the clamps also hold for longer input: "3000000000"
  // gives 2147483647.
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t readInt64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

double readReal(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

std::string formatIsoUtc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace mnemora
