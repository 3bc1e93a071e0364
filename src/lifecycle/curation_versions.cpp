// Stored versions of a memory: listing and restore (also of deleted
// memories), and the event-log backfill for memories older than the log.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

bool isVersionStamp(const std::string& ts) {
  if (ts.empty() || ts.size() > 40) return false;
  return std::all_of(ts.begin(), ts.end(), [](char c) { return (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<VersionFile> readVersions(const std::string& root, const std::string& id, size_t limit) {
  std::vector<VersionFile> out;
  if (!isSafeName(id)) return out;
  const std::string dir = versionsDir(root, id);
  std::vector<std::string> names;
  listVersions(dir, names);  // a listing error keeps what was found before it
  std::sort(names.rbegin(), names.rend());
  for (const std::string& name : names) {
    if (out.size() >= limit) break;
    VersionFile v;
    v.ts = name.substr(0, name.find('.'));
    readFile(dir + "/" + name + ".md", v.content);
    out.push_back(std::move(v));
  }
  return out;
}

TextDates textDates(const std::string& root, const std::string& id, int64_t created) {
  TextDates d;
  d.updated = created;
  if (!isSafeName(id)) return d;
  std::vector<std::string> names;
  listVersions(versionsDir(root, id), names);
  d.versions = static_cast<int32_t>(names.size());
  // A version is taken when the text it holds is replaced: its stamp (the
  // seconds before any "_n") is when the memory last changed its text.
  for (const std::string& name : names) {
    const int64_t stamp = readInt64(name.substr(0, name.find_first_of("_.")));
    if (stamp > d.updated) d.updated = stamp;
  }
  return d;
}

namespace {

// The header a deleted memory comes back with: defaults, overridden by the
// sidecar stored beside the version when it can be read.
MemoryEntry undeletedHeader(const std::string& root, const std::string& id, const std::string& ts, int64_t now) {
  MemoryEntry e;
  e.id = id;
  e.domain = "global";
  e.type = "fact";
  e.cluster = "global";
  e.state = "ltm";
  e.importance = 0.5f;
  e.created = e.last_read = now;
  std::string bytes;
  if (!readFile(versionsDir(root, id) + "/" + ts + ".meta.json", bytes)) return e;
  nlohmann::json meta = nlohmann::json::parse(bytes, nullptr, false);
  if (!meta.is_object()) return e;
  auto text = [&](const char* key, std::string& field) {
    auto it = meta.find(key);
    if (it != meta.end() && it->is_string()) field = it->get<std::string>();
  };
  text("domain", e.domain);
  text("type", e.type);
  text("cluster", e.cluster);
  auto imp = meta.find("importance");
  if (imp != meta.end() && imp->is_number()) e.importance = static_cast<float>(imp->get<double>());
  // The header the memory had when it was put away: its age, reads and
  // compression level drive forgetting, so they come back too.
  auto created = meta.find("created");
  if (created != meta.end() && created->is_number_integer()) e.created = created->get<int64_t>();
  auto reads = meta.find("reads");
  if (reads != meta.end() && reads->is_number_integer()) e.reads = reads->get<int32_t>();
  auto level = meta.find("level");
  if (level != meta.end() && level->is_number_integer()) e.level = level->get<int32_t>();
  return e;
}

}  // namespace

int restoreVersion(const std::string& root, const std::string& db, const IndexEntry* liveRow,
                   const std::string& liveText, const std::string& id, const std::string& ts,
                   const Tokenizer& tokenizer, const Embedder& embedder, int64_t now, bool& undeleted) {
  undeleted = false;
  if (!isSafeName(id) || !isVersionStamp(ts)) return kCurationVersionMissing;
  // Only a regular file is a version: a directory (or a link) carrying a
  // version's name would read as an empty text and empty the memory.
  const std::string versionFile = versionsDir(root, id) + "/" + ts + ".md";
  if (!staysInRoot(root, versionFile) || pathKind(versionFile) != PathKind::kFile) return kCurationVersionMissing;
  std::string content;
  if (!readFile(versionFile, content) || content.empty()) return kCurationVersionMissing;

  std::vector<float> vec = embedText(tokenizer, embedder, content);
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return kCurationBusy;

  // The entry file is the memory's record; the index row stands in only when
  // the file is gone. A file with this id that the index does not hold is
  // still a live memory: it is kept as a version and replaced in place, never
  // overwritten blindly by a recreated one.
  MemoryEntry live;
  std::string current;
  bool isLive = findLtmEntry(root, id, EntryPick::kLast, live);
  if (isLive) current = live.body;
  if (!isLive && liveRow) {
    live = entryFromRow(*liveRow);
    current = liveText;
    isLive = true;
  }

  if (isLive) {
    if (!current.empty() && !snapshotVersion(root, live, current, kVersionsKept)) return kCurationSnapshotFailed;
    live.last_read = now;
    // Rewritten where it is, even when its header disagrees with its folder.
    const std::string path = findEntryFile(root, live, liveRow ? liveRow->path : live.path);
    if (!(path.empty() ? writeEntryFile(root, live, content) : writeEntryFileAt(path, live, content)))
      return kCurationWriteFailed;
    logEventNow(db, id, "restored", "restored version " + ts + " len=" + std::to_string(content.size()));
    upsertEntry(db, toIndexEntry(root, live, std::move(vec)));
    return kCurationOk;
  }

  MemoryEntry e = undeletedHeader(root, id, ts, now);
  if (!writeEntryFile(root, e, content)) return kCurationWriteFailed;
  logEventNow(db, id, "restored", "undeleted from version " + ts);
  upsertEntry(db, toIndexEntry(root, e, std::move(vec)));
  undeleted = true;
  return kCurationOk;
}

int32_t backfillEvents(const std::string& root, const std::string& db) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  std::vector<MemoryEntry> scanned;
  scanLtm(root, scanned);
  int32_t backfilled = 0;
  for (const MemoryEntry& e : scanned) {
    if (hasEvents(db, e.id)) continue;
    logEvent(db, e.id, "created", e.domain + "/" + e.type + " (backfill)", e.created);
    ++backfilled;
  }
  return backfilled;
}

}  // namespace mnemora
