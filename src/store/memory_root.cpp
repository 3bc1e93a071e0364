/*
 * Joins path strings below the memory root and tests names meant to become part of them. The path
 * builders check nothing and touch no disk, so a caller tests an id first, as appendHistory does
 * with isSafeName before it calls historyPath.
 */
#include "store/store.h"

namespace mnemora {

std::string entryDir(const std::string& root, const MemoryEntry& e) {
  std::string d = root + "/ltm/" + e.domain;
  // A cluster equal to the domain adds no level: domain "global" with cluster "a/b" gives
  // ltm/global/a/b, with cluster "global" just ltm/global.
  if (!e.cluster.empty() && e.cluster != e.domain) d += "/" + e.cluster;
  return d;
}

std::string entryPath(const std::string& root, const MemoryEntry& e) {
  return entryDir(root, e) + "/" + e.id + ".md";
}

std::string stmPath(const std::string& root, const std::string& domain, const std::string& session) {
  return root + "/stm/" + domain + "/" + session + ".jsonl";
}

std::string archivePath(const std::string& root, const std::string& id) { return root + "/archive/" + id + ".md"; }
std::string pendingPath(const std::string& root, const std::string& id) { return root + "/pending/" + id + ".md"; }
std::string versionsDir(const std::string& root, const std::string& id) { return root + "/meta/versions/" + id; }
std::string historyPath(const std::string& root, const std::string& id) { return root + "/history" + "/" + id + ".md"; }
std::string indexPath(const std::string& root) { return root + "/meta/index.db"; }

namespace {
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
}  // namespace

bool isSafeName(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s)
    if (!isNameByte(c)) return false;
  // Single dots pass, but two in a row are refused anywhere, so "v1.2" is accepted and "a..b" is
  // not.
  return s.find("..") == std::string::npos;
}

// Empty passes, since entryDir then adds no level.
bool isSafeCluster(const std::string& s) {
  for (unsigned char c : s)
    if (!isNameByte(c) && c != '/') return false;
  return s.find("..") == std::string::npos;
}

bool isJournalKey(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7F) return false;
    // Without dots and separators a key stays one path component.
    if (c == '.' || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

}  // namespace mnemora
