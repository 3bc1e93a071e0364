// Result lines of the two bulk imports.
#include "lifecycle/lifecycle.h"

namespace mnemora {

// The record id is text from the imported file; escaping keeps a line feed in it from starting a
// second output line.
std::string formatImportMergeLine(const std::string& recordId, const std::string& entryId, double similarity) {
  return "[merge] " + escapeControlBytes(recordId) + " -> " + escapeControlBytes(entryId) +
         " (sim=" + formatG(similarity) + ")\n";
}

std::string formatImportKeptLine(const std::string& root, const std::string& id) {
  return "[kept] " + id + " replaced text: " + historyPath(root, id) + ", " + versionsDir(root, id) + "\n";
}

// busy and indexFailed do not show here: a busy run reads as all zeros, so the caller must check
// those flags itself.
std::string formatImportSummaryLine(const ImportCounts& c) {
  return "imported=" + std::to_string(c.imported) + " merged=" + std::to_string(c.merged) +
         " failed=" + std::to_string(c.failed) + "\n";
}

// Merges are left out: 5 entries with 3 imported and 2 merged print entries=5 imported=3 failed=0.
std::string formatMarkdownImportLine(const MarkdownImportCounts& c) {
  return "[importmd] entries=" + std::to_string(c.entries) + " imported=" + std::to_string(c.imported) +
         " failed=" + std::to_string(c.failed) + "\n";
}

std::string formatMarkdownSummaryLine(const MarkdownImportCounts& c) {
  return "entries=" + std::to_string(c.entries) + " imported=" + std::to_string(c.imported) +
         " merged=" + std::to_string(c.merged) + " failed=" + std::to_string(c.failed) +
         (c.dryRun ? " (dryrun)" : "") + "\n";
}

}  // namespace mnemora
