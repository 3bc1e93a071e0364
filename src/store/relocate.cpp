// Moving an entry file to another directory with a new header. The memory
// must never be in two places or in none: the new bytes are staged and synced
// beside the target first, then the source is renamed onto the target (one
// atomic step), then the staged bytes replace it (another atomic step).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

void syncDirectory(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// rename() that refuses to replace an existing target, so a move can never
// overwrite another memory's file.
bool renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool relocateEntryFile(const std::string& from, const std::string& to, const MemoryEntry& entry,
                       const std::string& body) {
  try {
    std::string dir = fs::path(to).parent_path().string();
    if (!dir.empty() && !makeDirectories(dir)) return false;
    const std::string staged = to + ".moving";
    std::error_code ec;
    if (!writeEntryFileAt(staged, entry, body)) {
      if (fs::is_regular_file(fs::symlink_status(staged, ec))) fs::remove(staged, ec);
      return false;
    }
    if (fs::equivalent(from, to, ec)) {
      if (::rename(staged.c_str(), to.c_str()) != 0) {
        fs::remove(staged, ec);
        return false;
      }
      syncDirectory(to);
      return true;
    }
    if (!renameNoReplace(from, to)) {
      fs::remove(staged, ec);
      return false;
    }
    syncDirectory(to);
    syncDirectory(from);
    if (::rename(staged.c_str(), to.c_str()) != 0) {
      // Put the untouched file back where it was.
      if (::rename(to.c_str(), from.c_str()) == 0) {
        syncDirectory(from);
        syncDirectory(to);
      }
      fs::remove(staged, ec);
      return false;
    }
    syncDirectory(to);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mnemora
