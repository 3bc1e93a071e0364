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

}  // namespace

bool scanEntries(const std::string& dir, std::vector<MemoryEntry>& out) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  const fs::recursive_directory_iterator end;
  while (it != end) {
    const fs::path p = it->path();
    std::error_code sec;
    fs::file_status st = fs::status(p, sec);
    if (sec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::unknown) return false;
    if (fs::is_regular_file(st) && hasMdExtension(p)) {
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
    it.increment(ec);
    if (ec) return false;
  }
  return true;
}

bool scanLtm(const std::string& root, std::vector<MemoryEntry>& out) { return scanEntries(root + "/ltm", out); }

}  // namespace mnemora
