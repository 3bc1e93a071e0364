// A neighbour table as bytes (all integers little-endian, floats by their
// bits):
//   header   "mnneigh\0", u32 format, u64 payload bytes, u64 payload checksum
//   payload  f32 threshold, u32 keep, u32 width, u32 kernel level, u32 rows,
//            then per row: u32 length + id, u64 fingerprint, f32 bound,
//            u32 entries, and per entry u32 other row, f32 similarity
// Decoding takes only a whole table that keeps the table's rules: entries
// within keep, other rows in range and never the row itself, similarities
// at or above the threshold in ranking order, no id twice.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

constexpr char kMagic[8] = {'m', 'n', 'n', 'e', 'i', 'g', 'h', '\0'};
constexpr uint32_t kFormat = 1;
constexpr size_t kHeaderBytes = 8 + 4 + 8 + 8;
constexpr size_t kMinRowBytes = 4 + 8 + 4 + 4;

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float bitsFloat(uint64_t u) {
  const uint32_t bits = static_cast<uint32_t>(u);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

std::string encodeNeighbourTable(const NeighbourTable& t) {
  std::string payload;
  payload.reserve(20 + t.ids.size() * 32 + t.other.size() * 8);
  putU32(payload, floatBits(t.threshold));
  putU32(payload, static_cast<uint32_t>(t.keep));
  putU32(payload, static_cast<uint32_t>(t.width));
  putU32(payload, static_cast<uint32_t>(t.level));
  putU32(payload, static_cast<uint32_t>(t.ids.size()));
  for (size_t r = 0; r < t.ids.size(); ++r) {
    putText(payload, t.ids[r]);
    putU64(payload, t.fingerprints[r]);
    putU32(payload, floatBits(t.bound[r]));
    putU32(payload, t.start[r + 1] - t.start[r]);
    for (uint32_t e = t.start[r]; e < t.start[r + 1]; ++e) {
      putU32(payload, static_cast<uint32_t>(t.other[e]));
      putU32(payload, floatBits(t.similarity[e]));
    }
  }
  std::string file(kMagic, sizeof kMagic);
  putU32(file, kFormat);
  putU64(file, payload.size());
  putU64(file, byteChecksum(payload.data(), payload.size()));
  return file + payload;
}

bool decodeNeighbourTable(std::string_view bytes, NeighbourTable& out) {
  out = NeighbourTable();
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  ByteReader header{bytes.substr(sizeof kMagic)};
  const uint64_t format = header.number(4);
  const uint64_t payload = header.number(8);
  const uint64_t sum = header.number(8);
  if (!header.ok || format != kFormat || payload != bytes.size() - kHeaderBytes ||
      byteChecksum(bytes.data() + kHeaderBytes, payload) != sum) {
    return false;
  }
  ByteReader in{bytes.substr(kHeaderBytes)};
  NeighbourTable t;
  t.threshold = bitsFloat(in.number(4));
  t.keep = static_cast<int32_t>(in.number(4));
  t.width = static_cast<int32_t>(in.number(4));
  t.level = static_cast<int32_t>(in.number(4));
  const uint64_t rows = in.number(4);
  if (!in.ok || !std::isfinite(t.threshold) || t.keep < 1 || t.keep > kMaxNeighbourKeep || t.width < 0 ||
      rows > in.rest.size() / kMinRowBytes) {
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(rows);
  t.ids.reserve(rows);
  t.fingerprints.reserve(rows);
  t.bound.reserve(rows);
  t.start.reserve(rows + 1);
  t.start.push_back(0);
  for (uint64_t r = 0; r < rows; ++r) {
    const std::string_view id = in.text();
    const uint64_t fingerprint = in.number(8);
    const float bound = bitsFloat(in.number(4));
    const uint64_t entries = in.number(4);
    if (!in.ok || std::isnan(bound) || entries > static_cast<uint64_t>(t.keep) || !seen.insert(id).second) return false;
    for (uint64_t e = 0; e < entries; ++e) {
      const uint64_t other = in.number(4);
      const float s = bitsFloat(in.number(4));
      if (!in.ok || other >= rows || other == r || !(s >= t.threshold) || !std::isfinite(s)) return false;
      if (e > 0) {
        const float prev = t.similarity.back();
        if (s > prev || (s == prev && static_cast<int32_t>(other) <= t.other.back())) return false;
      }
      t.other.push_back(static_cast<int32_t>(other));
      t.similarity.push_back(s);
    }
    t.ids.emplace_back(id);
    t.fingerprints.push_back(fingerprint);
    t.bound.push_back(bound);
    t.start.push_back(static_cast<uint32_t>(t.other.size()));
  }
  if (!in.rest.empty()) return false;
  out = std::move(t);
  return true;
}

}  // namespace mnemora
