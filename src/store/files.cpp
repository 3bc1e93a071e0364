// Store-side file helpers: directories, whole-file reads and the check that
// keeps every write inside the memory root.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

bool makeDirectories(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

bool readFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  bytes = ss.str();
  return true;
}

namespace {

// Absolute, lexically normal form ("a/./b/../c" -> "/cwd/a/c").
fs::path normalPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) abs = fs::path(p);
  return abs.lexically_normal();
}

}  // namespace

bool staysInRoot(const std::string& root, const std::string& path) {
  try {
    if (root.empty() || path.empty()) return false;
    const fs::path base = normalPath(root);
    const fs::path target = normalPath(path);
    auto b = base.begin(), t = target.begin();
    for (; b != base.end(); ++b, ++t) {
      if (b->empty()) continue;  // the trailing "" of "dir/"
      if (t == target.end() || *b != *t) return false;
    }
    // Every component below the root must be a real directory or file (or
    // not exist yet); a link would lead the write elsewhere.
    fs::path walk = base;
    bool any = false;
    for (; t != target.end(); ++t) {
      if (t->empty() || *t == ".") continue;
      if (*t == "..") return false;
      walk /= *t;
      any = true;
      PathKind k = pathKind(walk.string());
      if (k == PathKind::kMissing) return true;
      if (k == PathKind::kSymlink || k == PathKind::kError || k == PathKind::kOther) return false;
    }
    return any;
  } catch (...) {
    return false;
  }
}

std::string findEntryFile(const std::string& root, const MemoryEntry& header, const std::string& storedPath) {
  auto holdsId = [&](const std::string& p) {
    if (p.empty() || !staysInRoot(root + "/ltm", p) || pathKind(p) != PathKind::kFile) return false;
    std::ifstream in(p, std::ios::binary);
    MemoryEntry e;
    std::string body;
    return in && parseEntryFile(in, e, body) && e.id == header.id;
  };
  if (!isSafeName(header.id)) return "";
  if (holdsId(storedPath)) return storedPath;
  if (isSafeName(header.domain) && isSafeCluster(header.cluster)) {
    const std::string byHeader = entryPath(root, header);
    if (holdsId(byHeader)) return byHeader;
  }
  std::vector<MemoryEntry> scanned;
  scanLtm(root, scanned);
  for (const MemoryEntry& s : scanned)
    if (s.id == header.id) return s.path;
  return "";
}

}  // namespace mnemora
