/*
 * Keeps a session's short-term journal as a file of JSON lines, one item per line. An append
 * checks the keys, takes the root's writer lock, checks the path and adds one formatted line; a
 * read takes no lock and passes over lines that do not parse. formatStmLine and parseStmLine are
 * the two ends of the same format, so a change to one must suit the other.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

std::string formatStmLine(int64_t ts, float imp, const std::string& text) {
  std::string s = "{\"ts\":" + std::to_string(ts) + ",\"imp\":" + formatG(imp) + ",\"text\":\"";
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up fail the c < 0x20 test and are
  // copied as they are; as signed values they would be negative and get escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\t': s += "\\t"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += "\"}\n";
  return s;
}

StmAppendResult appendStmItem(const std::string& root, const std::string& domain, const std::string& session,
                              const std::string& text, float imp) {
  // Both keys become parts of the path, so they are checked before any path is built or lock
  // taken.
  if (!isJournalKey(domain) || !isJournalKey(session)) return kStmBadKey;
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kStmBusy;
  std::string path = stmPath(root, domain, session);
  // A link at stm/, stm/<domain>/ or the journal would carry the text outside.
  if (!staysInRoot(root, path)) return kStmWriteFailed;
  if (!makeDirectories(root + "/stm/" + domain) || !staysInRoot(root, path)) return kStmWriteFailed;
  // Under the lock nobody else appends: a torn last line left by a crashed
  // writer gets its line feed, and a failed write is cut back.
  if (!appendLine(path, formatStmLine(nowSeconds(), imp, text))) return kStmWriteFailed;
  return kStmAppended;
}

bool stmAppend(const std::string& root, const std::string& domain, const std::string& session,
               const std::string& text, float imp) {
  return appendStmItem(root, domain, session, text, imp) == kStmAppended;
}

// Missing members keep the StmItem defaults, while one of the wrong type rejects the line. item is
// assigned only at the end, so a rejected line leaves it untouched.
bool parseStmLine(const std::string& line, StmItem& item) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  StmItem it;
  if (auto p = j.find("ts"); p != j.end()) {
    if (p->is_number_float()) {
      double d = p->get<double>();
      // The bound lies just under the int64_t limit of about 9.223e18, because converting a double
      // outside that range is undefined. A value of 1.9 becomes 1.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
      it.ts = static_cast<int64_t>(std::trunc(d));
    } else if (p->is_number_unsigned()) {
      it.ts = static_cast<int64_t>(p->get<uint64_t>());
    } else if (p->is_number_integer()) {
      it.ts = p->get<int64_t>();
    } else {
      return false;
    }
  }
  if (auto p = j.find("text"); p != j.end()) {
    if (!p->is_string()) return false;
    it.text = p->get<std::string>();
  }
  if (auto p = j.find("imp"); p != j.end()) {
    if (p->is_number()) it.imp = p->get<float>();
    else if (p->is_boolean()) it.imp = p->get<bool>() ? 1.0f : 0.0f;
    else return false;
  }
  item = std::move(it);
  return true;
}

// Appends to items without clearing it. True means the journal could be opened, even if no line
// gave an item.
bool stmRead(const std::string& root, const std::string& domain, const std::string& session,
             std::vector<StmItem>& items) {
  const std::string path = stmPath(root, domain, session);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool tooLong = false;
  size_t number = 0;
  // A line above the record limit is passed over without being held whole.
  while (readBoundedLine(in, line, kMaxRecordBytes, tooLong)) {
    ++number;
    if (tooLong) {
      std::fprintf(stderr, "[skip] journal line larger than 1 MiB: %s line %zu\n", escapeControlBytes(path).c_str(),
                   number);
      continue;
    }
    if (line.empty()) continue;
    StmItem it;
    if (parseStmLine(line, it)) items.push_back(std::move(it));
  }
  return true;
}

}  // namespace mnemora
