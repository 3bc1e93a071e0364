// The memories file: one JSON object per line. Lines that are not an object
// with members of the expected types are skipped whole, so a half-valid line
// never produces a record with silently defaulted fields.
#include <cstdio>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

using nlohmann::json;

bool readString(const json& obj, const char* key, std::string& out) {
  auto p = obj.find(key);
  if (p == obj.end()) return true;
  if (!p->is_string()) return false;
  out = p->get<std::string>();
  return true;
}

bool readNumber(const json& obj, const char* key, double& out) {
  auto p = obj.find(key);
  if (p == obj.end()) return true;
  if (!p->is_number()) return false;
  out = p->get<double>();
  return true;
}

// Narrowing that saturates to infinity instead of leaving the out-of-range
// conversion to the compiler.
float toFloat(double d) {
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

bool parseMemoryRecord(const std::string& line, MemoryRecord& record) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  MemoryRecord r;
  double importance = 0.5;
  if (!readString(j, "id", r.id) || !readString(j, "domain", r.domain) || !readString(j, "type", r.type) ||
      !readString(j, "text", r.text) || !readNumber(j, "importance", importance) ||
      !readNumber(j, "age_hours", r.age_hours)) {
    return false;
  }
  if (r.id.empty() || r.text.empty()) return false;
  r.importance = toFloat(importance);
  record = std::move(r);
  return true;
}

bool readMemoryRecords(const std::string& path, std::vector<MemoryRecord>& records) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool tooLong = false;
  size_t number = 0;
  while (readBoundedLine(in, line, kMaxRecordBytes, tooLong)) {
    ++number;
    if (tooLong) {
      std::fprintf(stderr, "[skip] record larger than 1 MiB: line %zu\n", number);
      continue;
    }
    if (line.empty()) continue;
    MemoryRecord r;
    if (parseMemoryRecord(line, r)) records.push_back(std::move(r));
  }
  return !records.empty();
}

}  // namespace mnemora
