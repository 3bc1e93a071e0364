// Shared by the fuzz targets: a scratch directory for targets that need
// files, created once per process and removed when it exits.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mnemora::fuzz {

// A fresh directory under $TMPDIR (or /tmp). HOME and the temporary-directory
// variables point into it too, so nothing a target runs can reach a path
// outside it through its defaults.
inline const std::string& scratchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/mnemora-fuzz-XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    std::string dir = templ;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("TEMP", dir.c_str(), 1);
    ::setenv("TMP", dir.c_str(), 1);
    ::setenv("USERPROFILE", dir.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchRoot(), ec);
    });
    return dir;
  }());
  return root;
}

// A file that lives in memory, opened by path like any other: readers that
// take a path see each input without a disk write per input (truncating a
// real file costs milliseconds here, a hundred times the parse).
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("mnemora-fuzz", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void assign(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

inline std::string asString(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace mnemora::fuzz
