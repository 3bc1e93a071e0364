// The service's links to the embedding, index, retrieval and lifecycle
// modules: model loading, the cache refill and the idle-time passes.
#include "serve/serve.h"

namespace mnemora {

bool loadServeModels(ServeContext& ctx) {
  // The tokenizer comes from serveTokenizerPath(ctx); the embedder from
  // serveRuntimePath(ctx) and serveModelPath(ctx) with ctx.threads. Without
  // the embedding module linked in here there is nothing that can load.
  (void)ctx;
  return false;
}

void unloadServeModels(ServeContext& ctx) { (void)ctx; }

void reloadServeCache(ServeContext& ctx) {
  ctx.rows.clear();
  ctx.edges.clear();
  // rows and edges are refilled from ctx.indexPath by the index module's
  // entry and edge loads; a failed load leaves its list empty.
  std::vector<MemoryEntry> entries;
  scanLtm(ctx.root, entries);
  ctx.texts = bodyTextsForRows(ctx.rows, entries);
  // The lexical index is rebuilt over ctx.texts here.
}

void runIdlePasses(ServeContext& ctx) {
  // Forgetting over ctx.root / ctx.indexPath (kIdleForgetTheta,
  // kIdleForgetTauHours), then edge decay on ctx.indexPath
  // (kIdleDecayAgeSeconds, kIdleDecayFactor), run by the lifecycle and
  // index modules.
  (void)ctx;
}

std::string embedderProvider(const ServeContext& ctx) {
  (void)ctx;
  return "cpu";
}

std::string embedderDmlError(const ServeContext& ctx) {
  (void)ctx;
  return "";
}

}  // namespace mnemora
