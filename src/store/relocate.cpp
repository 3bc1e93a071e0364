// Moving an entry file to another directory with a new header. The memory
// must never be in two places or in none: the new bytes are staged and synced
// beside the target first, then the source is renamed onto the target (one
// atomic step), then the staged bytes replace it (another atomic step).
#include <filesystem>

#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

bool relocateEntryFile(const std::string& from, const std::string& to, const MemoryEntry& entry,
                       const std::string& body) {
  try {
    std::string dir = fs::path(to).parent_path().string();
    if (!dir.empty() && !makeDirectories(dir)) return false;
    // Unique per process and call: a leftover of a crashed move, or another
    // process moving the same memory, never blocks or replaces this copy.
    const std::string staged = stagingName(to, ".moving");
    std::error_code ec;
    if (!writeEntryFileAt(staged, entry, body)) {
      removeFile(staged);
      return false;
    }
    if (fs::equivalent(from, to, ec)) {
      if (!renameFile(staged, to)) {
        removeFile(staged);
        return false;
      }
      return true;
    }
    if (!renameNoReplace(from, to)) {
      // The rename may have happened with only the directory sync failing:
      // then the file is at `to` and must be treated as moved back.
      if (pathKind(from) == PathKind::kMissing && pathKind(to) == PathKind::kFile) renameFile(to, from);
      removeFile(staged);
      return false;
    }
    if (!renameFile(staged, to)) {
      // Put the untouched file back where it was.
      if (pathKind(staged) == PathKind::kFile) renameFile(to, from);
      removeFile(staged);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mnemora
