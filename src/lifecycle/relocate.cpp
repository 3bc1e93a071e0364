#include <cstdio>
#include <filesystem>

#include "lifecycle/internal.h"

namespace mnemora {

namespace fs = std::filesystem;

// Moves refuse to cross file systems: no copy-then-remove order keeps the
// memory in exactly one place through a crash, and a memory left where it
// was is picked up by the next pass.
bool relocateFile(const std::string& from, const std::string& to, const std::string& bytes) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return false;  // would remove what was just written
  if (pathKind(from) != PathKind::kFile) return false;
  std::string original;
  if (!readFile(from, original)) return false;
  const std::string toDir = fs::path(to).parent_path().string();
  if (!toDir.empty() && !makeDirectories(toDir)) return false;
  // The new content replaces the source in place, then one rename moves it:
  // at every moment the memory is in exactly one file.
  if (bytes != original && !writeFileAtomic(from, bytes)) return false;
  if (renameFile(from, to)) return true;
  // The rename itself may have been done with only a directory sync failing.
  if (pathKind(from) == PathKind::kMissing) return true;
  if (bytes != original) writeFileAtomic(from, original);
  return false;
}

std::string sourcePathOf(const std::string& root, const MemoryEntry& entry) {
  return entry.path.empty() ? entryPath(root, entry) : entry.path;
}

bool moveThenRewrite(const std::string& from, const std::string& to, const std::string& bytes) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return false;
  if (pathKind(from) != PathKind::kFile) return false;
  std::string original;
  if (!readFile(from, original)) return false;
  const std::string toDir = fs::path(to).parent_path().string();
  if (!toDir.empty() && !makeDirectories(toDir)) return false;
  if (!renameFile(from, to) && pathKind(from) != PathKind::kMissing) return false;
  if (bytes == original || writeFileAtomic(to, bytes)) return true;
  // The new header could not be written: the file goes back unchanged.
  if (renameFile(to, from)) return false;
  return true;  // archived, with its old header
}

bool archiveEntry(const std::string& root, const MemoryEntry& entry) {
  // The id names the archive file; anything but a plain name could leave archive/.
  if (!isSafeName(entry.id)) return false;
  if (!staysInRoot(root, archivePath(root, entry.id)) || !staysInRoot(root, sourcePathOf(root, entry))) return false;
  MemoryEntry archived = entry;
  archived.state = "archive";
  // Out of the tree first, then the new header: a crash in between leaves an
  // archived file with its old header, never a live file marked archived
  // (which queries would skip for good).
  return moveThenRewrite(sourcePathOf(root, entry), archivePath(root, entry.id), formatEntryFile(archived, entry.body));
}

void printLine(const std::string& text) {
  // One line: control bytes in the text (ids, names) are escaped, so only
  // the closing line feed ends it.
  const bool closed = !text.empty() && text.back() == '\n';
  std::string line = escapeControlBytes(closed ? text.substr(0, text.size() - 1) : text);
  if (closed) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace mnemora
