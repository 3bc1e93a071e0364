// Version snapshots of a memory's text under meta/versions/<id>/.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

// JSON string contents: quote, backslash and control bytes escaped.
std::string jsonEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

bool endsWithMd(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 3, 3, ".md") == 0;
}

}  // namespace

std::string formatVersionSidecar(const MemoryEntry& e) {
  return "{\"id\":\"" + jsonEscape(e.id) + "\",\"domain\":\"" + jsonEscape(e.domain) + "\",\"type\":\"" +
         jsonEscape(e.type) + "\",\"cluster\":\"" + jsonEscape(e.cluster) + "\",\"importance\":" +
         formatG(e.importance) + ",\"created\":" + std::to_string(e.created) + ",\"reads\":" +
         std::to_string(e.reads) + ",\"level\":" + std::to_string(e.level) + "}";
}

bool listVersions(const std::string& dir, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::vector<std::string> found;
  bool ok = true;
  while (it != fs::directory_iterator()) {
    std::string name = it->path().filename().string();
    if (endsWithMd(name)) {
      // A link is not a version: its target lies wherever it points.
      bool regular = fs::is_regular_file(it->symlink_status(ec));
      if (ec) {
        ok = false;
        break;
      }
      if (regular) found.push_back(name.substr(0, name.size() - 3));
    }
    it.increment(ec);
    if (ec) {
      ok = false;
      break;
    }
  }
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
  return ok;
}

bool snapshotVersionAt(const std::string& root, const MemoryEntry& entry, const std::string& text, int keep,
                       int64_t time) {
  if (!isSafeName(entry.id) || text.empty()) return false;
  const std::string dir = versionsDir(root, entry.id);
  // A link at meta/, meta/versions/ or meta/versions/<id> would make the
  // snapshot, and the pruning after it, act on files outside the root.
  if (!staysInRoot(root, dir)) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !staysInRoot(root, dir)) return false;

  // Same-second snapshots get "_1" .. "_99"; past that the last name is reused.
  const std::string stamp = std::to_string(time);
  std::string name = stamp;
  for (int i = 1;; ++i) {
    bool taken = fs::exists(dir + "/" + name + ".md", ec);
    if (ec) return false;
    if (!taken || i >= 100) break;
    name = stamp + "_" + std::to_string(i);
  }

  if (!writeFileAtomic(dir + "/" + name + ".md", text)) return false;
  writeFileAtomic(dir + "/" + name + ".meta.json", formatVersionSidecar(entry));

  std::vector<std::string> names;
  if (!listVersions(dir, names)) return false;
  if (keep < 0) keep = 0;
  if (names.size() > static_cast<size_t>(keep)) {
    const size_t drop = names.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < drop; ++i) {
      // removeFile unlinks a link itself, never the file it points to.
      removeFile(dir + "/" + names[i] + ".md");
      removeFile(dir + "/" + names[i] + ".meta.json");
    }
  }
  return true;
}

bool snapshotVersion(const std::string& root, const MemoryEntry& entry, const std::string& text, int keep) {
  return snapshotVersionAt(root, entry, text, keep, nowSeconds());
}

}  // namespace mnemora
