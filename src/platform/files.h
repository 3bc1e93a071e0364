// The file layer: every write, append, move and removal of a file under the
// memory root goes through these calls, and only this layer calls open,
// fsync, rename, unlink and rmdir. Each call checks every result and returns false
// on any failure; none of them follows a symbolic link at the final path
// component (callers check the directories above it, see the store's
// `staysInRoot`).
//
// Durability contract:
// - writeFileAtomic: temporary file in the same directory, fsync, rename,
//   directory fsync. A crash leaves the old or the new file, never a mix.
// - appendFile: one write on an O_APPEND descriptor, no fsync (logs and
//   journals accept losing their last record in a power cut, never a torn
//   record from a concurrent writer). A short write is a failure. A missing
//   file is staged and linked into place with its first record, so a crash
//   never leaves it empty.
// - appendLine: like appendFile for a single (locked) appender, which also
//   repairs a missing final line feed and undoes its own partial write.
// - renameNoReplace / renameFile: one atomic rename, then both directories
//   are synced.
//
// Tests replace the layer's behaviour through `FileFaults`: fail the Nth call
// from now on, or remember what was not synced so `dropUnsyncedData` can
// undo it as a power cut would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mnemora {

// Replaces `path` with `bytes` as described above, the new file created with
// permission bits `mode`. A symbolic link at `path` is replaced by the file,
// never written through.
bool writeFileAtomic(const std::string& path, const std::string& bytes, int mode = 0644);
// Appends `bytes` to `path` (created when missing) with one write. False
// when `path` is a symbolic link or not every byte was written.
bool appendFile(const std::string& path, const std::string& bytes);
// Appends the line `record` to `path` (created when missing), first adding a
// line feed when the file does not end with one, so a torn last line left by
// a crashed writer never swallows the record. The caller keeps other
// appenders out (the end seen here must stay the end); a write that fails
// part way is cut back to that end. False when `path` is a symbolic link or
// the record could not be written whole.
bool appendLine(const std::string& path, const std::string& record);
// A name beside `path` that no other process or call uses for staging:
// path + tag + "<pid>_<n>", n counting the calls of this process.
std::string stagingName(const std::string& path, const std::string& tag);
// fsyncs the directory itself (not its parent).
bool syncDirectory(const std::string& dir);
// fsyncs the directory that holds `path`.
bool syncParentDirectory(const std::string& path);
// rename() that never replaces an existing target.
bool renameNoReplace(const std::string& from, const std::string& to);
// rename() that replaces a target file; the cross-device case fails with
// `crossDevice` set so the caller can choose how to copy.
bool renameFile(const std::string& from, const std::string& to, bool* crossDevice = nullptr);
// Removes a file or a symbolic link (never what a link points to, never a
// directory) and syncs its directory. True when nothing is left at `path`.
bool removeFile(const std::string& path);

// Removes an empty directory (never a link to one, never one with anything
// in it) and syncs its parent. True when nothing is left at `path`.
bool removeEmptyDirectory(const std::string& path);

// Kinds of what a path names, without following a final symbolic link.
enum class PathKind { kMissing, kFile, kDirectory, kSymlink, kOther, kError };
PathKind pathKind(const std::string& path);

// One name found below a directory: its path (the directory's path, "/",
// the name) and what it is, a link not followed.
struct TreeName {
  std::string path;
  PathKind kind = PathKind::kOther;
};
// Appends every name below `dir` depth first in directory order: each
// subdirectory's names come right after the subdirectory itself. Links to
// directories are listed, never entered; a name that vanishes while it is
// looked at is left out. False when a directory cannot be opened or read
// (what was listed before stays in `names`).
bool listTree(const std::string& dir, std::vector<TreeName>& names);
// Size in bytes of a regular file (not following links); -1 on error.
int64_t fileSize(const std::string& path);

// What the file system says about one regular file, enough to tell that it
// changed: a rewrite in place moves the times (or the size), a replacement
// by rename brings another inode. Times in nanoseconds since the epoch.
struct FileStamp {
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
};
bool operator==(const FileStamp& a, const FileStamp& b);
// The stamp of the regular file at `path` without following a link there;
// false for anything else (missing, a link, a directory, an error).
bool regularFileStamp(const std::string& path, FileStamp& stamp);

// regularFileStamp for many paths in a row: each name is looked up from its
// directory, held open while the following paths lie in the same directory,
// instead of walking the whole path again. One per thread.
class StampReader {
 public:
  StampReader() = default;
  ~StampReader();
  StampReader(const StampReader&) = delete;
  StampReader& operator=(const StampReader&) = delete;
  bool stamp(const std::string& path, FileStamp& stamp);

 private:
  std::string dir_;
  int fd_ = -1;
};

// Reads a whole regular file without following a link at `path`: the size
// is taken from the opened file, so the file read is the file measured. With
// `stamp`, the opened file's stamp taken before the first byte is read (so a
// change made during the read shows as a different stamp later).
enum class ReadStatus { kRead, kTooLarge, kNotRegular, kFailed };
ReadStatus readRegularFile(const std::string& path, int64_t maxBytes, std::string& bytes, FileStamp* stamp = nullptr);

// ---- Fault simulation for tests ----
struct FileFaults {
  // When > 0, the Nth mutating call from now on (1 = the next one) and every
  // later one fail as an I/O error would, leaving what a failed call leaves.
  int64_t failFromCall = 0;
  // Remember appended bytes and renames that no sync has made durable.
  bool trackUnsynced = false;
};
// Installs the plan (resetting the call count and the unsynced record).
void setFileFaults(const FileFaults& faults);
// Mutating calls made since setFileFaults.
int64_t fileCallsMade();
// Undoes, as a power cut would, every append not followed by a sync of the
// file: each such file is cut back to its last synced length. Returns the
// number of files cut. Only meaningful with trackUnsynced.
size_t dropUnsyncedData();

}  // namespace mnemora
