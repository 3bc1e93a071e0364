// The life of a memory: the importance gate and short-term journals, and (as
// they are built) the long-term write, consolidation and maintenance passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace mnemora {

// ---- Importance gate and short-term journal ----
struct StmItem {
  int64_t ts = 0;
  std::string text;
  float imp = 0.0f;
};

constexpr float kGateAccept = 1.0f;

float gateScore(const std::string& text);
// One journal line, LF-terminated, exactly as it is appended.
std::string formatStmLine(int64_t ts, float imp, const std::string& text);
bool stmAppend(const std::string& root, const std::string& domain, const std::string& session,
               const std::string& text, float imp);
bool stmRead(const std::string& root, const std::string& domain, const std::string& session,
             std::vector<StmItem>& items);
// Parses one journal line; false when the line is to be skipped.
bool parseStmLine(const std::string& line, StmItem& item);

}  // namespace mnemora
