// Which host-supplied files an import may read: only existing, moderately
// sized files of the expected kind under the user's own directories or the
// memory root, so a request cannot make the service read arbitrary files.
#include <cstdlib>
#include <filesystem>

#include "serve/serve.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Absolute, "." and ".." resolved, links followed as far as they exist.
std::string canonicalForm(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return "";
  return p.string();
}

bool isInside(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path[root.size()] == '/' || root.back() == '/';
}

}  // namespace

bool isSafeImportPath(const std::string& root, const std::string& path, const std::vector<std::string>& extensions) {
  // Only absolute paths: a relative one would depend on the service's
  // working directory.
  if (path.size() < 3 || path.size() > 1024 || path[0] != '/') return false;
  const std::string lower = lowerAscii(path);
  bool typed = false;
  for (const std::string& ext : extensions) {
    if (ext.size() < lower.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      typed = true;
      break;
    }
  }
  if (!typed) return false;

  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > static_cast<uintmax_t>(kMaxImportBytes)) return false;

  // The user's directories as this system names them, then the memory root.
  std::vector<std::string> allowed;
  for (const char* name : {"USERPROFILE", "TEMP", "TMP"}) {
    if (const char* v = std::getenv(name)) allowed.emplace_back(v);
  }
  allowed.push_back(homeDir());
  allowed.push_back(tempDir());
  allowed.push_back(root);

  const std::string target = canonicalForm(path);
  if (target.empty()) return false;
  for (const std::string& dir : allowed) {
    if (dir.empty()) continue;
    if (isInside(target, canonicalForm(dir))) return true;
  }
  return false;
}

}  // namespace mnemora
