// Little-endian numbers, texts and checksums of the derived cache files.
#include <cstring>

#include "store/store.h"

namespace mnemora {

uint64_t byteChecksum(const char* p, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Loaded in the machine's own byte order, so little- and big-endian hosts get different sums.
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  for (; i < n; ++i) {
    h = (h ^ static_cast<unsigned char>(p[i])) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  return h;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putText(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

// A failed read clears ok and takes nothing; later reads then give 0, so one check of ok after a
// series covers them all.
uint64_t ByteReader::number(int bytes) {
  if (!ok || bytes < 1 || bytes > 8 || rest.size() < static_cast<size_t>(bytes)) {
    ok = false;
    return 0;
  }
  uint64_t v = 0;
  // Lowest byte first: 2C 01 reads as 0x012C, 300. Without the unsigned cast, a signed char from
  // 0x80 up would fill the higher bytes with ones.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
  rest.remove_prefix(static_cast<size_t>(bytes));
  return v;
}

std::string_view ByteReader::text() {
  const uint64_t n = number(4);
  if (!ok || n > rest.size()) {
    ok = false;
    return {};
  }
  // A view into the reader's bytes, valid only while they live.
  std::string_view s = rest.substr(0, n);
  rest.remove_prefix(n);
  return s;
}

}  // namespace mnemora
