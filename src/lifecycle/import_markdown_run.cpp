// The Markdown import run: every entry of a notes file goes through the
// ordinary long-term write under an id derived from its position.
#include <cstdio>
#include <fstream>

#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

MarkdownImportCounts importMarkdown(const std::string& root, const std::string& db, const std::string& file,
                                    const std::string& domain, const std::string& type, float importance,
                                    bool dryRun, const Tokenizer& tokenizer, const Embedder& embedder) {
  MarkdownImportCounts counts;
  counts.dryRun = dryRun;
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives zero counts and no result line; dryRun is already set, so
  // the caller's summary still shows the mode.
  if (!in) return counts;
  const std::vector<std::string> entries = splitMarkdownEntries(in);
  counts.entries = static_cast<int32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (dryRun) {
      // Stopping here leaves counts.entries at the full total, so 12 entries give five previews
      // and entries=12.
      if (i >= kMarkdownDryRunEntries) break;
      std::fputs(formatMarkdownDryRunLine(domain, entries[i]).c_str(), stdout);
      continue;
    }
    // The writer lock is taken inside ltmWrite for each entry, so a busy root fails that entry and
    // the loop goes on. Result 3 raises no counter, so the counts can sum to less than entries.
    tallyMarkdownWrite(ltmWrite(root, db, markdownEntryId(domain, i), domain, type, importance, entries[i],
                                tokenizer, embedder, kSupersedeThreshold),
                       counts);
    showProgress("importmd", i + 1, entries.size());
  }
  if (!dryRun) std::fputs(formatMarkdownImportLine(counts).c_str(), stdout);
  std::fflush(stdout);
  return counts;
}

}  // namespace mnemora
