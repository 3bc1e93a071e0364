#include <optional>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/internal.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

namespace {

bool isExemptType(const std::string& type) { return type == "rule" || type == "user"; }

// One compression step in place; false when the file could not be rewritten.
bool compressEntry(const std::string& root, const std::string& db, MemoryEntry e, const std::string& shortBody,
                   double sim, int64_t now) {
  const size_t before = e.body.size();
  e.level += 1;
  // Rewritten where the scan found it, so a misplaced file is not duplicated.
  if (!writeEntryFileAt(sourcePathOf(root, e), e, shortBody)) return false;
  logCompression(root, now, e.id, e.level, before, shortBody.size(), sim);
  const std::string step =
      "L" + std::to_string(e.level) + " " + std::to_string(before) + "->" + std::to_string(shortBody.size());
  printLine("[compress] " + e.id + " -> " + step + " sim=" + formatG(sim) + "\n");
  logEventNow(db, e.id, "compressed", step + " sim=" + formatF(sim));
  return true;
}

}  // namespace

bool isDueForForgetting(const MemoryEntry& e, int64_t now, double tauH) {
  return static_cast<double>(now - e.last_read) > (1.0 + 0.5 * e.reads) * tauH * 3600.0;
}

ForgetCounts forgetPass(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                        const Embedder& embedder, double theta, double tauH) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return ForgetCounts{};
  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  const int64_t now = nowSeconds();
  ForgetCounts c;
  // Each due memory is compared with its short form: the index already
  // holds the vector of the current body.
  const PassVectors stored = indexedVectors(db);
  PassVectors rewritten;
  // One event per memory changed: with a connection held open, no event's
  // close checkpoints the log and syncs the index. Let go before the
  // re-index, which may move a damaged file aside.
  std::optional<IndexKeeper> keeper(std::in_place, db);
  for (size_t i = 0; i < entries.size(); ++i) {
    showProgress("forget", i + 1, entries.size());
    const MemoryEntry& e = entries[i];
    c.touched += 1;
    if (isExemptType(e.type)) {
      c.exempt += 1;
      continue;
    }
    if (!isDueForForgetting(e, now, tauH)) continue;
    if (e.level < kMaxCompressionLevel) {
      const std::string shortBody = simplifyText(e.body, e.level + 1);
      const auto held = stored.find(e.id);
      const std::vector<float> current = held != stored.end() && !held->second.empty()
                                             ? held->second
                                             : embedText(tokenizer, embedder, e.body);
      std::vector<float> shortVector = embedText(tokenizer, embedder, shortBody);
      const double sim = similarity(current, shortVector);
      if (sim < theta || shortBody.size() < kMinCompressedBytes) {
        // The short form is dropped; the archive keeps the current body.
        if (!archiveEntry(root, e)) continue;
        logDeletion(root, e, "-", "lossy too vague");
        printLine("[archive] " + e.id + " sim=" + formatG(sim) + "\n");
        logEventNow(db, e.id, "archived", "lossy vague sim=" + formatF(sim));
        c.archived += 1;
      } else if (compressEntry(root, db, e, shortBody, sim, now)) {
        c.compressed += 1;
        rewritten[e.id] = std::move(shortVector);
      }
      continue;
    }
    if (!archiveEntry(root, e)) continue;
    logDeletion(root, e, "-", "compressed to L3, still unread");
    printLine("[archive] " + e.id + " (L3 unread)\n");
    logEventNow(db, e.id, "archived", "compressed to L3 still unread");
    c.archived += 1;
  }
  keeper.reset();
  if (c.compressed + c.archived > 0) c.indexFailed = !reindexKeepingVectors(root, db, tokenizer, embedder, rewritten);
  return c;
}

std::string formatForgetSummary(const ForgetCounts& c) {
  return "touched=" + std::to_string(c.touched) + " exempt=" + std::to_string(c.exempt) +
         " compressed=" + std::to_string(c.compressed) + " archived=" + std::to_string(c.archived) + "\n";
}

}  // namespace mnemora
