// The life of a memory: the importance gate and short-term journals, and (as
// they are built) the long-term write, consolidation and maintenance passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace mnemora {

// ---- Re-index from the files ----
class Tokenizer;
class Embedder;
struct RebuildOutcome;

// Rewrites the index for the records (see writeIndexTables) with the
// similarity edges among their vectors and each body's alias terms. The
// edges come from the neighbour table beside the index (neighbourTablePath)
// when one is there, comparing only memories whose vectors changed with the
// rest, and the table is written back for the next rebuild.
bool rebuildIndex(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                  const std::vector<std::vector<float>>& vectors, RebuildOutcome* outcome = nullptr);
// dbPath + ".neighbours": each memory's nearest others by similarity
// (derived; a damaged or foreign file is ignored).
std::string neighbourTablePath(const std::string& dbPath);
// Embeds every record's body; failures stay empty or, with zeroForFailures,
// become zero vectors of the default width.
std::vector<std::vector<float>> embedBodies(const std::vector<MemoryEntry>& records, const Tokenizer& tokenizer,
                                            const Embedder& embedder, bool zeroForFailures);
// Scans the long-term tree, embeds every memory and rebuilds the index.
bool reindexFromFiles(const std::string& root, const std::string& dbPath, const Tokenizer& tokenizer,
                      const Embedder& embedder, RebuildOutcome* outcome = nullptr);
// The vectors a pass already holds, by memory id: the vector of the body it
// wrote (or, for a body it did not change, the one it embedded); empty: the
// body is embedded again.
using PassVectors = std::unordered_map<std::string, std::vector<float>>;
// reindexFromFiles for a pass that rewrote only the bodies listed in
// `known`: those get the vector given there, every other memory keeps the
// vector the index holds, so the pass pays for what it changed. A memory
// held by two files, or without a vector anywhere, is embedded again. The
// index must hold what the files held before the pass.
bool reindexKeepingVectors(const std::string& root, const std::string& dbPath, const Tokenizer& tokenizer,
                           const Embedder& embedder, const PassVectors& known, RebuildOutcome* outcome = nullptr);
// The index's vector per memory id (the first row of an id); empty when
// the index cannot be read.
PassVectors indexedVectors(const std::string& dbPath);
// Sets vectors (one per record) to the vector `known` gives a record's id,
// or else `stored` (the index's, moved out of it): only for an id that one
// record alone holds, and, when `width` is not 0, of that width. Returns the
// positions left empty, to be embedded.
std::vector<size_t> takeIndexedVectors(const std::vector<MemoryEntry>& records, const PassVectors& known,
                                       PassVectors&& stored, size_t width, std::vector<std::vector<float>>& vectors);
// Embeds the bodies of records at `positions` into vectors (a failure
// becomes a zero vector of the default width), showing progress.
void embedInto(const std::vector<MemoryEntry>& records, const std::vector<size_t>& positions,
               const Tokenizer& tokenizer, const Embedder& embedder, std::vector<std::vector<float>>& vectors);

// ---- Importance gate and short-term journal ----
struct StmItem {
  int64_t ts = 0;
  std::string text;
  float imp = 0.0f;
};

constexpr float kGateAccept = 1.0f;

float gateScore(const std::string& text);
// One journal line, LF-terminated, exactly as it is appended.
std::string formatStmLine(int64_t ts, float imp, const std::string& text);
// Appends one item under the root's writer lock. A journal whose last line
// was cut short (a full disk, a killed writer) gets a line feed first, so
// the new line stands alone; a short write is undone and reported.
enum StmAppendResult {
  kStmAppended = 0,
  kStmBadKey = 1,       // domain or session fails the journal-key rule; nothing touched
  kStmBusy = 2,         // the root's writer lock could not be taken
  kStmWriteFailed = 3,  // the journal could not be written; it is as it was
};
StmAppendResult appendStmItem(const std::string& root, const std::string& domain, const std::string& session,
                              const std::string& text, float imp);
// appendStmItem(...) == kStmAppended.
bool stmAppend(const std::string& root, const std::string& domain, const std::string& session,
               const std::string& text, float imp);
bool stmRead(const std::string& root, const std::string& domain, const std::string& session,
             std::vector<StmItem>& items);
// Parses one journal line; false when the line is to be skipped.
bool parseStmLine(const std::string& line, StmItem& item);

// ---- Consolidation text helpers ----
// At most about n bytes of text, ending after a sentence terminator ("。",
// "！", "？", "；", line feed) when one starts at or before byte n and not in
// the first third; otherwise cut on a character boundary and followed by "…".
std::string truncateAtSentence(const std::string& text, size_t n);

// ---- Compression ----
// The text at compression level 1 (filler words removed, separators collapsed
// to one blank), 2 (the two highest-scoring sentences joined by "；") or 3 and
// above (the first sentence cut to 24 bytes plus the ASCII runs of the rest).
// Level 0 or below, and empty text, come back unchanged; a text of fewer than
// two sentences stays at its level-1 form.
std::string simplifyText(const std::string& text, int level);

// ---- Bulk import: memories file ----
// One record of a memories file (one JSON object per line).
struct MemoryRecord {
  std::string id;
  std::string domain = "global";
  std::string type = "fact";
  std::string text;
  float importance = 0.5f;
  double age_hours = 0.0;
  std::vector<float> vec;  // empty until a caller embeds text
};

// Parses one line; false when the line is skipped (not a JSON object, a
// member of the wrong type, empty id or text).
bool parseMemoryRecord(const std::string& line, MemoryRecord& record);
// Appends the file's records; true when records holds at least one afterwards,
// false when the file cannot be opened.
bool readMemoryRecords(const std::string& path, std::vector<MemoryRecord>& records);

struct ImportCounts {
  int32_t imported = 0;
  int32_t merged = 0;
  int32_t failed = 0;
  // Memories whose text a merge replaced, in merge order: each replaced text
  // is in the memory's versions and its history file (a merge whose file
  // could not be rewritten replaced nothing and is not listed).
  std::vector<std::string> kept;
  bool busy = false;  // the root's writer lock could not be taken; nothing ran
  bool indexFailed = false;  // the closing rebuild could not be written
};
// "[kept] <id> replaced text: <root>/history/<id>.md, <root>/meta/versions/<id>\n"
std::string formatImportKeptLine(const std::string& root, const std::string& id);

// "[merge] <record> -> <entry> (sim=<g>)\n"
std::string formatImportMergeLine(const std::string& recordId, const std::string& entryId, double similarity);
// "imported=I merged=M failed=F\n"
std::string formatImportSummaryLine(const ImportCounts& counts);

// ---- Bulk import: Markdown notes ----
struct MarkdownImportCounts {
  int32_t entries = 0;
  int32_t imported = 0;
  int32_t merged = 0;
  int32_t failed = 0;
  bool dryRun = false;
};

constexpr size_t kMarkdownDryRunEntries = 5;

// Entry texts in file order; lines end at a line feed, a carriage return
// before it is dropped.
std::vector<std::string> splitMarkdownEntries(std::istream& file);
// A list item line without its dashes, leading blanks and a leading "[..] " tag.
std::string cleanListItem(const std::string& line);
// "mig_" + domain + "_" + position: stable across re-runs of the same file.
std::string markdownEntryId(const std::string& domain, size_t position);
// The first 60 bytes on a character boundary, plus "…" when the entry is longer.
std::string markdownPreview(const std::string& entry);
// "[md-dry] <domain> | <preview>\n"
std::string formatMarkdownDryRunLine(const std::string& domain, const std::string& entry);
// True for exactly "dryrun" or text that reads as the integer 1.
bool isDryRunArgument(const std::string& arg);
// Counts one long-term write result: 0 failed, 1 imported, 2 merged, 3 nothing.
void tallyMarkdownWrite(int ltmResult, MarkdownImportCounts& counts);
// "[importmd] entries=E imported=I failed=F\n" after a real run.
std::string formatMarkdownImportLine(const MarkdownImportCounts& counts);
// "entries=E imported=I merged=M failed=F[ (dryrun)]\n"
std::string formatMarkdownSummaryLine(const MarkdownImportCounts& counts);

}  // namespace mnemora

namespace mnemora {

class Tokenizer;
class Embedder;
struct IndexEntry;

// ---- Long-term write and supersession ----
// kLtmBusy: the root's writer lock could not be taken; nothing was written.
// kLtmIndexFailed: the entry file was written but its index row was not
// (read-only or damaged index, full disk); the next rebuild indexes it.
enum LtmResult {
  kLtmFailed = 0,
  kLtmCreated = 1,
  kLtmSuperseded = 2,
  kLtmSkipped = 3,
  kLtmBusy = 4,
  kLtmIndexFailed = 5
};
// True for the results that stored the text (created or superseded).
inline bool ltmStored(int result) { return result == kLtmCreated || result == kLtmSuperseded; }
constexpr double kSupersedeThreshold = 0.9;

// ---- Same fact? ----
// Whether a newer text restates or updates the fact of an older, similar
// one, or is another fact in the same words. Every merge by similarity asks
// this first; only Same and Update merge, the others keep both memories.
enum class FactMatch { Same, Update, Different, Unsure };
struct FactDecision {
  FactMatch match = FactMatch::Unsure;
  std::string reason;  // one line a person can check ("differs: staging / production")
};
// How far below a caller's threshold an update cue ("now", "moved to",
// "改为") lets two texts be one fact; below factFloor(threshold) they never are.
constexpr double kFactCueMargin = 0.15;
inline double factFloor(double threshold) { return threshold - kFactCueMargin; }
// True for the decisions that merge.
inline bool factMerges(FactMatch m) { return m == FactMatch::Same || m == FactMatch::Update; }
// "same", "update", "different", "unsure".
const char* factMatchName(FactMatch m);
// olderText is the memory already stored, newerText the one arriving;
// cosine is their vectors' similarity. Without an update cue the texts
// must say the same things in other words and the cosine exceed threshold;
// with one, the cosine must exceed factFloor(threshold), the words before the cue
// (whose fact it is) must all be in the older text, and the two must share
// at least half of what the shorter says. A value that differs with no cue
// is Unsure; other words, names or codes that differ are Different.
FactDecision sameFact(std::string_view olderText, std::string_view newerText, double cosine, double threshold);
// True when the texts say the same words but for their numbers (a unit
// and its code, a room and its booking), with no update cue: two facts of
// one pattern, each worth a memory of its own.
bool differOnlyInValues(std::string_view olderText, std::string_view newerText);

// The single path that creates or supersedes a long-term memory; returns a
// LtmResult. Prints the "[supersede]" line when it supersedes. The text is
// embedded first; the decision and the writes happen under the root's
// writer lock.
int ltmWrite(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
             const std::string& type, float importance, const std::string& text, const Tokenizer& tokenizer,
             const Embedder& embedder, double threshold);

// ltmWrite with the text already embedded (`vec`) and the supersession
// candidates given: the index rows as the caller holds them and sims[i], the
// similarity of vec to rows[i]'s vector. Reads only the entry files it may
// replace or that may hold the same id: the indexed file of a row with this
// id and the file the new memory would take. A candidate whose file is gone
// or holds another memory is passed over. Never scans the tree. The caller
// holds the root's writer lock and took `rows` under it.
// `changedId`, when given, receives the id whose index row was written
// (unchanged when none was). `idRow`, when given, is the position in `rows`
// of the row with this id (-1: none; ids are unique in the index), which
// spares a search of every row. Candidates are the kFactCandidates most
// similar rows above factFloor(threshold) (sims at or below it may be 0); the
// first that sameFact merges is superseded. `replaceRow`, when given, is
// the position of the memory the caller names to be replaced: it is
// superseded whatever sameFact says (kLtmFailed when its file is gone).
constexpr size_t kFactCandidates = 8;
int ltmWriteNear(const std::string& root, const std::string& db, const std::string& id, const std::string& domain,
                 const std::string& type, float importance, const std::string& text, std::vector<float> vec,
                 const std::vector<IndexEntry>& rows, std::span<const float> sims, double threshold,
                 std::string* changedId = nullptr, std::optional<int32_t> idRow = std::nullopt,
                 std::optional<int32_t> replaceRow = std::nullopt);

// The vector a long-term write stores for `text`: a text the tokenizer
// turns into no tokens gets a zero vector; empty when the model failed.
std::vector<float> embedMemoryText(const Tokenizer& tokenizer, const Embedder& embedder, const std::string& text);

// The index row of an entry file written under root, with its vector.
IndexEntry toIndexEntry(const std::string& root, const MemoryEntry& entry, std::vector<float> vector);

// ---- Consolidation of a short-term journal ----
constexpr size_t kMinJournalItems = 5;
constexpr double kJoinThreshold = 0.55;
// Members of a group this alike are duplicates when they state the same fact.
constexpr double kMemberDuplicate = 0.95;

// Groups a session's journal into long-term memories; returns the number of
// groups stored (created or superseded), or kConsolidateBusy when the root's
// writer lock could not be taken. Exactly the journal lines of stored groups are removed; items of
// groups that could not be stored, lines that do not parse and lines
// appended meanwhile stay. Generated ids never collide with existing ones.
// A group whose entry file was written but whose index row was not
// (kLtmIndexFailed) is not counted; its lines leave the journal all the same
// (the file holds them and the next rebuild indexes it) and indexFailed,
// when given, is set. journalFailed, when given, is set when the stored
// lines could not be taken out of the journal (they stay, and the next run
// finds them written already: it supersedes rather than duplicates).
constexpr int kConsolidateBusy = -1;
int consolidate(const std::string& root, const std::string& db, const std::string& domain,
                const std::string& session, const Tokenizer& tokenizer, const Embedder& embedder,
                double joinThreshold, double dupThreshold, bool* indexFailed = nullptr,
                bool* journalFailed = nullptr);

// ---- Read tracking and the temporary sweep ----
inline constexpr const char* kTempType = "temp";
constexpr int64_t kTempIdleSeconds = 60;

// Counts one read of the first long-term memory with this id (reads + 1,
// last_read now) and logs a "read" event in the root's own index. False when
// no such memory exists or its file could not be rewritten.
bool touchMemory(const std::string& root, const std::string& id);
// Moves "temp" memories unread for more than a minute into the archive and
// re-indexes when any moved; returns how many moved. Prints its summary line.
// indexFailed (when given) tells whether the closing re-index failed.
int sweepTemporary(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                   const Embedder& embedder, bool* indexFailed = nullptr);

// ---- Compression and forgetting ----
constexpr double kDefaultForgetTheta = 0.6;
constexpr double kDefaultTauHours = 168.0;
constexpr int32_t kMaxCompressionLevel = 3;
constexpr size_t kMinCompressedBytes = 12;

struct ForgetCounts {
  int32_t compressed = 0;
  int32_t archived = 0;
  int32_t exempt = 0;
  int32_t touched = 0;
  bool indexFailed = false;  // the closing re-index could not be written
};

// True when the memory has gone unread for longer than its retention:
// (1 + reads / 2) * tauH hours.
bool isDueForForgetting(const MemoryEntry& entry, int64_t now, double tauH);
// Compresses each due memory one level, or archives it when the shorter form
// drifts below theta, is too short or it is already at the last level.
// Memories that cannot be rewritten or moved stay as they are, uncounted.
ForgetCounts forgetPass(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                        const Embedder& embedder, double theta, double tauH);
// "touched=T exempt=E compressed=C archived=A\n"
std::string formatForgetSummary(const ForgetCounts& counts);

// ---- Archive revival and purge ----
constexpr double kDefaultReviveTheta = 0.7;
constexpr double kDefaultReviveDelta = 0.1;
constexpr int32_t kDefaultArchiveDays = 180;
constexpr int32_t kReviveExtraReads = 5;
inline constexpr const char* kReviveHitPrefix = "revive_hit:";

struct ReviveCounts {
  int32_t revived = 0;
  int32_t low_hits = 0;  // near misses counted in this run
  bool indexFailed = false;  // the closing re-index could not be written
};

// Brings archived memories back into the tree when the text is close to
// them, shares a distinctive term with them, or comes near them a second
// time; re-indexes when any came back.
ReviveCounts reviveArchived(const std::string& root, const std::string& db, const std::string& text,
                            const Tokenizer& tokenizer, const Embedder& embedder, double theta, double delta);
// Deletes archived memories unread for more than `days`; returns how many.
int purgeArchive(const std::string& root, int days);

// ---- Pending memories ----
constexpr int32_t kDefaultPendingDays = 14;

// Writes pending/<id>.md with state "pending"; false when it was not written
// completely (or the id or domain fails the name rules).
bool addPending(const std::string& root, const std::string& id, const std::string& domain, const std::string& type,
                float importance, const std::string& text);
// Turns a pending memory into a long-term one. False when the id is not
// pending or the long-term write failed; the pending file then stays.
bool confirmPending(const std::string& root, const std::string& db, const std::string& id,
                    const Tokenizer& tokenizer, const Embedder& embedder);
// Moves pending memories older than `days` unchanged into the archive;
// returns how many moved.
int expirePending(const std::string& root, int days);

}  // namespace mnemora

namespace mnemora {

// ---- Curation by hand: convention document, duplicates, edits, versions ----
inline constexpr const char* kConventionId = "convention";
inline constexpr size_t kConventionSnippetBytes = 70;
inline constexpr size_t kConventionMaxBytes = 1500;

// Result codes of the single-memory curation steps.
enum CurationResult {
  kCurationOk = 0,
  kCurationNotFound = 1,         // no entry file for the memory
  kCurationWriteFailed = 2,      // the entry file could not be written
  kCurationSnapshotFailed = 3,   // the text to be replaced could not be kept
  kCurationVersionMissing = 4,   // no such version file
  kCurationBusy = 5,             // the root's writer lock could not be taken
  kCurationRemoveFailed = 6,     // the entry file could not be removed
  kCurationIndexFailed = 7,      // the file changed but the index could not be written
};

// The entry header an index row describes (no body, no file path).
MemoryEntry entryFromRow(const IndexEntry& row);

// The longest prefix of text of at most maxBytes that does not split a
// UTF-8 character.
std::string prefixOnCharBoundary(const std::string& text, size_t maxBytes);

// The convention document over rows/texts (same order): rule and user
// memories and those read more than once, best importance + 0.05 x reads
// first, one "- [domain] snippet" line each while the lines fit
// kConventionMaxBytes. count receives the number of lines.
std::string buildConventionDocument(const std::vector<IndexEntry>& rows, const std::vector<std::string>& texts,
                                    int32_t& count);
// Writes the convention memory when its document differs from the cached
// one. updated tells whether anything was written; false on a failed write.
bool distillConvention(const std::string& root, const std::string& db, const std::vector<IndexEntry>& rows,
                       const std::vector<std::string>& texts, const Tokenizer& tokenizer, const Embedder& embedder,
                       int64_t now, int32_t& count, bool& updated);

// One memory to drop in favour of another; indexes into the rows given.
struct DuplicatePair {
  size_t drop = 0;
  size_t keep = 0;
  double sim = 0.0;
};
// Near-duplicate groups of the same domain (union-find over every pair at or
// above threshold); each group keeps its best importance + 0.01 x reads, and
// a member is dropped only when sameFact finds its text (texts[i] is row
// i's) restates the kept one's: not another fact, not a newer value.
std::vector<DuplicatePair> findDuplicates(const std::vector<IndexEntry>& rows, const std::vector<std::string>& texts,
                                          float threshold);
// Removes the dropped memories (a version snapshot of each is kept so they can
// be restored) and re-indexes from the files when any was removed. Returns
// how many were removed; the ids whose file could not be removed go to
// `failed`, and `indexed` tells whether the closing re-index was written.
// Files are found from the root and the id: a row's path is only a hint.
int32_t removeDuplicates(const std::string& root, const std::string& db, const std::vector<IndexEntry>& rows,
                         const std::vector<std::string>& texts, const std::vector<DuplicatePair>& pairs,
                         const Tokenizer& tokenizer, const Embedder& embedder,
                         std::vector<std::string>* failed = nullptr, bool* indexed = nullptr);

// Writes the index row of an entry file under root with the embedding of text.
bool reindexMemory(const std::string& root, const std::string& db, const MemoryEntry& entry,
                   const std::string& text, const Tokenizer& tokenizer, const Embedder& embedder);

// The single-memory steps below run under the root's writer lock and start
// from the memory's entry file (the record of its reads, creation time and
// level, which the index row may lag behind); the row and text passed in
// stand in only when the file is gone.
//
// Sets a memory's importance in its file and index row, keeping its text and
// reusing the row's vector.
int pinMemory(const std::string& root, const std::string& db, const IndexEntry& row, float importance, int64_t now);
// Replaces a memory's text (the old one kept as a version with the file's
// header) and re-indexes it; the new text is embedded before locking.
int correctMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& oldText,
                  const std::string& newText, const Tokenizer& tokenizer, const Embedder& embedder, int64_t now);
// Removes a memory's file and index rows after keeping its text as a version
// whose sidecar carries the whole header, so a restore gives it back as it was.
int deleteMemory(const std::string& root, const std::string& db, const IndexEntry& row, const std::string& text);

// True for 1 to 40 bytes of digits and "_" (the names of version files).
bool isVersionStamp(const std::string& ts);
// One stored version of a memory, newest first.
struct VersionFile {
  std::string ts;       // the file name up to its first "."
  std::string content;  // the whole file
};
// When a memory's text last changed and how many earlier texts are kept.
struct TextDates {
  int64_t updated = 0;   // the newest version's stamp, or `created` when later or none
  int32_t versions = 0;  // version snapshots kept (earlier texts)
};
TextDates textDates(const std::string& root, const std::string& id, int64_t created);
// Up to limit versions of id, newest first; empty when there are none.
std::vector<VersionFile> readVersions(const std::string& root, const std::string& id, size_t limit);
// Brings version ts of id back. With a live row the memory's text is
// replaced (the current one kept as a version); without one the memory is
// recreated from the version and its sidecar (undeleted = true), with the
// domain, type, cluster, importance, creation time, reads and level the
// sidecar recorded. An entry
// file of the id found on disk counts as live, so it is never overwritten
// without a snapshot.
int restoreVersion(const std::string& root, const std::string& db, const IndexEntry* liveRow,
                   const std::string& liveText, const std::string& id, const std::string& ts,
                   const Tokenizer& tokenizer, const Embedder& embedder, int64_t now, bool& undeleted);

// Logs a "created" event, at the creation time, for every long-term memory
// without events; returns how many.
int32_t backfillEvents(const std::string& root, const std::string& db);

// ---- Bulk import ----
// Merges every record of a memories file into its nearest long-term memory
// when their similarity exceeds dupThreshold, else adds it as a new memory;
// then rebuilds the index from the resulting set, all under the root's writer
// lock (records and memory bodies are embedded before it is taken; bodies
// written meanwhile by other processes are embedded under it). A merge keeps
// the replaced text as a version and a history record. Prints a "[merge]"
// line per merge, followed, when it replaced a text, by the "[kept]" line
// saying where that text was kept. A record whose id names an existing memory and that is not merged,
// or whose entry file cannot be written, is counted as failed and reported
// with a "[fail]" line on standard error.
ImportCounts importMemories(const std::string& file, const std::string& root, const std::string& db,
                            const Tokenizer& tokenizer, const Embedder& embedder, double dupThreshold);

// Splits a notes file into entries and writes each one through ltmWrite
// under the id markdownEntryId(domain, position); a dry run only previews
// the first kMarkdownDryRunEntries entries.
MarkdownImportCounts importMarkdown(const std::string& root, const std::string& db, const std::string& file,
                                    const std::string& domain, const std::string& type, float importance,
                                    bool dryRun, const Tokenizer& tokenizer, const Embedder& embedder);

// ---- Clustering ----
constexpr double kSubClusterThreshold = 0.6;
constexpr double kParentClusterThreshold = 0.35;
constexpr double kClusterStickiness = 0.02;

// A dense n x n matrix of doubles, row-major.
struct SquareMatrix {
  size_t n = 0;
  std::vector<double> values;
  explicit SquareMatrix(size_t size = 0) : n(size), values(size * size, 0.0) {}
  double& at(size_t i, size_t j) { return values[i * n + j]; }
  double at(size_t i, size_t j) const { return values[i * n + j]; }
};

// Where one memory belongs: names are empty when it is alone at a threshold.
struct ClusterAssignment {
  std::string id;
  std::string parent;
  std::string sub;
};

// Greedy complete-linkage clustering: repeatedly merges the pair of clusters
// with the largest link (the smallest similarity between their members),
// the first pair in cluster order winning ties, until that link falls below
// the threshold. Returns a label 0..m-1 per item.
std::vector<int32_t> agglomerate(const SquareMatrix& similarities, double threshold);
// prefix + "_" + the smallest member id for clusters of two or more, "" else.
std::vector<std::string> clusterNames(const std::vector<int32_t>& labels, const std::vector<std::string>& ids,
                                      const std::string& prefix);
// Pairwise similarities of the vectors, diagonal 0.
SquareMatrix similarityMatrix(const std::vector<std::vector<float>>& vectors);
// Sub-clusters ("c-s") and parent clusters ("c-p") of one domain.
std::vector<ClusterAssignment> clusterDomain(const std::vector<std::string>& ids,
                                             const std::vector<std::vector<float>>& vectors, double subThreshold,
                                             double parentThreshold);
// The cluster field an assignment gives: "parent/sub", "sub" or the domain.
std::string clusterPathOf(const ClusterAssignment& a, const std::string& domain);
// Files every long-term memory into its cluster directory, removes empty
// directories, re-indexes when anything moved and prints the moved count.
// Returns the number of files moved.
// indexFailed (when given) tells whether the closing re-index failed.
int clusterPass(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                const Embedder& embedder, double subThreshold, double parentThreshold, bool* indexFailed = nullptr);
// Removes directories under root/ltm that are empty when visited (pre-order).
void removeEmptyDirectories(const std::string& root);

}  // namespace mnemora
