#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "lifecycle/internal.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Different file systems: the target is written and synced first, so a crash
// leaves two copies at worst, never none.
bool copyThenRemove(const std::string& from, const std::string& to, const std::string& bytes) {
  std::error_code ec;
  std::string previous;
  const bool hadTarget = fs::is_regular_file(to, ec) && readFile(to, previous);
  if (!writeFileAtomic(to, bytes)) return false;
  if (::unlink(from.c_str()) == 0 || errno == ENOENT) {
    syncDirectory(fs::path(from).parent_path().string());
    return true;
  }
  if (hadTarget) {
    writeFileAtomic(to, previous);
  } else {
    fs::remove(to, ec);
  }
  return false;
}

}  // namespace

bool relocateFile(const std::string& from, const std::string& to, const std::string& bytes) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return false;  // would remove what was just written
  std::string original;
  if (!readFile(from, original)) return false;
  const std::string toDir = fs::path(to).parent_path().string();
  if (!toDir.empty() && !makeDirectories(toDir)) return false;
  // The new content replaces the source in place, then one rename moves it:
  // at every moment the memory is in exactly one file.
  if (bytes != original && !writeFileAtomic(from, bytes)) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) {
    syncDirectory(toDir);
    syncDirectory(fs::path(from).parent_path().string());
    return true;
  }
  const bool otherDevice = errno == EXDEV;
  if (otherDevice && copyThenRemove(from, to, bytes)) return true;
  if (bytes != original) writeFileAtomic(from, original);
  return false;
}

std::string sourcePathOf(const std::string& root, const MemoryEntry& entry) {
  return entry.path.empty() ? entryPath(root, entry) : entry.path;
}

bool moveThenRewrite(const std::string& from, const std::string& to, const std::string& bytes) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return false;
  std::string original;
  if (!readFile(from, original)) return false;
  const std::string toDir = fs::path(to).parent_path().string();
  if (!toDir.empty() && !makeDirectories(toDir)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == EXDEV) return copyThenRemove(from, to, bytes);
    return false;
  }
  syncDirectory(toDir);
  syncDirectory(fs::path(from).parent_path().string());
  if (bytes == original || writeFileAtomic(to, bytes)) return true;
  // The new header could not be written: the file goes back unchanged.
  if (::rename(to.c_str(), from.c_str()) == 0) {
    syncDirectory(fs::path(from).parent_path().string());
    syncDirectory(toDir);
    return false;
  }
  return true;  // archived, with its old header
}

bool archiveEntry(const std::string& root, const MemoryEntry& entry) {
  // The id names the archive file; anything but a plain name could leave archive/.
  if (!isSafeName(entry.id)) return false;
  MemoryEntry archived = entry;
  archived.state = "archive";
  // Out of the tree first, then the new header: a crash in between leaves an
  // archived file with its old header, never a live file marked archived
  // (which queries would skip for good).
  return moveThenRewrite(sourcePathOf(root, entry), archivePath(root, entry.id), formatEntryFile(archived, entry.body));
}

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mnemora
