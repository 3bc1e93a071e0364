// The convention memory: the standing rules and user facts distilled into one
// document that the host can load at the start of a conversation.
#include <algorithm>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

MemoryEntry entryFromRow(const IndexEntry& row) {
  MemoryEntry e;
  e.id = row.id;
  e.domain = row.domain;
  e.type = row.type;
  e.cluster = row.cluster;
  e.state = row.state;
  e.importance = row.importance;
  e.created = row.created;
  e.last_read = row.last_read;
  e.reads = row.reads;
  e.level = row.level;
  return e;
}

std::string prefixOnCharBoundary(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off continuation bytes so the cut lands before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string buildConventionDocument(const std::vector<IndexEntry>& rows, const std::vector<std::string>& texts,
                                    int32_t& count) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < rows.size(); ++i) {
    const IndexEntry& r = rows[i];
    if (r.id == kConventionId) continue;
    if (r.type == "rule" || r.type == "user" || r.reads > 1) picked.push_back(i);
  }
  auto score = [&](size_t i) { return static_cast<double>(rows[i].importance) + 0.05 * rows[i].reads; };
  std::stable_sort(picked.begin(), picked.end(), [&](size_t a, size_t b) { return score(a) > score(b); });

  std::string body;
  count = 0;
  for (size_t i : picked) {
    const std::string& text = i < texts.size() && !texts[i].empty() ? texts[i] : rows[i].id;
    std::string line = "- [" + rows[i].domain + "] " + prefixOnCharBoundary(text, kConventionSnippetBytes);
    if (line.size() + body.size() > kConventionMaxBytes) break;
    body += line + "\n";
    ++count;
  }
  return "【公约·画像】核心约定与长期事实（自动蒸馏，共 " + std::to_string(count) + " 条）：\n" + body;
}

bool distillConvention(const std::string& root, const std::string& db, const std::vector<IndexEntry>& rows,
                       const std::vector<std::string>& texts, const Tokenizer& tokenizer, const Embedder& embedder,
                       int64_t now, int32_t& count, bool& updated) {
  updated = false;
  const std::string document = buildConventionDocument(rows, texts, count);

  const IndexEntry* existing = nullptr;
  std::string existingText;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != kConventionId) continue;
    existing = &rows[i];
    existingText = i < texts.size() ? texts[i] : std::string();
  }
  // The scan hands bodies back normalised (trailing line break trimmed), so
  // the document is compared in that form too; otherwise every run would
  // rewrite an unchanged document.
  if (existing && (existingText == document || existingText == normalizeBody(document))) return true;

  std::vector<float> vec = embedText(tokenizer, embedder, document);
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return false;
  std::vector<MemoryEntry> scanned;
  scanLtm(root, scanned);
  MemoryEntry e;
  std::string eventType, detail;
  if (existing) {
    // The header comes from the entry file, which holds the reads the index
    // row may lag behind.
    e = entryFromRow(*existing);
    for (const MemoryEntry& s : scanned)
      if (s.id == kConventionId) e = s;
    e.last_read = now;
    e.reads += 1;
    eventType = "superseded";
    detail = "distilled update cnt=" + std::to_string(count);
  } else {
    e.id = kConventionId;
    e.domain = "global";
    e.type = "rule";
    e.cluster = "";
    e.state = "ltm";
    e.importance = 0.95f;
    e.created = e.last_read = now;
    eventType = "created";
    detail = "distilled create cnt=" + std::to_string(count);
  }
  if (!writeEntryFile(root, e, document)) return false;
  logEventNow(db, kConventionId, eventType, detail);

  // The row follows the file as the scan reads it back.
  scanned.clear();
  scanLtm(root, scanned);
  for (const MemoryEntry& s : scanned)
    if (s.id == kConventionId) e = s;
  upsertEntry(db, toIndexEntry(root, e, std::move(vec)));
  updated = true;
  return true;
}

}  // namespace mnemora
