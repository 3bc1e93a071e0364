#include <unordered_map>

#include "serve/serve.h"

namespace mnemora {

std::string serveTokenizerPath(const ServeContext& ctx) { return ctx.modelsDir + "/tokenizer.json"; }
std::string serveModelPath(const ServeContext& ctx) { return ctx.modelsDir + "/model_quantized.onnx"; }
std::string serveRuntimePath(const ServeContext& ctx) { return ctx.programDir + "/libonnxruntime.so.1"; }

bool ensureLoaded(ServeContext& ctx) {
  if (!ctx.loaded) {
    // A failed load is not remembered: the next caller tries again.
    if (!ctx.hooks.loadModels(ctx)) return false;
    ctx.loaded = true;
  }

  // Another writer (a command run beside the service) shows up as a new
  // last-write time of the index file. A missing file changes nothing.
  std::error_code ec;
  auto written = std::filesystem::last_write_time(ctx.indexPath, ec);
  if (!ec) {
    if (ctx.indexWriteTime && *ctx.indexWriteTime != written) ctx.stale = true;
    ctx.indexWriteTime = written;
  }

  if (ctx.stale) {
    ctx.hooks.reloadCache(ctx);
    ctx.stale = false;
  }
  return true;
}

std::vector<std::string> bodyTextsForRows(const std::vector<IndexEntry>& rows, const std::vector<MemoryEntry>& entries) {
  std::unordered_map<std::string, const std::string*> bodies;
  for (const MemoryEntry& e : entries) bodies[e.id] = &e.body;  // a later entry wins
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const IndexEntry& r : rows) {
    auto it = bodies.find(r.id);
    texts.push_back(it == bodies.end() ? std::string() : *it->second);
  }
  return texts;
}

}  // namespace mnemora
