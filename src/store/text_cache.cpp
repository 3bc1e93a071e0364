// The long-term scan for the service's texts, backed by a cache of parsed
// bodies (meta/serve-texts.cache) so that a full refill stats every entry
// file instead of opening, reading and parsing it.
//
// The cache file (all integers little-endian):
//   header   "mntexts\0", u32 format, u64 records, u64 payload bytes,
//            u64 payload checksum
//   record   u32 length + path below ltm/, i64 size, i64 modified ns,
//            i64 changed ns, u64 inode, u64 device, u32 length + id,
//            u32 length + body
// A record is used only while its file's stamp is unchanged. A file whose
// times lie within kRacyWindowSeconds of the scan is never recorded: an edit
// within the same clock tick that keeps the size would leave the stamp as it
// was. The file is derived: anything wrong with it (torn, foreign, another
// format) makes it count as empty, and removing it only costs time.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "store/scan_internal.h"
#include "store/store.h"

namespace mnemora {

namespace {

constexpr char kMagic[8] = {'m', 'n', 't', 'e', 'x', 't', 's', '\0'};
// A new format whenever parseEntryFile changes what it gives for a file: the
// records hold its results, and a lookup trusts them.
constexpr uint32_t kFormat = 1;
constexpr size_t kHeaderBytes = 8 + 4 + 8 + 8 + 8;
// Smallest record: three empty strings and the stamp.
constexpr size_t kMinRecordBytes = 4 + 5 * 8 + 4 + 4;
// A cache file above this size is not read (it would only be a torn or
// foreign file: bodies are at most kMaxEntryFileBytes each).
constexpr int64_t kMaxCacheBytes = int64_t{1} << 32;
constexpr int64_t kRacyWindowSeconds = 2;

// One record of the cache file; the views point into the file's bytes.
struct CachedText {
  std::string_view path;  // below ltm/
  FileStamp stamp;
  std::string_view id;
  std::string_view body;
};

// The record at the reader's position; the reader moves past it.
CachedText readRecord(ByteReader& in) {
  CachedText r;
  r.path = in.text();
  r.stamp.size = static_cast<int64_t>(in.number(8));
  r.stamp.modifiedNs = static_cast<int64_t>(in.number(8));
  r.stamp.changedNs = static_cast<int64_t>(in.number(8));
  r.stamp.inode = in.number(8);
  r.stamp.device = in.number(8);
  r.id = in.text();
  r.body = in.text();
  return r;
}

// The record that starts at `at` of a payload parseCache accepted.
CachedText recordAt(std::string_view payload, uint32_t at) {
  ByteReader in{payload.substr(at)};
  return readRecord(in);
}

// The record's path alone, for the look-up: its length is a u32 that
// parseCache found within the payload, as is the path.
std::string_view pathAt(std::string_view payload, uint32_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + at);
  const uint32_t n = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return payload.substr(at + 4, n);
}

// Where each record of a cache file starts in its payload, or none when it
// is not a whole cache file of this format. Records are read from the bytes
// when looked up: a list of parsed records would cost as much room as the
// bodies they point to.
std::vector<uint32_t> parseCache(const std::string& bytes) {
  std::vector<uint32_t> starts;
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return starts;
  ByteReader header{std::string_view(bytes).substr(sizeof kMagic)};
  const uint64_t format = header.number(4);
  const uint64_t count = header.number(8);
  const uint64_t payload = header.number(8);
  const uint64_t sum = header.number(8);
  if (!header.ok || format != kFormat || payload != bytes.size() - kHeaderBytes || payload > UINT32_MAX ||
      count > payload / kMinRecordBytes || byteChecksum(bytes.data() + kHeaderBytes, payload) != sum) {
    return starts;
  }
  const std::string_view all = std::string_view(bytes).substr(kHeaderBytes);
  ByteReader in{all};
  starts.reserve(count);
  for (uint64_t i = 0; i < count && in.ok; ++i) {
    starts.push_back(static_cast<uint32_t>(all.size() - in.rest.size()));
    readRecord(in);
  }
  if (!in.ok || !in.rest.empty()) starts.clear();
  return starts;
}

// What one listed name gave: a cached or freshly parsed entry, or why not.
struct TextOutcome {
  ReadStatus status = ReadStatus::kFailed;
  bool parsed = false;
  bool cached = false;      // taken from the cache without opening the file
  bool recordable = false;  // parsed, and its stamp may be trusted next time
  FileStamp stamp;
  std::string id;
  std::string body;
};

struct ScanState {
  const std::vector<ListedFile>& listed;
  std::string_view payload;             // of the cache file
  const std::vector<uint32_t>& byPath;  // record starts in path order
  size_t prefixBytes;  // of "<root>/ltm/"
  std::string_view prefix;
  int64_t racyFromNs;  // stamps at or after this are not trusted
  std::vector<TextOutcome>& out;
  std::vector<char> used;  // per record, by its position in byPath
};

bool racy(const FileStamp& s, int64_t racyFromNs) { return s.modifiedNs >= racyFromNs || s.changedNs >= racyFromNs; }

bool belowPrefix(const std::string& path, std::string_view prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Files [from, to) of the listing: a contiguous run, so that files of one
// directory follow each other and are looked up from it.
void scanPart(ScanState& s, size_t from, size_t to) {
  std::string bytes;
  StampReader stamps;
  size_t next = 0;  // where in byPath the record after the last one found stands
  for (size_t i = from; i < to; ++i) {
    const ListedFile& f = s.listed[i];
    if (f.link) continue;
    TextOutcome& r = s.out[i];
    const bool relative = belowPrefix(f.path, s.prefix);
    if (relative) {
      const std::string_view key = std::string_view(f.path).substr(s.prefixBytes);
      // The cache lists its files in the order of the listing, so the
      // record after the last one found is tried first.
      auto it = s.byPath.begin() + static_cast<std::ptrdiff_t>(next);
      if (it == s.byPath.end() || pathAt(s.payload, *it) != key ||
          (it != s.byPath.begin() && pathAt(s.payload, *(it - 1)) == key)) {
        it = std::lower_bound(s.byPath.begin(), s.byPath.end(), key,
                              [&](uint32_t at, std::string_view p) { return pathAt(s.payload, at) < p; });
      }
      const bool listed = it != s.byPath.end() && pathAt(s.payload, *it) == key;
      if (listed) next = static_cast<size_t>(it - s.byPath.begin()) + 1;
      FileStamp now;
      if (listed && stamps.stamp(f.path, now)) {
        const CachedText c = recordAt(s.payload, *it);
        if (now == c.stamp && !racy(now, s.racyFromNs)) {
          r.status = ReadStatus::kRead;
          r.parsed = r.cached = r.recordable = true;
          r.stamp = now;
          r.id.assign(c.id);
          r.body.assign(c.body);
          s.used[static_cast<size_t>(it - s.byPath.begin())] = 1;
          continue;
        }
      }
    }
    r.status = readRegularFile(f.path, kMaxEntryFileBytes, bytes, &r.stamp);
    if (r.status != ReadStatus::kRead) continue;
    std::istringstream in(bytes);
    MemoryEntry entry;
    r.parsed = parseEntryFile(in, entry, r.body);
    if (!r.parsed) {
      r.body.clear();
      continue;
    }
    r.id = std::move(entry.id);
    r.recordable = relative && !racy(r.stamp, s.racyFromNs);
  }
}

std::string formatCache(const std::vector<ListedFile>& listed, const std::vector<TextOutcome>& outcomes,
                        size_t prefixBytes) {
  auto recorded = [&](size_t i) { return !listed[i].link && outcomes[i].recordable; };
  // Sized once and written in place, header first: the file is the one copy
  // of the bodies beside the scan's own.
  size_t payloadBytes = 0;
  uint64_t count = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!recorded(i)) continue;
    payloadBytes += kMinRecordBytes + (listed[i].path.size() - prefixBytes) + outcomes[i].id.size() +
                    outcomes[i].body.size();
    ++count;
  }
  std::string file;
  file.reserve(kHeaderBytes + payloadBytes);
  file.append(kMagic, sizeof kMagic);
  putU32(file, kFormat);
  putU64(file, count);
  const size_t sizeAt = file.size();
  putU64(file, 0);  // the payload's size and checksum, once it is in
  putU64(file, 0);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!recorded(i)) continue;
    const TextOutcome& r = outcomes[i];
    putText(file, std::string_view(listed[i].path).substr(prefixBytes));
    putU64(file, static_cast<uint64_t>(r.stamp.size));
    putU64(file, static_cast<uint64_t>(r.stamp.modifiedNs));
    putU64(file, static_cast<uint64_t>(r.stamp.changedNs));
    putU64(file, r.stamp.inode);
    putU64(file, r.stamp.device);
    putText(file, r.id);
    putText(file, r.body);
  }
  std::string tail;
  putU64(tail, file.size() - kHeaderBytes);
  putU64(tail, byteChecksum(file.data() + kHeaderBytes, file.size() - kHeaderBytes));
  file.replace(sizeAt, tail.size(), tail);
  return file;
}

}  // namespace

std::string textCachePath(const std::string& root) { return root + "/meta/serve-texts.cache"; }

bool scanLtmTexts(const std::string& root, std::vector<EntryText>& out, TextScanCounts* counts, int64_t now,
                  TextCacheUse use) {
  const std::string dir = root + "/ltm";
  const std::string cachePath = textCachePath(root);
  // No meta/ of its own (missing, or a link leading elsewhere): no cache.
  const bool cacheAllowed = pathKind(root + "/meta") == PathKind::kDirectory && staysInRoot(root, cachePath);

  std::string cacheBytes;
  std::vector<uint32_t> byPath;
  if (cacheAllowed && readRegularFile(cachePath, kMaxCacheBytes, cacheBytes) == ReadStatus::kRead) {
    byPath = parseCache(cacheBytes);
  }
  const std::string_view payload =
      byPath.empty() ? std::string_view() : std::string_view(cacheBytes).substr(kHeaderBytes);
  // Records in path order (the first of a path twice first): a tenth of a
  // hash map's room, and the cache holds them nearly in that order already.
  auto before = [&](uint32_t a, uint32_t b) { return pathAt(payload, a) < pathAt(payload, b); };
  if (!std::is_sorted(byPath.begin(), byPath.end(), before)) std::stable_sort(byPath.begin(), byPath.end(), before);

  std::vector<ListedFile> listed;
  const bool ok = listEntryTree(dir, listed);

  if (now <= 0) now = nowSeconds();
  std::vector<TextOutcome> outcomes(listed.size());
  const std::string prefix = dir + "/";
  ScanState state{listed, payload, byPath, prefix.size(), prefix, (now - kRacyWindowSeconds) * 1000000000,
                  outcomes, std::vector<char>(byPath.size(), 0)};
  const int threads = scanThreads(listed.size());
  runParts(threads, [&](int part) {
    const size_t n = listed.size();
    scanPart(state, n * static_cast<size_t>(part) / threads, n * static_cast<size_t>(part + 1) / threads);
  });

  // The cache is rewritten when it no longer says what this scan saw: a
  // record went unused (its file vanished or changed) or a file was read
  // that can be recorded.
  bool changed = std::find(state.used.begin(), state.used.end(), 0) != state.used.end();
  size_t reused = 0;
  size_t read = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].link) continue;
    if (outcomes[i].cached) {
      ++reused;
    } else {
      ++read;
      if (outcomes[i].recordable) changed = true;
    }
  }
  // A listing that failed part way saw only some of the files: the cache is
  // left as it is rather than cut down to them.
  bool written = false;
  if (changed && ok && cacheAllowed && use == TextCacheUse::kRewrite) {
    std::vector<uint32_t>().swap(byPath);
    std::string().swap(cacheBytes);
    // Owner-only: it copies every body, and an entry file may be private.
    written = writeFileAtomic(cachePath, formatCache(listed, outcomes, prefix.size()), 0600);
  }
  if (counts != nullptr) *counts = TextScanCounts{reused, read, written};
  // The cache's bytes are copied out by now: they go before the results are
  // gathered, and the results take their room once, so the largest moment
  // of a scan holds neither the file nor two copies of the result list.
  std::vector<char>().swap(state.used);
  std::vector<uint32_t>().swap(byPath);
  std::string().swap(cacheBytes);

  // Warnings and results exactly as scanLtm gives them.
  const size_t first = out.size();
  out.reserve(first + listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    TextOutcome& r = outcomes[i];
    if (listed[i].link) {
      warnSkipped("symbolic link", listed[i].path);
    } else if (r.status == ReadStatus::kTooLarge) {
      warnSkipped("entry file larger than 1 MiB", listed[i].path);
    } else if (r.parsed) {
      out.push_back(EntryText{std::move(listed[i].path), std::move(r.id), std::move(r.body)});
    }
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const EntryText& a, const EntryText& b) { return a.path < b.path; });
  return ok;
}

}  // namespace mnemora
