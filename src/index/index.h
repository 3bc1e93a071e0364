// The SQLite index beside the memory files: rows per memory with their
// embedding vectors, association edges, statistics, alias terms and the
// event log. Every operation opens and closes its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mnemora {

// The index's view of one memory: the entry header, its path and embedding.
struct IndexEntry {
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
  std::string path;
  std::vector<float> vector;
};

// One association edge; (a, b) is the key, in the order it was written.
struct Edge {
  std::string a;
  std::string b;
  float w = 0.0f;
  int64_t last_co = 0;
};

// One row of the event log.
struct Event {
  int64_t ts = 0;
  std::string mem_id;
  std::string type;
  std::string detail;
};

// ---- Schema ----
// Table creation statements. The plain forms are for a rebuild that has just
// dropped the table; the IF NOT EXISTS forms let single writes create what
// they need on a database that has never been rebuilt.
extern const char* const kCreateEntries;
extern const char* const kCreateEntriesIfMissing;
extern const char* const kCreateVectors;
extern const char* const kCreateVectorsIfMissing;
extern const char* const kCreateStats;
extern const char* const kCreateEdges;
extern const char* const kCreateAliases;
extern const char* const kCreateEventsIfMissing;  // the event log is never dropped

// Waiting time for another process's lock before a statement gives up. Serve
// mode and commands share one index file, so writes must queue, not fail.
constexpr int kBusyTimeoutMs = 5000;

// ---- Values bound to statement parameters ----
// Every value reaches SQL as a bound parameter; statements are fixed text.
struct SqlValue {
  enum class Kind { kText, kInteger, kReal, kBlob };
  Kind kind = Kind::kText;
  std::string_view bytes;  // text or blob; must outlive the statement run
  int64_t integer = 0;
  std::string fixed;  // a real in "%f" form
};
SqlValue sqlText(std::string_view s);
SqlValue sqlInteger(int64_t v);
// A real travels as its "%f" text (six decimals) and the statement converts
// it with CAST(?n AS REAL): SQLite's own number parser then yields exactly
// the double a fixed-notation literal in the statement would have stored
// (strtod differs from it in the last bit for some values).
SqlValue sqlReal(double v);
SqlValue sqlBlob(std::string_view bytes);

// Doubles every single quote: the only escaping an SQLite string literal
// needs, for the rare place where text must sit inside a statement.
std::string sqlQuote(const std::string& s);

// ---- Vector BLOB layout ----
// dim little-endian IEEE-754 32-bit floats, no header, no padding.
std::string encodeVector(const std::vector<float>& v);
// Reads the first dim floats into out (replacing it) when dim > 0, the blob
// is present and holds at least dim * 4 bytes; otherwise clears out and
// returns false.
bool decodeVector(const void* blob, int64_t bytes, int64_t dim, std::vector<float>& out);

// ---- Connection ----
// One open connection. Failures after a successful open are recorded in
// `error` (the latest overwrites) and the caller carries on.
class IndexDb {
 public:
  IndexDb() = default;
  ~IndexDb() { close(); }
  IndexDb(const IndexDb&) = delete;
  IndexDb& operator=(const IndexDb&) = delete;

  // Opens (creating the file if missing) and sets WAL journaling and
  // synchronous=NORMAL; a failing pragma is only recorded.
  bool open(const std::string& path);
  // Opens without the pragmas (readers).
  bool openPlain(const std::string& path);
  // Runs fixed SQL text (one or more statements, no values).
  bool exec(const std::string& sql);
  // Runs one statement with bound values to completion. The last few
  // statements stay prepared on the connection, so a loop of the same
  // statement prepares it once.
  bool run(const std::string& sql, std::initializer_list<SqlValue> values = {});
  // Prepares one statement, binds the values and calls onRow for each row.
  // False when it cannot be prepared or bound; a failing step ends the rows
  // and is recorded.
  bool query(const std::string& sql, std::initializer_list<SqlValue> values,
             const std::function<void(sqlite3_stmt*)>& onRow);
  // Rows changed by the most recent statement; 0 when not open.
  int changes() const;
  void close();

  sqlite3* db = nullptr;
  std::string error;

 private:
  static constexpr size_t kKeptStatements = 4;
  bool openHandle(const std::string& path);
  void recordError(const char* fallback);
  // The statement for `sql`, kept prepared (most recent first); null when it
  // cannot be prepared.
  sqlite3_stmt* prepared(const std::string& sql);
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// Holds a reading connection on an existing index for its own lifetime.
// While it is open, the connections that a run of writes opens and closes
// are never the last one on the file, so none of them checkpoints the
// write-ahead log and syncs the index on close; the keeper's close does that
// once. Keeps nothing (and creates no file) when the index is missing or
// unreadable.
class IndexKeeper {
 public:
  explicit IndexKeeper(const std::string& dbPath);
  IndexKeeper(const IndexKeeper&) = delete;
  IndexKeeper& operator=(const IndexKeeper&) = delete;

 private:
  IndexDb db_;
};

// Column readers for query rows; NULL text reads as empty.
std::string columnText(sqlite3_stmt* st, int col);
void columnTextInto(sqlite3_stmt* st, int col, std::string& out);

// Creates the directory that will hold the database file (the prefix before
// the last '/' or '\'); failures are left for the open to report.
void ensureParentDirectory(const std::string& dbPath);

// ---- Entry and vector rows ----
// Writes or replaces the memory's entries row and, when it has a vector, its
// vectors row, in one transaction. False when the database cannot be opened
// or any statement fails (read-only file, full disk, damaged file); then
// nothing was written.
bool upsertEntry(const std::string& dbPath, const IndexEntry& entry);
// Removes the memory's rows, edges and aliases (its events stay).
bool deleteEntry(const std::string& dbPath, const std::string& id);
// Appends every memory that has both an entries and a vectors row. False
// (and `out` unchanged) when the database or the tables are missing.
// Rows come in the order of the vectors table's rows: a memory whose vector
// is written again moves to the end.
bool loadEntries(const std::string& dbPath, std::vector<IndexEntry>& out);
// False (with SQLite's message) when a database file exists at the path but
// cannot be read as one (truncated, overwritten, unreadable). A missing file
// is readable: it is a store with nothing indexed yet.
bool indexReadable(const std::string& dbPath, std::string& error);
// The same, with each row's position key (its vectors rowid) in `order`, so
// a holder of the rows can place a changed row where a full load would.
bool loadEntriesInOrder(const std::string& dbPath, std::vector<IndexEntry>& out, std::vector<int64_t>& order);
// Where a whole-index load can hand the vectors instead of keeping them in
// the rows: `expect` (optional) hears the row count before the first row,
// `take` gets each row's vector in row order (empty for a row without a
// readable one). A load that fails part-way has handed some already: the
// holder drops them when the call returns false.
struct VectorSink {
  void* self = nullptr;
  void (*expect)(void* self, int64_t rows) = nullptr;
  void (*take)(void* self, const std::vector<float>& vector) = nullptr;
};
// loadEntriesInOrder with the vectors handed to `sink` (IndexEntry::vector
// stays empty), so a caller that keeps them elsewhere never holds two
// copies.
bool loadEntriesInOrder(const std::string& dbPath, std::vector<IndexEntry>& out, std::vector<int64_t>& order,
                        const VectorSink& sink);
// The rows of the listed memories only (those that have both rows), with
// their position keys, in the order of `ids`.
bool loadEntriesOf(const std::string& dbPath, const std::vector<std::string>& ids, std::vector<IndexEntry>& out,
                   std::vector<int64_t>& order);

// ---- Change log ----
// Triggers in the index log every insert, update and delete of the entries,
// vectors and edges rows, whoever writes them: a row's memory id, or an
// edge's kind of change and its pair. The newest kChangeLogKept changes (and
// up to 255 more) are kept. A reader that holds a copy of the rows remembers
// where the log stood and later learns which memories and edges changed
// since, or that it cannot tell (the tables were made again, the log lost
// what it needed, an edge moved to another pair or has a NULL end).
constexpr int64_t kChangeLogKept = 4096;
struct IndexChangeMark {
  int64_t schema = -1;  // the database's schema version
  int64_t last = -1;    // number of the latest change; -1: no complete log
};
// Puts the log and its triggers in place (for the tables the index holds)
// when it is not yet, and sets `mark` to where the index then stands; never
// waits for another writer. True when the log is complete afterwards.
// Never creates the file.
bool installChangeLog(const std::string& dbPath, IndexChangeMark& mark);
// Where the index and its log stand now. False when it cannot be read.
bool readChangeMark(const std::string& dbPath, IndexChangeMark& mark);
// One change to the edges table: `kind` '+' a row inserted (it stands after
// every other), '~' updated in place, '-' deleted.
struct EdgeChange {
  char kind = '+';
  std::string a, b;
};
// Appends to `ids` the memories whose rows changed after `since` (in the
// order of the changes, repeats kept), and to `edges`, when given, the edge
// changes in order, and sets `now` to where the log stands. False, with
// nothing appended, when it cannot tell what changed (without `edges`: when
// an edge changed).
bool readRowChanges(const std::string& dbPath, const IndexChangeMark& since, std::vector<std::string>& ids,
                    IndexChangeMark& now, std::vector<EdgeChange>* edges = nullptr);
// Appends the edges rows of the given (a, b) pairs that the index holds, in
// the order asked. False when the index cannot be read.
bool loadEdgePairs(const std::string& dbPath, const std::vector<std::pair<std::string, std::string>>& pairs,
                   std::vector<Edge>& out);

// ---- Association edges ----
constexpr float kNewEdgeWeight = 0.5f;
constexpr double kHebbRate = 0.1;
constexpr double kDecayFactor = 0.9;
constexpr int64_t kDecayAgeSeconds = 30 * 86400;

// Appends every edge; `complete`, when given, says whether every row was
// read (a damaged page can end the rows part-way with the call still true).
bool loadEdges(const std::string& dbPath, std::vector<Edge>& out, bool* complete = nullptr);
// The same, each edge handed to `take` as it is read (after `expect` with
// the number of edges, to size the receiver). When it returns false the
// receiver must drop what it took.
bool forEachEdge(const std::string& dbPath, const std::function<void(int64_t count)>& expect,
                 const std::function<void(const Edge&)>& take, bool* complete = nullptr);
// Hebbian update of the pair (a, b) as given: new pairs start at 0.5,
// existing ones move rate of the way towards 1.
bool strengthenEdge(const std::string& dbPath, const std::string& a, const std::string& b, int64_t now,
                    double rate);
// Multiplies by factor every edge co-activated before now - age (never those
// with last_co 0); returns the number of rows changed.
unsigned decayEdges(const std::string& dbPath, int64_t now, int64_t age, double factor);
bool deleteEdgesOf(const std::string& dbPath, const std::string& id);
// Stores (min, max) of x and y, keeping the larger weight on conflict.
bool upsertEdgeMax(const std::string& dbPath, const std::string& x, const std::string& y, double weight,
                   int64_t last_co);
// deleteEdgesOf(id), then upsertEdgeMax(id, other, weight, last_co) for each
// listed link in order, in one transaction: all of it or nothing. A caller
// that knows every edge of `id` the index holds passes their (a, b) keys as
// `current`: they are removed by key instead of by a search of the whole
// table (only the first end of a pair is indexed).
bool relinkEdges(const std::string& dbPath, const std::string& id,
                 const std::vector<std::pair<std::string, double>>& links, int64_t last_co,
                 const std::vector<std::pair<std::string, std::string>>* current = nullptr);

// ---- Event log and statistics ----
void logEvent(const std::string& dbPath, const std::string& memId, const std::string& type,
              const std::string& detail, int64_t ts);
void logEventNow(const std::string& dbPath, const std::string& memId, const std::string& type,
                 const std::string& detail);
bool hasEvents(const std::string& dbPath, const std::string& memId);
// Newest first; empty filter lists every memory, limit <= 0 lists all.
bool listEvents(const std::string& dbPath, const std::string& memIdFilter, int limit, std::vector<Event>& out);
// Removes events whose detail contains "(backfill)"; returns how many.
int purgeBackfillEvents(const std::string& dbPath);
std::string getStat(const std::string& dbPath, const std::string& key);
void setStat(const std::string& dbPath, const std::string& key, const std::string& value);

// ---- Full rebuild ----
// Similarity edges of a rebuild: pairs at or above the threshold, at most
// this many neighbours per memory.
constexpr float kEdgeThreshold = 0.45f;
constexpr int32_t kEdgeNeighbours = 6;

// What a rebuild that failed or had to recreate the file reports.
struct RebuildOutcome {
  std::string error;       // SQLite's message (or a fixed text) when it failed
  std::string movedAside;  // where a damaged database file was moved, if it was
};

// What a rebuild writes beside the rows: the similarity edges, and per
// record (same order) its alias terms.
struct DerivedRows {
  std::vector<Edge> similar;
  std::vector<std::vector<std::string>> aliases;
};

// Replaces every derived table (the event log stays) with rows, vectors,
// similarity edges and alias terms for the records, in one transaction that
// also drops and creates the tables: a failed step rolls everything back and
// the call returns false, leaving the index as it was. vectors[i] belongs to
// records[i]; an empty one gets no vectors row. Rows keep the order the
// index had them in; new ones follow in the order given. Edges learned from
// use (non-zero last_co) between memories that are still listed keep their
// weight and time. The vectors table, when it is there as a rebuild makes it,
// is brought up to date row by row instead (rows for gone memories deleted,
// changed vectors rewritten, new ones appended), which leaves the same rows in
// the same order without rewriting every vector. A file that is not a sound
// database is moved aside (never deleted) and a new one is written in its place.
bool writeIndexTables(const std::string& dbPath, const std::vector<MemoryEntry>& records,
                      const std::vector<std::vector<float>>& vectors, const DerivedRows& derived,
                      RebuildOutcome* outcome = nullptr);

}  // namespace mnemora
