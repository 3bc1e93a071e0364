#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/files.h"
#include "platform/platform.h"
#include "store/scan_internal.h"
#include "store/store.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

bool hasMdExtension(const fs::path& p) {
  // path::extension treats ".md" alone as a stem, as the rule requires.
  return p.filename().extension() == ".md";
}

// What reading one listed entry file gave.
struct ReadOutcome {
  ReadStatus status = ReadStatus::kFailed;
  bool parsed = false;
  MemoryEntry entry;
};

void readListed(const std::vector<ListedFile>& listed, size_t from, size_t step, std::vector<ReadOutcome>& out) {
  std::string bytes;
  for (size_t i = from; i < listed.size(); i += step) {
    if (listed[i].link) continue;
    ReadOutcome& r = out[i];
    r.status = readRegularFile(listed[i].path, kMaxEntryFileBytes, bytes);
    if (r.status != ReadStatus::kRead) continue;
    std::istringstream in(bytes);
    std::string body;
    r.parsed = parseEntryFile(in, r.entry, body);
    if (r.parsed) {
      r.entry.body = std::move(body);
      r.entry.path = listed[i].path;
    }
  }
}

}  // namespace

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

int scanThreads(size_t files) { return files < kParallelScanFiles ? 1 : std::clamp(hardwareThreads(), 1, 4); }

bool listEntryTree(const std::string& dir, std::vector<ListedFile>& listed) {
  std::error_code ec;
  if (pathKind(dir) == PathKind::kSymlink) {
    warnSkipped("symbolic link", dir);
    return true;
  }
  if (!fs::exists(dir, ec)) return true;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return false;
  const fs::recursive_directory_iterator end;
  while (it != end) {
    std::error_code sec;
    // Links are never followed: a link to a file or a directory outside the
    // tree would bring in (and later let writers touch) foreign files.
    fs::file_status st = it->symlink_status(sec);
    if (sec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::unknown) return false;
    if (fs::is_symlink(st)) {
      listed.push_back({it->path().string(), true});
    } else if (fs::is_regular_file(st) && hasMdExtension(it->path())) {
      listed.push_back({it->path().string(), false});
    }
    it.increment(ec);
    if (ec) return false;
  }
  return true;
}

bool scanEntries(const std::string& dir, std::vector<MemoryEntry>& out) {
  const size_t first = out.size();
  // The listing first (the directory entries carry each name's type), then
  // the files are read, on every core when there are many: most of a scan's
  // time is opening and reading files.
  std::vector<ListedFile> listed;
  const bool ok = listEntryTree(dir, listed);

  std::vector<ReadOutcome> read(listed.size());
  const int threads = scanThreads(listed.size());
  runParts(threads, [&](int part) { readListed(listed, static_cast<size_t>(part), threads, read); });

  // Warnings in listing order, as one reader would have given them.
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].link) {
      warnSkipped("symbolic link", listed[i].path);
    } else if (read[i].status == ReadStatus::kTooLarge) {
      warnSkipped("entry file larger than 1 MiB", listed[i].path);
    } else if (read[i].parsed) {
      out.push_back(std::move(read[i].entry));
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
