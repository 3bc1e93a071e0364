#include <string_view>
#include <unordered_map>

#include "serve/serve.h"

namespace mnemora {

std::string serveTokenizerPath(const ServeContext& ctx) { return ctx.modelsDir + "/tokenizer.json"; }
std::string serveModelPath(const ServeContext& ctx) { return ctx.modelsDir + "/model_quantized.onnx"; }
std::string serveRuntimePath(const ServeContext& ctx) {
  const std::string found = findRuntimeLibrary(ctx.programDir);
  return found.empty() ? ctx.programDir + "/" + kRuntimeLibraryName : found;
}

namespace {

// The index file's size, and the write-ahead log's time and size ("-" when
// there is none). A commit grows the log even within one tick of the file
// clock, and a checkpoint changes the index file.
std::string indexLogStamp(const std::string& indexPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string stamp = std::to_string(fs::file_size(indexPath, ec));
  const std::string wal = indexPath + "-wal";
  auto time = fs::last_write_time(wal, ec);
  if (ec) return stamp + "|-";
  const auto size = fs::file_size(wal, ec);
  if (ec) return stamp + "|-";
  return stamp + "|" + std::to_string(time.time_since_epoch().count()) + "|" + std::to_string(size);
}

}  // namespace

void checkIndexChanges(ServeContext& ctx) {
  // Another writer (a command run beside the service) shows up as a new
  // last-write time of the index file. A missing file changes nothing.
  std::error_code ec;
  auto written = std::filesystem::last_write_time(ctx.indexPath, ec);
  if (ec) return;
  bool changed = ctx.indexWriteTime && *ctx.indexWriteTime != written;
  ctx.indexWriteTime = written;
  const std::string stamp = indexLogStamp(ctx.indexPath);
  changed = changed || (!ctx.indexLogStamp.empty() && ctx.indexLogStamp != stamp);
  ctx.indexLogStamp = stamp;
  if (!changed || ctx.stale) return;
  // The index's change log tells which memories' rows changed: those are
  // brought up to date on the next load. Anything else refills.
  IndexChangeMark now;
  if (readRowChanges(ctx.indexPath, ctx.changeMark, ctx.changedRows, now, &ctx.changedEdges)) {
    ctx.changeMark = now;
  } else {
    ctx.stale = true;
  }
}

void adoptIndexChanges(ServeContext& ctx, bool readLog) {
  std::error_code ec;
  auto written = std::filesystem::last_write_time(ctx.indexPath, ec);
  if (ec) return;
  const std::string stamp = indexLogStamp(ctx.indexPath);
  // Unchanged since the last full look: the change log is where it was.
  if (ctx.indexWriteTime == written && ctx.indexLogStamp == stamp && !ctx.changeMarkBehind) return;
  ctx.indexWriteTime = written;
  ctx.indexLogStamp = stamp;
  ctx.changeMarkBehind = !readLog;
  if (!readLog) return;
  if (ctx.changeMark.last >= 0 && !readChangeMark(ctx.indexPath, ctx.changeMark)) ctx.changeMark = IndexChangeMark();
}

void applyQueuedChanges(ServeContext& ctx) {
  if (!ctx.stale && !ctx.changedRows.empty()) {
    std::vector<std::string> ids;
    ids.swap(ctx.changedRows);
    refreshCachedRows(ctx, std::move(ids), /*textsRequired=*/true);  // marks the cache stale when it cannot
  }
  if (!ctx.stale && !ctx.changedEdges.empty()) {
    std::vector<EdgeChange> edges;
    edges.swap(ctx.changedEdges);
    if (!applyEdgeChanges(ctx, edges)) ctx.stale = true;
  }
}

namespace {

void refreshCache(ServeContext& ctx) {
  checkIndexChanges(ctx);
  applyQueuedChanges(ctx);
  if (ctx.stale) {
    // Where the change log stands is read before the rows: a change landing
    // during the load is applied again afterwards, never missed. The log is
    // put in place the first time (and after a re-index made the tables
    // again).
    if (!installChangeLog(ctx.indexPath, ctx.changeMark)) ctx.changeMark = IndexChangeMark();
    ctx.changedRows.clear();
    ctx.changedEdges.clear();
    ctx.changeMarkBehind = false;
    clearRowIds(ctx.rowIndex);
    // The live columns follow whatever fills the rows (the refill builds them
    // itself).
    ctx.columnsFresh = false;
    ctx.hooks.reloadCache(ctx);
    ctx.stale = false;
  }
}

}  // namespace

bool ensureLoaded(ServeContext& ctx) {
  if (!ctx.loaded) {
    // The models load beside the cache (they share no state): a first
    // request waits for the longer of the two, not for both. A failed load
    // is not remembered: the next caller tries again, and finds the cache
    // already filled.
    bool models = false;
    std::promise<void> modelsDone;
    ctx.modelsLoaded = modelsDone.get_future().share();
    runParts(2, [&](int part) {
      if (part == 1) {
        refreshCache(ctx);
        return;
      }
      struct Ready {
        std::promise<void>& done;
        ~Ready() { done.set_value(); }
      } ready{modelsDone};
      models = ctx.hooks.loadModels(ctx);
    });
    ctx.modelsLoaded = {};
    // The model's and the scan's scratch came from two threads' pools: given
    // back once here, so a long-running service starts from its working set.
    // (Not after every refill: the next requests would fault the pages in
    // again.)
    releaseFreeMemory();
    keepFreeMemory();
    if (!models) {
      if (!ctx.indexError.empty()) ctx.stale = true;  // read again with the next attempt
      return false;
    }
    ctx.loaded = true;
  } else {
    refreshCache(ctx);
  }
  if (!ctx.indexError.empty()) {
    ctx.stale = true;  // try again on the next request
    return false;
  }
  return true;
}

std::vector<std::string> bodyTextsForRows(const std::vector<IndexEntry>& rows, const std::vector<MemoryEntry>& entries) {
  std::unordered_map<std::string_view, size_t> byId;
  byId.reserve(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) byId[entries[e].id] = e;
  std::vector<std::string> texts(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    auto it = byId.find(rows[r].id);
    if (it != byId.end()) texts[r] = entries[it->second].body;
  }
  return texts;
}

}  // namespace mnemora
