// The memory store: the memory root and its layout, the entry record, the
// entry file format, scans of entry trees, and the small text and file
// helpers every other module shares.
//
// Every file under the root, who writes it and how (all through the file
// layer in platform/files.h, each path checked with staysInRoot first):
//   ltm/<domain>[/<cluster>]/<id>.md   entry files        atomic replace; moved by rename
//   archive/<id>.md, pending/<id>.md   entry files        atomic replace; moved by rename
//   meta/versions/<id>/<name>.md|.meta.json  snapshots   atomic replace; pruned by removeFile
//   meta/deletions.log, meta/compress.log    logs        one-write append, errors swallowed
//   history/<id>.md                    superseded texts   one-write append, errors swallowed
//   stm/<domain>/<session>.jsonl       journals           one-write append; rewritten atomically
//   meta/index.db                      the index          SQLite (derived; moved aside if damaged)
//   meta/serve-texts.cache             parsed bodies      atomic replace (derived; ignored if damaged)
//   meta/index.db.neighbours           nearest memories   atomic replace (derived; ignored if damaged)
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"

namespace mnemora {

// One memory as read from its entry file.
struct MemoryEntry {
  std::string id;
  std::string domain = "global";
  std::string type = "fact";
  std::string cluster = "global";
  std::string state = "ltm";
  float importance = 0.5f;
  int64_t created = 0;
  int64_t last_read = 0;
  int32_t reads = 0;
  int32_t level = 0;
  std::string body;
  std::string path;
};

// ---- Memory root paths (pure string operations; root is used unchanged) ----
std::string entryDir(const std::string& root, const MemoryEntry& entry);
std::string entryPath(const std::string& root, const MemoryEntry& entry);
std::string stmPath(const std::string& root, const std::string& domain, const std::string& session);
std::string archivePath(const std::string& root, const std::string& id);
std::string pendingPath(const std::string& root, const std::string& id);
std::string versionsDir(const std::string& root, const std::string& id);
std::string historyPath(const std::string& root, const std::string& id);
std::string indexPath(const std::string& root);  // root + "/meta/index.db"

// ---- Name rules ----
bool isSafeName(const std::string& s);     // ids and domains
bool isSafeCluster(const std::string& s);  // clusters other than the domain
bool isJournalKey(const std::string& s);   // journal domains and sessions

// ---- Entry files ----
// The exact bytes of an entry file for the header of `entry` and `body`.
std::string formatEntryFile(const MemoryEntry& entry, const std::string& body);
// Writes entryPath(root, entry) atomically; false on a bad name or I/O error.
bool writeEntryFile(const std::string& root, const MemoryEntry& entry, const std::string& body);
// Writes the entry file bytes to an explicit path (archive/, pending/).
bool writeEntryFileAt(const std::string& path, const MemoryEntry& entry, const std::string& body);
// Parses one entry file; entry must hold the defaults beforehand.
bool parseEntryFile(std::istream& in, MemoryEntry& entry, std::string& body);
// The body normalisation the parser applies (old-text notes, comment lines,
// white space, trimming).
std::string normalizeBody(const std::string& raw);

// ---- Tree scans ----
// Entry files above this size are skipped (and named on standard error):
// one huge file must not make every scan slow and memory-hungry.
constexpr int64_t kMaxEntryFileBytes = 1 << 20;
// Appends the entries below dir sorted by path (byte order), so every file
// system yields the same order. Symbolic links (to files or directories) and
// oversized files are skipped with a warning line on standard error.
bool scanEntries(const std::string& dir, std::vector<MemoryEntry>& out);
bool scanLtm(const std::string& root, std::vector<MemoryEntry>& out);

// ---- Long-term texts through the text cache ----
// One entry file's memory id and body.
struct EntryText {
  std::string path;
  std::string id;
  std::string body;
};
// How a scan of the texts went: files taken from the cache, files opened,
// and whether the cache file was rewritten.
struct TextScanCounts {
  size_t reused = 0;
  size_t read = 0;
  bool written = false;
};
// root + "/meta/serve-texts.cache": parsed bodies of the entry files under
// root/ltm with each file's stamp (derived; removing it only costs time).
std::string textCachePath(const std::string& root);
// The path, id and body of every entry scanLtm(root) appends, in the same
// order, with the same warning lines and the same result. A file whose
// stamp equals its cache record is not opened; the cache is rewritten
// (atomically, only inside an existing root/meta) when the scan found it out
// of date, and a cache that cannot be read or written is simply not used.
// `now` (seconds since the epoch, 0: the system clock) decides which files
// changed too recently for their stamp to be trusted. With kReadOnly the
// cache is used but never written.
enum class TextCacheUse { kRewrite, kReadOnly };
bool scanLtmTexts(const std::string& root, std::vector<EntryText>& out, TextScanCounts* counts = nullptr,
                  int64_t now = 0, TextCacheUse use = TextCacheUse::kRewrite);

// The entry that scanLtm(root) gives for `id` (the first or the last of
// those with that id, in its order), with the same warning lines, found
// through the text cache, which it reads but does not rewrite: only the
// chosen file is read whole. The ids of records whose stamps still hold are
// trusted, as the service's load trusts them. False when no entry has the
// id. A file that no longer holds the id when it is read (an edit under
// way) leaves the choice to a full scan. `now` as for scanLtmTexts.
enum class EntryPick { kFirst, kLast };
bool findLtmEntry(const std::string& root, const std::string& id, EntryPick pick, MemoryEntry& out,
                  int64_t now = 0);

// ---- Text for output lines ----
// `s` with every control byte (below 0x20, and 0x7f) written as a visible
// escape ("\n", "\r", "\t", otherwise "\xNN"), so text echoed
// in a progress line can never start another line.
std::string escapeControlBytes(const std::string& s);

// ---- Bounded line reads ----
// Import records and journal lines above this size are skipped (and named on
// standard error by the reader's caller), never held in memory whole.
constexpr size_t kMaxRecordBytes = 1 << 20;
// Reads the next line (without its line feed) into `line`. A line longer than
// maxBytes is consumed but not kept: `line` is cleared and tooLong set. False
// at the end of the input when nothing was read.
bool readBoundedLine(std::istream& in, std::string& line, size_t maxBytes, bool& tooLong);

// ---- Numbers as the C library formats and reads them ----
std::string formatG(double v);  // "%g"
std::string formatF(double v);  // "%f"
std::string formatIsoUtc(int64_t seconds);  // "2026-12-18T10:19:51Z"; "" when out of range
int32_t readInt32(const std::string& s);  // atol with 32-bit saturation
int64_t readInt64(const std::string& s);  // atoll
double readReal(const std::string& s);    // atof

// ---- Files ----
// Creates a directory and its missing parents; true when it exists afterwards.
bool makeDirectories(const std::string& dir);
// Whole-file read; false when the file cannot be opened.
bool readFile(const std::string& path, std::string& bytes);
// True when `path` lies lexically inside `root` and no component below the
// root is a symbolic link (components that do not exist yet are fine). Every
// write, append, move and removal under the root checks its path with this
// first, so a link planted in the tree cannot lead it outside.
bool staysInRoot(const std::string& root, const std::string& path);
// The entry file of the memory `header.id` under root/ltm. A stored path (an
// index row's) is only a hint: it is used when it stays inside root/ltm and
// its file holds that id; then the path the header gives; then the long-term
// scan. "" when no file holds the id.
std::string findEntryFile(const std::string& root, const MemoryEntry& header, const std::string& storedPath);
// Moves the entry file at `from` to `to`, rewritten with the header of `entry`
// and `body`. The new bytes are synced beside the target before the source is
// renamed onto it, so at every moment the memory has exactly one entry file.
// Refuses to replace another file at `to`; on any failure the source stays
// where it was, unchanged. `from` and `to` may name the same file.
bool relocateEntryFile(const std::string& from, const std::string& to, const MemoryEntry& entry,
                       const std::string& body);

// ---- Derived cache files: little-endian numbers, checksums ----
// A checksum of n bytes, to tell a whole cache file from a torn or foreign one.
uint64_t byteChecksum(const char* p, size_t n);
void putU32(std::string& out, uint32_t v);
void putU64(std::string& out, uint64_t v);
void putText(std::string& out, std::string_view s);  // u32 length, then the bytes
// Bounded reads over a file's bytes: every length is checked against what is
// left before anything is taken, so a damaged length only marks the reader
// as failed (ok false; every later read gives 0 or empty).
struct ByteReader {
  std::string_view rest;
  bool ok = true;

  uint64_t number(int bytes);  // little-endian, 1 to 8 bytes
  std::string_view text();     // as putText wrote it
};

// ---- Version snapshots and store logs ----
constexpr int kVersionsKept = 3;

// The one-line JSON sidecar stored beside a version (no trailing line feed).
std::string formatVersionSidecar(const MemoryEntry& entry);
// Stores `text` as a new version of entry.id in versionsDir, named after
// `time` (with "_1" .. "_99" on a clash), then removes the oldest versions
// beyond `keep`. False for an unsafe id, an empty text or a file-system error.
bool snapshotVersionAt(const std::string& root, const MemoryEntry& entry, const std::string& text, int keep,
                       int64_t time);
bool snapshotVersion(const std::string& root, const MemoryEntry& entry, const std::string& text, int keep);
// Appends the names (file name without ".md") of the regular "*.md" files of
// a versions directory, sorted ascending as byte strings. False when the
// directory cannot be listed; names found before the error are kept.
bool listVersions(const std::string& dir, std::vector<std::string>& names);

// meta/deletions.log: "time | id | detail | reason\n". Never fails visibly.
std::string formatDeletionLine(int64_t time, const std::string& id, const std::string& detail,
                               const std::string& reason);
void logDeletion(const std::string& root, const MemoryEntry& entry, const std::string& detail,
                 const std::string& reason);

// meta/compress.log: one line per compression step. Never fails visibly.
std::string formatCompressLine(int64_t time, const std::string& id, int level, size_t oldBytes, size_t newBytes,
                               double similarity);
void logCompression(const std::string& root, int64_t time, const std::string& id, int level, size_t oldBytes,
                    size_t newBytes, double similarity);

// history/<id>.md: one record per supersession holding the replaced body.
std::string formatHistoryRecord(int64_t time, const std::string& replacedBody);
void appendHistory(const std::string& root, const std::string& id, const std::string& replacedBody, int64_t time);

// ---- The root's writer lock ----
// One writer at a time per memory root: every operation that changes the
// root holds meta/writer.lock across its read-modify-write sequence, so what
// it decides (same id? which memory to supersede? the next read count? which
// journal lines?) holds for the state it writes over. Readers never take it.
// Work that needs no store state (embedding a new text) is done before.
constexpr int kWriterLockWaitMs = 5000;

std::string writerLockPath(const std::string& root);  // root + "/meta/writer.lock"
// Takes the root's writer lock into `lock`, creating meta/ when needed;
// waits at most kWriterLockWaitMs. Nests within one process.
LockStatus lockRoot(const std::string& root, FileLock& lock);
// What a failed lockRoot means, as serve replies say it: "root busy" (another
// writer held the root for the whole wait) or "lock unavailable".
const char* lockErrorText(LockStatus status);
// The command-line failure line: "[fail] <lockErrorText>: <lock path>\n".
std::string lockFailureLine(const std::string& root, LockStatus status);

}  // namespace mnemora
