// Append-only records under the root: the deletions log, the compression log
// and the history files of superseded texts. Errors are swallowed: the
// operation that logs carries on.
#include <cstdio>

#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {

namespace {

// One write per record (concurrent writers never split one); a link at the
// directory or the file is never followed.
void appendTo(const std::string& root, const std::string& dir, const std::string& path, const std::string& bytes) {
  if (!staysInRoot(root, path)) return;
  if (!makeDirectories(dir) || !staysInRoot(root, path)) return;
  appendFile(path, bytes);
}

}  // namespace

std::string formatDeletionLine(int64_t time, const std::string& id, const std::string& detail,
                               const std::string& reason) {
  return std::to_string(time) + " | " + id + " | " + detail + " | " + reason + "\n";
}

void logDeletion(const std::string& root, const MemoryEntry& entry, const std::string& detail,
                 const std::string& reason) {
  appendTo(root, root + "/meta", root + "/meta/deletions.log", formatDeletionLine(nowSeconds(), entry.id, detail, reason));
}

std::string formatCompressLine(int64_t time, const std::string& id, int level, size_t oldBytes, size_t newBytes,
                               double similarity) {
  double ratio = static_cast<double>(newBytes) / (oldBytes < 2 ? 1.0 : static_cast<double>(oldBytes));
  return std::to_string(time) + " | " + id + " | L" + std::to_string(level) + " | " + std::to_string(oldBytes) +
         " -> " + std::to_string(newBytes) + " | ratio=" + formatG(ratio) + " | sim=" + formatG(similarity) + "\n";
}

void logCompression(const std::string& root, int64_t time, const std::string& id, int level, size_t oldBytes,
                    size_t newBytes, double similarity) {
  appendTo(root, root + "/meta", root + "/meta/compress.log",
           formatCompressLine(time, id, level, oldBytes, newBytes, similarity));
}

std::string formatHistoryRecord(int64_t time, const std::string& replacedBody) {
  return "---\n[superseded at " + std::to_string(time) + "]\n" + replacedBody + "\n";
}

void appendHistory(const std::string& root, const std::string& id, const std::string& replacedBody, int64_t time) {
  // The id becomes a file name; anything but a plain name could leave history/.
  if (!isSafeName(id)) return;
  appendTo(root, root + "/history", historyPath(root, id), formatHistoryRecord(time, replacedBody));
}

}  // namespace mnemora
