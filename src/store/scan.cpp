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

// "<name>.md" with a non-empty name: ".md" alone is a hidden file's name,
// not an extension.
bool hasMdExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t nameBytes = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  return nameBytes > 3 && path.compare(path.size() - 3, 3, ".md") == 0;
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

// The first or the last entry with `id` in v, or none.
template <typename Entry>
const Entry* pickWithId(const std::vector<Entry>& v, const std::string& id, EntryPick pick) {
  const Entry* chosen = nullptr;
  for (const Entry& e : v) {
    if (e.id != id) continue;
    chosen = &e;
    if (pick == EntryPick::kFirst) break;
  }
  return chosen;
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
  // Links are never followed: a link to a file or a directory outside the
  // tree would bring in (and later let writers touch) foreign files.
  std::vector<TreeName> names;
  const bool ok = listTree(dir, names);
  for (TreeName& n : names) {
    if (n.kind == PathKind::kSymlink) {
      listed.push_back({std::move(n.path), true});
    } else if (n.kind == PathKind::kFile && hasMdExtension(n.path)) {
      listed.push_back({std::move(n.path), false});
    }
  }
  return ok;
}

namespace {

// scanEntries, with or without the warning lines.
bool scanEntriesOf(const std::string& dir, std::vector<MemoryEntry>& out, bool warn) {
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
      if (warn) warnSkipped("symbolic link", listed[i].path);
    } else if (read[i].status == ReadStatus::kTooLarge) {
      if (warn) warnSkipped("entry file larger than 1 MiB", listed[i].path);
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

}  // namespace

bool scanEntries(const std::string& dir, std::vector<MemoryEntry>& out) { return scanEntriesOf(dir, out, true); }

bool scanLtm(const std::string& root, std::vector<MemoryEntry>& out) { return scanEntries(root + "/ltm", out); }

bool findLtmEntry(const std::string& root, const std::string& id, EntryPick pick, MemoryEntry& out, int64_t now) {
  // The cache is left as it is: an operation on one memory would otherwise
  // write every body again after each change.
  std::vector<EntryText> texts;
  scanLtmTexts(root, texts, nullptr, now, TextCacheUse::kReadOnly);
  const EntryText* chosen = pickWithId(texts, id, pick);
  if (chosen == nullptr) return false;
  std::string bytes;
  if (readRegularFile(chosen->path, kMaxEntryFileBytes, bytes) == ReadStatus::kRead) {
    std::istringstream in(bytes);
    MemoryEntry e;
    std::string body;
    if (parseEntryFile(in, e, body) && e.id == id) {
      e.body = std::move(body);
      e.path = chosen->path;
      out = std::move(e);
      return true;
    }
  }
  // Its warnings were given by the first scan.
  std::vector<MemoryEntry> scanned;
  scanEntriesOf(root + "/ltm", scanned, false);
  const MemoryEntry* found = pickWithId(scanned, id, pick);
  if (found == nullptr) return false;
  out = *found;
  return true;
}

}  // namespace mnemora
