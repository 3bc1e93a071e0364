// What the two long-term scans (scan.cpp and text_cache.cpp) share: the
// listing of an entry tree and the warning lines it gives.
#pragma once

#include <string>
#include <vector>

namespace mnemora {

// One name the listing found: an entry file to read, or a link to name.
struct ListedFile {
  std::string path;
  bool link = false;
};

// The "[skip] <why>: <path>" line on standard error.
void warnSkipped(const char* why, const std::string& path);

// Lists the entry files and links below dir in directory order, links never
// followed. A dir that is itself a link is warned about here and lists
// nothing; a missing dir lists nothing. False when the listing failed part
// way (what was listed before stays in `listed`).
bool listEntryTree(const std::string& dir, std::vector<ListedFile>& listed);

// Below this many files one thread reads them all.
constexpr size_t kParallelScanFiles = 256;
// Threads for a scan of `files` files.
int scanThreads(size_t files);

}  // namespace mnemora
