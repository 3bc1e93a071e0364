// The one place that calls open, write, fsync, rename, unlink and rmdir on
// files under the memory root.
#include "platform/files.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace mnemora {

namespace {

struct FaultState {
  std::mutex mu;
  FileFaults plan;
  int64_t calls = 0;
  std::map<std::string, int64_t> unsyncedFrom;  // path -> length before unsynced appends (-1: did not exist)
};

FaultState& faults() {
  static FaultState* state = new FaultState;
  return *state;
}

// Counts one mutating call; false when the fault plan says it fails.
bool callAllowed() {
  FaultState& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  ++f.calls;
  if (f.plan.failFromCall > 0 && f.calls >= f.plan.failFromCall) {
    errno = EIO;
    return false;
  }
  return true;
}

std::string parentOf(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool fsyncPath(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace

bool syncDirectory(const std::string& dir) {
  if (!callAllowed()) return false;
  return fsyncPath(dir.empty() ? "." : dir);
}

bool syncParentDirectory(const std::string& path) { return syncDirectory(parentOf(path)); }

std::string stagingName(const std::string& path, const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  return path + tag + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

bool writeFileAtomic(const std::string& path, const std::string& bytes, int mode) {
  if (!callAllowed()) return false;
  const std::string tmp = stagingName(path, ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // rename replaces a symbolic link at `path` itself, never its target.
  if (!ok || !callAllowed() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return syncParentDirectory(path);
}

namespace {

enum class Created { kCreated, kExists, kFailed, kNoLinks };

// A missing file appears with its first record whole: the record is written
// to a staging file that is then linked into place. A process killed between
// the creation of the file and its first write would otherwise leave an
// empty file, which readers of record files take for a torn one. A staging
// file left by a kill carries the ".tmp" mark of every other leftover. On a
// file system without hard links (FAT, many network mounts) the file is
// created in place as before.
Created createWithRecord(const std::string& path, const std::string& bytes) {
  const std::string tmp = stagingName(path, ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Created::kFailed;
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  ok = (::close(fd) == 0) && ok;
  // link never replaces: a file (or link) made meanwhile by another
  // appender stays, and the record is appended to it instead.
  const int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) {
    FaultState& f = faults();
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.plan.trackUnsynced && f.unsyncedFrom.find(path) == f.unsyncedFrom.end()) f.unsyncedFrom[path] = -1;
    return Created::kCreated;
  }
  if (!ok) return Created::kFailed;
  if (linkErr == EEXIST) return Created::kExists;
  const bool noLinks = linkErr == EPERM || linkErr == ENOTSUP || linkErr == ENOSYS;
  return noLinks ? Created::kNoLinks : Created::kFailed;
}

}  // namespace

bool appendFile(const std::string& path, const std::string& bytes) {
  if (!callAllowed()) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const Created created = createWithRecord(path, bytes);
    if (created == Created::kCreated || created == Created::kFailed) return created == Created::kCreated;
    const int create = created == Created::kNoLinks ? O_CREAT : 0;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | create, 0644);
  }
  if (fd < 0) return false;
  {
    FaultState& f = faults();
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.plan.trackUnsynced && f.unsyncedFrom.find(path) == f.unsyncedFrom.end()) {
      struct stat st;
      f.unsyncedFrom[path] = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
  }
  // One write call: concurrent appenders never interleave inside a record.
  ssize_t w;
  do {
    w = ::write(fd, bytes.data(), bytes.size());
  } while (w < 0 && errno == EINTR);
  bool ok = w == static_cast<ssize_t>(bytes.size());
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool appendLine(const std::string& path, const std::string& record) {
  if (!callAllowed()) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Nobody else appends: the end seen here is the end the record is written
  // at, and a failed write can be cut back to it.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  bool ok = end >= 0;
  if (ok) {
    FaultState& f = faults();
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.plan.trackUnsynced && f.unsyncedFrom.find(path) == f.unsyncedFrom.end()) f.unsyncedFrom[path] = end;
  }
  std::string bytes;
  if (ok && end > 0) {
    char last = '\n';
    ok = ::pread(fd, &last, 1, end - 1) == 1;
    if (ok && last != '\n') bytes += '\n';
  }
  bytes += record;
  ok = ok && writeAll(fd, bytes.data(), bytes.size());
  if (!ok && end >= 0 && ::ftruncate(fd, end) != 0) {
    // Nothing more to do: readers skip a torn line.
  }
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  if (!callAllowed()) return false;
  bool done = false;
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    done = true;
  } else if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
#endif
  if (!done) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) {
      errno = EEXIST;
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  return syncParentDirectory(to) && syncParentDirectory(from);
}

bool renameFile(const std::string& from, const std::string& to, bool* crossDevice) {
  if (crossDevice) *crossDevice = false;
  if (!callAllowed()) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (crossDevice) *crossDevice = errno == EXDEV;
    return false;
  }
  return syncParentDirectory(to) && syncParentDirectory(from);
}

bool removeFile(const std::string& path) {
  if (!callAllowed()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT;
  return syncParentDirectory(path);
}

bool removeEmptyDirectory(const std::string& path) {
  if (!callAllowed()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  // rmdir itself never follows a link and never removes what is not empty.
  if (::rmdir(path.c_str()) != 0) return errno == ENOENT;
  return syncParentDirectory(path);
}

PathKind pathKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kError;
  if (S_ISLNK(st.st_mode)) return PathKind::kSymlink;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

namespace {

PathKind kindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return PathKind::kSymlink;
  if (S_ISREG(mode)) return PathKind::kFile;
  if (S_ISDIR(mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

// Lists the directory open at `fd` (taken over and closed here) whose path
// is `dir`, entering subdirectories through descriptors relative to their
// parent so no lookup walks the whole path again.
bool listOpenDirectory(int fd, const std::string& dir, std::vector<TreeName>& names) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (true) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    PathKind kind;
    switch (e->d_type) {
      case DT_LNK: kind = PathKind::kSymlink; break;
      case DT_REG: kind = PathKind::kFile; break;
      case DT_DIR: kind = PathKind::kDirectory; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since the directory was read
          ok = false;
          break;
        }
        kind = kindOfMode(st.st_mode);
        break;
      }
      default: kind = PathKind::kOther; break;
    }
    if (!ok) break;
    std::string path = dir + "/" + name;
    names.push_back({path, kind});
    if (kind != PathKind::kDirectory) continue;
    const int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 || !listOpenDirectory(sub, path, names)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool listTree(const std::string& dir, std::vector<TreeName>& names) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return listOpenDirectory(fd, dir, names);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<int64_t>(st.st_size);
  s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

}  // namespace

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs && a.inode == b.inode &&
         a.device == b.device;
}

bool regularFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp = stampOf(st);
  return true;
}

StampReader::~StampReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool StampReader::stamp(const std::string& path, FileStamp& stamp) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return regularFileStamp(path, stamp);
  if (fd_ < 0 || path.compare(0, slash, dir_) != 0 || dir_.size() != slash) {
    if (fd_ >= 0) ::close(fd_);
    dir_.assign(path, 0, slash);
    // The directory is resolved as a whole-path lookup would resolve it.
    fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd_ < 0) return regularFileStamp(path, stamp);
  struct stat st;
  if (::fstatat(fd_, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp = stampOf(st);
  return true;
}

ReadStatus readRegularFile(const std::string& path, int64_t maxBytes, std::string& bytes, FileStamp* stamp) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? ReadStatus::kNotRegular : ReadStatus::kFailed;
  struct stat st;
  ReadStatus status = ReadStatus::kRead;
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && stamp != nullptr) *stamp = stampOf(st);
  if (!statted) {
    status = ReadStatus::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    status = ReadStatus::kNotRegular;
  } else if (st.st_size > maxBytes) {
    status = ReadStatus::kTooLarge;
  } else {
    // A file that grows while it is read is cut at maxBytes + 1 and refused.
    bytes.reserve(static_cast<size_t>(st.st_size) + 1);
    adviseLargePages(bytes.data(), bytes.capacity());  // a large file: far fewer faults
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (true) {
      if (have == bytes.size()) {
        if (static_cast<int64_t>(have) > maxBytes) break;
        bytes.resize(std::min<size_t>(have * 2 + 64, static_cast<size_t>(maxBytes) + 1));
      }
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = ReadStatus::kFailed;
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    if (status == ReadStatus::kRead && static_cast<int64_t>(have) > maxBytes) status = ReadStatus::kTooLarge;
  }
  ::close(fd);
  if (status != ReadStatus::kRead) bytes.clear();
  return status;
}

void setFileFaults(const FileFaults& plan) {
  FaultState& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.plan = plan;
  f.calls = 0;
  f.unsyncedFrom.clear();
}

int64_t fileCallsMade() {
  FaultState& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  return f.calls;
}

size_t dropUnsyncedData() {
  FaultState& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  size_t cut = 0;
  for (const auto& [path, length] : f.unsyncedFrom) {
    if (length <= 0 ? ::unlink(path.c_str()) == 0 : ::truncate(path.c_str(), length) == 0) ++cut;
  }
  f.unsyncedFrom.clear();
  return cut;
}

}  // namespace mnemora
