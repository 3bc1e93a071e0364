// The service's links to the embedding, index, retrieval and lifecycle
// modules: model loading, the cache refill and the idle-time passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

bool loadServeModels(ServeContext& ctx) {
  // Fresh objects each time: a half-loaded tokenizer or a session built with
  // another thread count must not survive a failed reload.
  Tokenizer tokenizer;
  Embedder embedder;
  const int status =
      loadModels(tokenizer, embedder, serveTokenizerPath(ctx), serveRuntimePath(ctx), serveModelPath(ctx), ctx.threads);
  if (status != 0) {
    // Said once per run: every request that needs the models retries the
    // load, and the host's log should not fill with the same line.
    if (!ctx.modelFailureShown) {
      ModelFiles files = modelFilesIn(ctx.modelsDir);
      files.fromVariable = !modelsVariableValue().empty();
      if (std::find(ctx.modelsSearched.begin(), ctx.modelsSearched.end(), ctx.modelsDir) != ctx.modelsSearched.end()) {
        files.searched = ctx.modelsSearched;
      }
      std::fputs(modelFailureLine(files, status == 2 ? tokenizer.error : embedder.loadError).c_str(), stderr);
      std::fflush(stderr);
      ctx.modelFailureShown = true;
    }
    return false;
  }
  ctx.tokenizer = std::move(tokenizer);
  ctx.embedder = std::move(embedder);
  return true;
}

void unloadServeModels(ServeContext& ctx) {
  ctx.tokenizer = Tokenizer();
  ctx.embedder = Embedder();
}

void reloadServeCache(ServeContext& ctx) {
  ctx.rows.clear();
  ctx.rowOrder.clear();
  std::vector<std::string>().swap(ctx.texts);
  ctx.edges = CachedEdges();
  ctx.columnsFresh = false;
  ctx.indexError.clear();
  // Two parts, one per core: the index's rows, then its edges and the live
  // rows' columns; the entry texts, then (once the rows are in) the texts
  // matched to the rows and the lexical index. The edges and the lexical
  // index, which both need the rows, are thus built side by side. Both parts
  // only read the rows and their id table once the rows are in.
  std::vector<EntryText> entries;
  std::atomic<bool> indexRead{false};
  std::promise<void> rowsIn;
  std::shared_future<void> rowsReady = rowsIn.get_future().share();
  runParts(2, [&](int part) {
    if (part == 1) {
      // On a first load with two cores, after the models while the index
      // still takes the other core (a slow model load, a cold disk say,
      // holds the texts back for a second at most).
      if (ctx.modelsLoaded.valid() && hardwareThreads() <= 2) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!indexRead.load() && std::chrono::steady_clock::now() < until &&
               ctx.modelsLoaded.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        }
      }
      // The bodies through the text cache: unchanged entry files are not
      // opened.
      scanLtmTexts(ctx.root, entries);
      rowsReady.wait();
      // Row k's text is the body of the entry its id maps to (a later entry
      // wins), found through the row table the index part built; rows hold
      // distinct ids.
      ctx.texts.reserve(ctx.rows.size() + ctx.rows.size() / 8);  // room for the rows added later
      ctx.texts.resize(ctx.rows.size());
      for (EntryText& e : entries) {
        const int32_t row = findRow(ctx, e.id);
        if (row >= 0) ctx.texts[static_cast<size_t>(row)] = std::move(e.body);
      }
      std::vector<EntryText>().swap(entries);  // not held while the rest is built
      ctx.lexicalIndex.build(ctx.texts, Tokenizer::normalize);
      return;
    }
    {
      // Set however this block is left: the other part waits for it.
      struct Ready {
        std::promise<void>& done;
        ~Ready() { done.set_value(); }
      } ready{rowsIn};
      // A failed load leaves the list empty; that is a fresh store only when
      // the file is missing or has no tables yet, not when it cannot be read.
      // The vectors go straight into the matrix: the rows never hold a copy.
      VectorSink sink;
      sink.self = &ctx.vectors;
      sink.expect = [](void* m, int64_t rows) { static_cast<VectorMatrix*>(m)->beginRows(static_cast<int32_t>(rows)); };
      sink.take = [](void* m, const std::vector<float>& v) { static_cast<VectorMatrix*>(m)->appendRow(v); };
      ctx.vectors.beginRows(0);
      const bool loaded = loadEntriesInOrder(ctx.indexPath, ctx.rows, ctx.rowOrder, sink);
      ctx.vectors.endRows();
      if (!loaded) {
        ctx.vectors = VectorMatrix();
        if (!indexReadable(ctx.indexPath, ctx.indexError)) {
          if (ctx.indexError.empty()) ctx.indexError = "index unreadable";
          std::fprintf(stderr, "[fail] index unreadable: %s\n", escapeControlBytes(ctx.indexError).c_str());
        }
      }
      buildRowIds(ctx.rowIndex, ctx.rows);
    }
    // The edges' ends resolve against the rows as they are read.
    const bool edgesRead = forEachEdge(
        ctx.indexPath, [&](int64_t count) { reserveCachedEdges(ctx, static_cast<size_t>(std::max<int64_t>(count, 0))); },
        [&](const Edge& e) { addCachedEdge(ctx, e); }, &ctx.edgesComplete);
    if (!edgesRead) ctx.edges = CachedEdges();
    // The live rows' columns, which every query reads: built here, while the
    // other part is still busy, instead of by the first request. (Not the
    // walk's graph: built beside the lexical index, it would raise the peak.)
    liveColumns(ctx);
    indexRead = true;
  });
  ctx.graphFresh = false;
  ctx.hybridFresh = false;
}

void runIdlePasses(ServeContext& ctx) {
  // A root busy with another writer skips this round; the next idle check
  // tries again.
  FileLock lock;
  if (lockRoot(ctx.root, lock) != LockStatus::kHeld) return;
  forgetPass(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, kIdleForgetTheta, kIdleForgetTauHours);
  decayEdges(ctx.indexPath, nowSeconds(), kIdleDecayAgeSeconds, kIdleDecayFactor);
}

std::string embedderProvider(const ServeContext& ctx) { return ctx.embedder.provider; }

std::string embedderDmlError(const ServeContext& ctx) { return ctx.embedder.dmlError; }

}  // namespace mnemora
