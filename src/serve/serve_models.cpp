// The service's links to the embedding, index, retrieval and lifecycle
// modules: model loading, the cache refill and the idle-time passes.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

bool loadServeModels(ServeContext& ctx) {
  // Fresh objects each time: a half-loaded tokenizer or a session built with
  // another thread count must not survive a failed reload.
  Tokenizer tokenizer;
  Embedder embedder;
  if (loadModels(tokenizer, embedder, serveTokenizerPath(ctx), serveRuntimePath(ctx), serveModelPath(ctx),
                 ctx.threads) != 0) {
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
  ctx.edges.clear();
  loadEntriesInOrder(ctx.indexPath, ctx.rows, ctx.rowOrder);  // a failed load leaves the list empty
  loadEdges(ctx.indexPath, ctx.edges);
  ctx.edgeEndA.clear();
  ctx.edgeEndB.clear();
  std::vector<MemoryEntry> entries;
  scanLtm(ctx.root, entries);
  ctx.texts = bodyTextsForRows(ctx.rows, entries);
  ctx.lexicalIndex.build(ctx.texts, Tokenizer::normalize);
  ctx.vectors = VectorMatrix::fromEntries(ctx.rows);
  for (IndexEntry& r : ctx.rows) std::vector<float>().swap(r.vector);  // held once, in the matrix
  ctx.rowIndex.clear();
  ctx.rowIndex.reserve(ctx.rows.size());
  for (size_t i = 0; i < ctx.rows.size(); ++i) ctx.rowIndex.emplace(ctx.rows[i].id, static_cast<int32_t>(i));
  ctx.graphFresh = false;
}

void runIdlePasses(ServeContext& ctx) {
  forgetPass(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, kIdleForgetTheta, kIdleForgetTauHours);
  decayEdges(ctx.indexPath, nowSeconds(), kIdleDecayAgeSeconds, kIdleDecayFactor);
}

std::string embedderProvider(const ServeContext& ctx) { return ctx.embedder.provider; }

std::string embedderDmlError(const ServeContext& ctx) { return ctx.embedder.dmlError; }

}  // namespace mnemora
