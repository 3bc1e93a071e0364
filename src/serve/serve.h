// Serve mode: a long-running JSON-lines service. The host writes one request
// object per line on standard input and reads exactly one reply line per
// request on standard output, in order. Models and a snapshot of the index
// are loaded once and kept until something changes them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embed/embed.h"
#include "index/index.h"
#include "platform/platform.h"
#include "retrieve/retrieve.h"
#include "store/store.h"

namespace mnemora {

struct ServeContext;

// The cached edges in the index's order, field by field. An end is the
// position of the row it names or, when it names no cached row, -(k + 1)
// for orphanIds[k]; the ends follow the rows as they come and go, so an
// edge costs what it holds and not two copies of its ids.
struct CachedEdges {
  std::vector<int32_t> endA, endB;
  std::vector<float> w;
  std::vector<int64_t> lastCo;
  std::vector<std::string> orphanIds;  // some left empty once their end named a row
  int64_t unresolved = 0;              // ends that name no row
  size_t size() const { return w.size(); }
};

// Id -> position of the first row with that id, over a list of rows: open
// addressing over the positions (each slot keeps its id's hash beside the
// row; the ids stay in the rows). Empty until built; a lookup then answers
// -1. Every position it holds must name a row of the list when it is read,
// added to or erased from.
struct RowIdTable {
  struct Slot {
    uint32_t hash = 0;
    int32_t row = -1;  // -1: a free slot
  };
  std::vector<Slot> slots;  // a power of two, at most half full
  size_t count = 0;
};
void buildRowIds(RowIdTable& t, const std::vector<IndexEntry>& rows);
void clearRowIds(RowIdTable& t);
int32_t findRowId(const RowIdTable& t, const std::vector<IndexEntry>& rows, std::string_view id);
// Adds row `row` unless a row with its id is held already. Adding to or
// erasing from a table not built does nothing.
void addRowId(RowIdTable& t, const std::vector<IndexEntry>& rows, int32_t row);
void eraseRowId(RowIdTable& t, const std::vector<IndexEntry>& rows, std::string_view id);

// What a query reads of every cached row in the long-term state, side by
// side: the rows' positions (ascending), importance and last-read time.
struct LiveColumns {
  std::vector<int32_t> rows;
  std::vector<float> importance;
  std::vector<int64_t> lastRead;
};

// ---- Heavy work the loop delegates (serve_models.cpp) ----
// Loads the tokenizer and the embedder from the locations below with
// ctx.threads; false when either cannot be loaded.
bool loadServeModels(ServeContext& ctx);
// Releases the tokenizer and the embedder so the next load starts afresh.
void unloadServeModels(ServeContext& ctx);
// Refills rows, edges, texts and the lexical index from the index file and
// the long-term tree. A load that fails leaves its list empty.
void reloadServeCache(ServeContext& ctx);
// The passes of the idle-time maintenance: forgetting with
// kIdleForgetTheta / kIdleForgetTauHours, then edge decay with
// kIdleDecayAgeSeconds / kIdleDecayFactor. Called with the models loaded.
void runIdlePasses(ServeContext& ctx);
// What the embedder reports about its execution provider ("cpu" or "dml")
// and the text of a failed DirectML attempt ("" when there was none).
std::string embedderProvider(const ServeContext& ctx);
std::string embedderDmlError(const ServeContext& ctx);

// The loaded tokenizer and embedder as the curation operations use them;
// false when the service holds none (serve_ops_curation_models.cpp).
bool serveModelPair(ServeContext& ctx, const Tokenizer*& tokenizer, const Embedder*& embedder);
// Links a memory whose text changed to its nearest cached neighbours.
void serveRelinkMemory(ServeContext& ctx, const std::string& id);

// The seams above as the loop calls them, plus the clock. They default to the
// production functions; tests put fakes in their place.
struct ServeHooks {
  bool (*loadModels)(ServeContext&) = loadServeModels;
  void (*unloadModels)(ServeContext&) = unloadServeModels;
  void (*reloadCache)(ServeContext&) = reloadServeCache;
  void (*idlePasses)(ServeContext&) = runIdlePasses;
  int64_t (*now)() = nowSeconds;
  bool (*modelPair)(ServeContext&, const Tokenizer*&, const Embedder*&) = serveModelPair;
  void (*relinkMemory)(ServeContext&, const std::string&) = serveRelinkMemory;
};

// State kept for the whole life of the service.
struct ServeContext {
  std::string root;
  std::string indexPath;
  std::string programDir;  // directory of the running executable
  // The program's models (locateModels, ProgramOnly): MNEMORA_MODELS when
  // set, else programDir + "/../models" or the install prefix's models.
  std::string modelsDir;
  std::vector<std::string> modelsSearched;  // every directory considered
  bool modelFailureShown = false;           // the failure line went to stderr
  // Owned for the life of the service and (re)built by loadServeModels.
  Tokenizer tokenizer;
  Embedder embedder;
  int32_t threads = 2;  // intra-op threads handed to the embedder
  bool loaded = false;  // tokenizer and embedder are loaded
  // During the first load only: ready once the models are in (or failed to
  // load). The entry texts are read after it, so the two cores take the
  // index on one side and the models then the texts on the other, not three
  // loads sharing two cores.
  std::shared_future<void> modelsLoaded;
  // Cached copy of the index; a row's position is its row index everywhere.
  // The rows' vectors live in `vectors` alone (IndexEntry::vector is left
  // empty); cachedRowsWithVectors gives whole rows to the passes that need
  // them.
  std::vector<IndexEntry> rows;
  CachedEdges edges;
  // The refill read every edge of the index (false when that read failed, so
  // `edges` may miss some).
  bool edgesComplete = false;
  // Id -> first row with that id, built with the rows by reloadServeCache and
  // dropped before every refill; findRow scans the rows while it is empty.
  RowIdTable rowIndex;
  // Why the last refill could not read the index ("" when it could): a
  // damaged or unreadable index is an error for every request that needs
  // the cache, never an empty store.
  std::string indexError;
  // Body text per row, same order; "" when the long-term tree has no file.
  std::vector<std::string> texts;
  // Position key per row, same order (see loadEntriesInOrder): where a
  // changed row goes when the cache is updated in place.
  std::vector<int64_t> rowOrder;
  // Built over texts by reloadServeCache; document numbers are row indexes.
  LexicalIndex lexicalIndex;
  // The row vectors side by side for scoring, rebuilt with the rows.
  VectorMatrix vectors;
  // The edge graph resolved to row positions; rebuilt on first use after the
  // rows or the edges changed (graphFresh false). Beside it, the cached
  // edges that touch each row: their positions in `edges`, ascending.
  ActivationGraph graph;
  Incidence edgeLists;
  bool graphFresh = false;
  // The hybrid ranking's index over rows and texts; built on the first
  // hybrid query after the rows or texts changed (hybridFresh false).
  HybridIndex hybrid;
  bool hybridFresh = false;
  // Built on first use after the rows changed (columnsFresh false).
  LiveColumns columns;
  bool columnsFresh = false;
  // Embeddings of recent query texts (see QueryVectorCache).
  std::vector<std::pair<std::string, std::vector<float>>> queryVectors;
  bool stale = true;  // rebuild the cache before its next use
  // Last-write time of the index file at the previous check.
  std::optional<std::filesystem::file_time_type> indexWriteTime;
  // Size of the index file and time and size of its write-ahead log at the
  // previous check ("" before the first). Another process's commit lands in
  // the log and reaches the index file only at a checkpoint, so the index
  // file's time alone can miss it for many requests.
  std::string indexLogStamp;
  // Where the index's change log stood when the cache last caught up with
  // it, and the memories whose rows changed since, to be brought up to date
  // on the next load.
  IndexChangeMark changeMark;
  bool changeMarkBehind = false;  // the service's own changes lie past it
  std::vector<std::string> changedRows;
  std::vector<EdgeChange> changedEdges;
  ServeHooks hooks;
};

// Idle-time maintenance parameters (the forget operation's defaults).
inline constexpr double kIdleForgetTheta = 0.6;
inline constexpr double kIdleForgetTauHours = 168.0;
inline constexpr int64_t kIdleDecayAgeSeconds = 2592000;  // 30 days
inline constexpr double kIdleDecayFactor = 0.9;

// ---- Start-up and loop (serve_loop.cpp) ----
// Builds the context; threads below 1 selects automaticThreadCount().
// Loads nothing and writes nothing.
ServeContext makeServeContext(const std::string& root, const std::string& indexPath, int32_t threads);

// Loop state beside the context: the idle timer.
struct ServeLoop {
  int32_t idleSeconds = 0;  // 0 or less: no idle-time maintenance
  int64_t lastRequestTime = 0;
};

// Request lines above this size are refused ("request too long") before
// parsing, and the stream reader never holds more than this of one line;
// nesting of arrays and objects deeper than the depth limit is refused the
// same way ("request nested too deeply").
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr size_t kMaxRequestDepth = 64;

// What is wrong with a request line before it is parsed: "request too long"
// (above kMaxRequestBytes), "request nested too deeply" (arrays and objects
// nested deeper than kMaxRequestDepth, counted outside strings), or nullptr
// when it may be parsed. Serve and the MCP server refuse lines by it.
const char* requestLineProblem(const std::string& line);

// Reads one line (without its line feed) of at most kMaxRequestBytes; a
// longer one is read through to its line feed without being kept and comes
// back as a line one byte over the limit, which requestLineProblem refuses.
// False at the end of the input (or a read error) with nothing read.
bool readRequestLine(std::FILE* in, std::string& line);

// Answers one request line (without its "\n"). Returns false for an empty
// line, which gets no reply; otherwise `reply` holds the serialised reply
// (without "\n") and `stop` is true after shutdown. Never throws: a failure
// inside an operation becomes that request's "error".
bool answerLine(ServeContext& ctx, ServeLoop& loop, const std::string& line, std::string& reply, bool& stop);

// Reads request lines from `in` until shutdown or end of input, writing and
// flushing each reply before the next line is read.
void serveStream(ServeContext& ctx, ServeLoop& loop, std::FILE* in, std::FILE* out);

// The serve command: stdin/stdout until shutdown or end of input; returns 0.
int runServe(const std::string& root, const std::string& indexPath, int32_t threads, int32_t idleSeconds);

// ---- Cache (serve_cache.cpp) ----
// Loads the models if needed and brings the cache up to date: the rows
// another process changed (checkIndexChanges) in place, or a full refill
// when the cache is stale. False when the models cannot be loaded; the next
// call tries again.
bool ensureLoaded(ServeContext& ctx);
// Notes a change to the index made by another process: when the index file
// or its write-ahead log changed since the previous check, the index's
// change log names the memories whose rows changed and the edges that
// changed (kept in changedRows and changedEdges for the next load), or, when
// it cannot tell, the cache is marked stale.
void checkIndexChanges(ServeContext& ctx);
// Applies the rows and edges checkIndexChanges queued, or marks the cache
// stale when they cannot be applied.
void applyQueuedChanges(ServeContext& ctx);
// After the service changed the index itself and applied the change to the
// cache: the index as it is now counts as seen. Callers check for changes
// by other processes (checkIndexChanges, ensureLoaded) right before their
// own change; one landing in between is taken for the service's own.
// Without `readLog` only the file's state is taken: the index's change log
// is left where it was, and the caller adopts again with it, still under
// its lock, after its last change (which saves a read per step of a write).
void adoptIndexChanges(ServeContext& ctx, bool readLog = true);

// ---- Cache updates in place (serve_cache_update.cpp) ----
// Brings the cached rows of these memories up to date with the index and
// their entry files: changed rows move to where a full load puts them,
// removed ones leave, new ones arrive with their vectors, texts and lexical
// postings. Marks the cache stale instead when it cannot (a stale cache, a
// failed load, or a cache not filled by the production refill), and, with
// `textsRequired` (rows another process wrote), when a row's text cannot be
// read from the file it names.
void refreshCachedRows(ServeContext& ctx, std::vector<std::string> ids, bool textsRequired = false);

// Body text for each row by id (a later entry with the same id wins; "" for
// ids without an entry).
std::vector<std::string> bodyTextsForRows(const std::vector<IndexEntry>& rows, const std::vector<MemoryEntry>& entries);

// ---- Model location ----
std::string serveTokenizerPath(const ServeContext& ctx);  // modelsDir + "/tokenizer.json"
std::string serveModelPath(const ServeContext& ctx);      // modelsDir + "/model_quantized.onnx"
// The program's runtime library (findRuntimeLibrary), else
// programDir + "/libonnxruntime.so.1".
std::string serveRuntimePath(const ServeContext& ctx);

// ---- Replies (serve_reply.cpp) ----
// Compact JSON, keys in ascending byte order at every depth, UTF-8 written
// unescaped, invalid UTF-8 replaced by U+FFFD, shortest round-trip numbers.
std::string formatReply(const nlohmann::json& reply);

// Lenient request readers: never fail; a missing key, a request that is not
// an object or an unusable value yields the default.
std::string getString(const nlohmann::json& request, const char* key, const std::string& def);
int32_t getInt(const nlohmann::json& request, const char* key, int32_t def);
double getDouble(const nlohmann::json& request, const char* key, double def);
bool getBool(const nlohmann::json& request, const char* key, bool def);

// Shortens text to at most maxBytes bytes plus "…" without splitting a
// character; control bytes become blanks.
std::string cutText(const std::string& text, size_t maxBytes);
// Drops leading blanks, tabs, CRs and LFs; an all-blank text is kept as is.
std::string trimLeftBlanks(const std::string& text);

// ---- Operations (serve_ops*.cpp) ----
// A handler adds its keys or "error" to `reply`, which already holds "op"
// and "seq". The table is searched in order by exact name.
using ServeHandler = void (*)(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
struct ServeOp {
  const char* name;
  ServeHandler handler;
};
const ServeOp* findServeOp(const std::string& name);

void opPing(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opGpu(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opQuota(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opSetthreads(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opShutdown(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opQuery(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opWrite(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opStm(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opConsolidate(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opGet(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opList(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opIndex(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opHistory(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opExport(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opImportjson(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opTouch(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
// Maintenance: lifecycle passes and graph views.
void opForget(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opRevive(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opSweep(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opTtlclean(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opPendexpire(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opPendadd(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opPendconfirm(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opImportmd(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opCluster(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opGraphstats(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opRelink(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);

// ---- Shared by the operations (serve_shared.cpp) ----
// Query texts whose embeddings are kept; a miss with a full cache empties it.
inline constexpr size_t kQueryCacheSize = 32;
// The embedding of a query text: from the cache (exact bytes) or embedded
// and remembered.
std::vector<float> queryVector(ServeContext& ctx, const std::string& text);
// Embeds a text with the loaded models; empty when that fails.
std::vector<float> embedWithContext(const ServeContext& ctx, const std::string& text);

// Takes the root's writer lock for an operation that changes the root; false,
// with the reply's "error" set ("root busy" or "lock unavailable"), when it
// cannot. Operations that work from the cache take it before refreshing
// the cache, so what they decide on is what they write over.
bool lockForWrite(ServeContext& ctx, FileLock& lock, nlohmann::json& reply);

// Position of the first cached row with this id, -1 when there is none.
int32_t findRow(const ServeContext& ctx, const std::string& id);
// The cached edge graph by row positions, rebuilt when stale.
const ActivationGraph& activationGraph(ServeContext& ctx);
// The hybrid index of the cached rows and texts, built when stale.
const HybridIndex& hybridIndex(ServeContext& ctx);
// Positions in ctx.edges of the cached edges that name `id`, ascending.
std::vector<size_t> cachedEdgesOf(ServeContext& ctx, const std::string& id);
// The live rows' columns, built when stale.
const LiveColumns& liveColumns(ServeContext& ctx);

struct Neighbour {
  std::string id;
  float w = 0.0f;
};
// The other ends of the edges that touch id, strongest first, at most n.
std::vector<Neighbour> edgeNeighbours(const std::vector<Edge>& edges, const std::string& id, size_t n);
// The same over the cached edges, through the per-row lists when id has a
// cached row.
std::vector<Neighbour> cachedEdgeNeighbours(ServeContext& ctx, const std::string& id, size_t n);
// Appends an edge to the cached edges with its ends resolved; drops the
// cached edges that touch id (as removing a memory does).
void addCachedEdge(ServeContext& ctx, const Edge& edge);
void dropCachedEdgesOf(ServeContext& ctx, const std::string& id);
// Makes room for `count` more cached edges (and an eighth), before they are
// added one by one.
void reserveCachedEdges(ServeContext& ctx, size_t count);
// The id an edge end names, and the cached edges as the index holds them.
const std::string& edgeEndId(const ServeContext& ctx, int32_t end);
std::vector<Edge> cachedEdgeList(const ServeContext& ctx);
// The ends follow a row: before row `at` leaves the rows, the ends naming it
// keep its id and later ends move down by one; after a row arrived at `at`,
// later ends move up by one and ends waiting for its id name it. Each says
// whether any end changed.
bool edgesLoseRow(ServeContext& ctx, int32_t at);
bool edgesGainRow(ServeContext& ctx, int32_t at);
// Brings the cached edges to what the index holds after another process's
// edge changes (in the change log's order, applied after its row changes):
// an inserted row goes after every other, as the index orders them, an
// updated one keeps its place and takes the index's weight and time, a
// deleted one goes. False, with the edges possibly part-way, when the
// changes do not account for the cache and the index (the caller refills).
bool applyEdgeChanges(ServeContext& ctx, const std::vector<EdgeChange>& changes);

// Links a memory to its most similar cached neighbours (at least
// kAutoLinkThreshold, at most kAutoLinkNeighbours), replacing its old edges
// in the index file and in the cached edges.
inline constexpr double kAutoLinkThreshold = 0.45;
inline constexpr size_t kAutoLinkNeighbours = 6;
void autoLink(ServeContext& ctx, const std::string& id);
// The same with the memory's neighbours already known: every row (by id)
// whose similarity to its vector is at least kAutoLinkThreshold, with that
// similarity, as rowsAtLeast gave them before the memory's row arrived.
void autoLinkAmong(ServeContext& ctx, const std::string& id, const std::vector<std::pair<std::string, float>>& near);
// The long-term write as the service makes it, decided on the cache and
// applied to it in place; returns a LtmResult. The caller holds the root's
// writer lock and loaded the cache under it; `vec` is the text's vector.
// With `link`, a new memory is linked to its similar memories
// (autoLinkAmong). `changedId`, when given, receives the id whose row the
// write changed ("" when none). `replaces`, when not empty, names the
// memory the text replaces whatever the same-fact decision says (kLtmFailed
// when no memory has that id).
int writeThroughCache(ServeContext& ctx, const std::string& id, const std::string& domain, const std::string& type,
                      float importance, const std::string& text, std::vector<float> vec, bool link,
                      std::string* changedId = nullptr, const std::string& replaces = "");
// autoLink for every cached row whose id is not in `before`.
void autoLinkNew(ServeContext& ctx, const std::vector<std::string>& before);
std::vector<std::string> cachedIds(const ServeContext& ctx);
// Cached row i's vector, the row with it, and every cached row with its
// vector.
std::vector<float> cachedVector(const ServeContext& ctx, int32_t i);
IndexEntry cachedRowWithVector(const ServeContext& ctx, int32_t i);
std::vector<IndexEntry> cachedRowsWithVectors(const ServeContext& ctx);

// Overview of the cached rows: "total", "domains", "types" and up to 20
// "categories" (clusters with 2+ members, largest first). `singletons`, when
// given, receives the number of clusters with exactly one member.
inline constexpr const char* kNoCluster = "未分类";
nlohmann::json indexSummary(const ServeContext& ctx, int64_t* singletons = nullptr);

// A host-supplied file an import may read: absolute, with one of the allowed
// extensions (any case), an existing regular file of at most 64 MiB inside
// the home directory, the temporary directory or the memory root.
bool isSafeImportPath(const std::string& root, const std::string& path, const std::vector<std::string>& extensions);
inline constexpr int64_t kMaxImportBytes = 67108864;

// The export file forms; entries in scan order.
std::string formatMarkdownExport(const std::vector<MemoryEntry>& entries);
std::string formatJsonLinesExport(const std::vector<MemoryEntry>& entries);

// ---- Curation operations (serve_ops_curation_*.cpp) ----
void opDistill(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opBackfill(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opPurgeBackfill(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opVersions(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opRestore(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opCorrect(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opDelete(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opPin(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
void opDedupe(ServeContext& ctx, const nlohmann::json& request, nlohmann::json& reply);
// The models a curation step embeds with; false, with "load failed" in the
// reply, when they are not loaded.
bool curationModels(ServeContext& ctx, nlohmann::json& reply, const Tokenizer*& tokenizer, const Embedder*& embedder);
// The reply "error" for a failed curation step's result code.
const char* curationErrorText(int result);

// ---- Resource governor (serve_governor.cpp) ----
// Processor load in [0, 1] since the previous sample (since boot for the
// first); 0 when the system cannot tell.
double sampleProcessorLoad();
// Hardware threads that are idle right now, at least 1.
int automaticThreadCount();
// lround(hw * (1 - load)) within [1, hw]; hw below 2 counts as 1.
int idleThreadCount(int hw, double load);

struct TreeSize {
  int64_t used = 0;
  int64_t max = 0;
  bool over = false;  // used > max
};
// Sums the sizes of the regular files under root; an error of the walk ends
// it with what was summed so far.
TreeSize measureTreeSize(const std::string& root, int64_t limit);
inline constexpr int64_t kQuotaBytes = 2147483648;  // 2 GiB

}  // namespace mnemora
