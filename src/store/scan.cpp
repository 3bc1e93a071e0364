#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

bool hasMdExtension(const fs::path& p) {
  // path::extension treats ".md" alone as a stem, as the rule requires.
  return p.filename().extension() == ".md";
}

// Warnings go to standard error: standard output carries results and, in
// serve mode, the reply stream. Control bytes in the name are escaped.
void warnSkipped(const char* why, const std::string& path) {
  std::string line = "[skip] ";
  line += why;
  line += ": ";
  line += escapeControlBytes(path);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool scanEntries(const std::string& dir, std::vector<MemoryEntry>& out) {
  std::error_code ec;
  if (pathKind(dir) == PathKind::kSymlink) {
    warnSkipped("symbolic link", dir);
    return true;
  }
  if (!fs::exists(dir, ec)) return true;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  const fs::recursive_directory_iterator end;
  const size_t first = out.size();
  bool ok = true;
  while (it != end) {
    const fs::path p = it->path();
    std::error_code sec;
    // Links are never followed: a link to a file or a directory outside the
    // tree would bring in (and later let writers touch) foreign files.
    fs::file_status st = fs::symlink_status(p, sec);
    if (sec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::unknown) {
      ok = false;
      break;
    }
    if (fs::is_symlink(st)) {
      warnSkipped("symbolic link", p.string());
    } else if (fs::is_regular_file(st) && hasMdExtension(p)) {
      const int64_t size = fileSize(p.string());
      if (size > kMaxEntryFileBytes) {
        warnSkipped("entry file larger than 1 MiB", p.string());
      } else {
        std::ifstream in(p, std::ios::binary);
        if (in) {
          MemoryEntry e;
          std::string body;
          if (parseEntryFile(in, e, body)) {
            e.body = std::move(body);
            e.path = p.string();
            out.push_back(std::move(e));
          }
        }
      }
    }
    it.increment(ec);
    if (ec) {
      ok = false;
      break;
    }
  }
  // Directory listing order differs between file systems; sorted by path,
  // ties and similarity edges come out the same on every machine.
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                   [](const MemoryEntry& a, const MemoryEntry& b) { return a.path < b.path; });
  return ok;
}

bool scanLtm(const std::string& root, std::vector<MemoryEntry>& out) { return scanEntries(root + "/ltm", out); }

}  // namespace mnemora
