// The importjson operation: a JSON-lines file (such as an export) back
// through the long-term write.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {

struct ImportLine {
  std::string id, text, domain = "global", type = "fact";
  double importance = 0.5;
};

// Reads one line's keys strictly: a present key of the wrong type fails it.
bool readImportLine(const std::string& line, ImportLine& out) {
  json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto text = [&](const char* key, std::string& into) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, double* into) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_number()) return false;
    if (into) *into = it->get<double>();
    return true;
  };
  return text("id", out.id) && text("text", out.text) && text("domain", out.domain) && text("type", out.type) &&
         number("importance", &out.importance) && number("reads", nullptr);
}

// The body an entry file written with `text` gives back when read.
std::string bodyAsRead(const std::string& text) {
  MemoryEntry e;
  e.id = "m";
  std::istringstream in(formatEntryFile(e, text));
  std::string body;
  return parseEntryFile(in, e, body) ? body : std::string();
}

}  // namespace

void opImportjson(ServeContext& ctx, const json& request, json& reply) {
  const std::string file = getString(request, "file", "");
  if (file.empty()) {
    reply["error"] = "file required";
    return;
  }
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  if (!isSafeImportPath(ctx.root, file, {".json", ".jsonl"})) {
    reply["error"] = "unsafe file path";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    reply["error"] = "open failed: " + file;
    return;
  }

  // Each record is embedded before the lock is taken and written as a
  // host's write is (without links), on the cache; the closing re-index
  // runs under the lock and keeps the vectors the index holds.
  const std::vector<std::string> before = cachedIds(ctx);
  const std::unordered_set<std::string> known(before.begin(), before.end());
  // Memories written whose file gives back another body than the text
  // embedded (blank lines, spaces, comment lines), or whose index row could
  // not be written: the re-index embeds the body as read, as it does for
  // every memory in a full re-index.
  PassVectors reembed;
  int64_t imported = 0, skipped = 0, merged = 0, failed = 0, total = 0;
  std::string line;
  bool tooLong = false;
  while (readBoundedLine(in, line, kMaxRecordBytes, tooLong)) {
    if (tooLong) {
      // Never held whole: a record this large is skipped and counted.
      ++total;
      ++failed;
      std::fprintf(stderr, "[skip] import record larger than 1 MiB\n");
      continue;
    }
    if (line.empty()) continue;
    ++total;
    ImportLine rec;
    if (!readImportLine(line, rec) || !isSafeName(rec.id) || rec.text.empty()) {
      ++failed;
      continue;
    }
    if (known.count(rec.id)) {
      ++skipped;
      continue;
    }
    std::vector<float> vec = embedMemoryText(ctx.tokenizer, ctx.embedder, rec.text);
    FileLock lock;
    if (vec.empty() || lockRoot(ctx.root, lock) != LockStatus::kHeld || !ensureLoaded(ctx)) {
      ++failed;
      continue;
    }
    std::string changed;
    const int result = writeThroughCache(ctx, rec.id, rec.domain, rec.type, static_cast<float>(rec.importance),
                                         rec.text, std::move(vec), /*link=*/false, &changed);
    if (result == kLtmCreated) ++imported;
    else if (result == kLtmSuperseded) ++merged;
    else ++failed;
    if (result == kLtmIndexFailed) reply["error"] = "index write failed";
    // A memory whose file took the text but whose index row did not keeps
    // an older vector in the index: it is embedded again too.
    if (!changed.empty()) {
      if (!ltmStored(result) || bodyAsRead(rec.text) != rec.text) reembed[changed];
      else reembed.erase(changed);
    }
  }
  if (imported + merged > 0) {
    FileLock lock;
    if (lockRoot(ctx.root, lock) != LockStatus::kHeld) {
      reply["error"] = lockErrorText(LockStatus::kTimedOut);
    } else if (!reindexKeepingVectors(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, reembed)) {
      reply["error"] = "index write failed";
    }
    ctx.stale = true;
  }
  reply["imported"] = imported;
  reply["skipped"] = skipped;
  reply["merged"] = merged;
  reply["failed"] = failed;
  reply["total"] = total;
}

}  // namespace mnemora
