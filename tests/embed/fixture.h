// Paths and small helpers shared by the embedding tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/support.h"

namespace mnemora::test {

inline std::string tinyFile(const std::string& name) { return std::string(MNEMORA_FIXTURE_DIR) + "/tiny/" + name; }

// The reference conversion kept beside the repository for checks; absent on
// most machines.
inline std::string referenceFile(const std::string& name) {
  return std::string(MNEMORA_SOURCE_DIR) + "/../shared/models/use-lite/" + name;
}

inline nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(readAll(path)); }

// Writes doc to dir/name and returns the path.
inline std::string writeJson(const TempDir& dir, const std::string& name, const nlohmann::json& doc) {
  writeAll(dir / name, doc.dump());
  return dir / name;
}

}  // namespace mnemora::test
