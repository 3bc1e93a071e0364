// Service status operations: liveness, resources and shutdown.
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

void opPing(ServeContext& ctx, const json&, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  reply["ok"] = true;
  reply["threads"] = ctx.threads;
  reply["cpu_load"] = sampleProcessorLoad();
  reply["gpu"] = displayAdapterName();
  reply["provider"] = embedderProvider(ctx);
  reply["dml_err"] = embedderDmlError(ctx);
}

void opGpu(ServeContext& ctx, const json&, json& reply) {
  reply["gpu"] = displayAdapterName();
  reply["cpu_load"] = sampleProcessorLoad();
  reply["threads"] = ctx.threads;
}

void opQuota(ServeContext& ctx, const json&, json& reply) {
  TreeSize t = measureTreeSize(ctx.root, kQuotaBytes);
  reply["used"] = t.used;
  reply["max"] = t.max;
  reply["over"] = t.over;
}

void opSetthreads(ServeContext& ctx, const json& request, json& reply) {
  int32_t n = getInt(request, "n", -1);
  if (n > 0 && n != ctx.threads) {
    // The embedder's session is built with its thread count, so a new
    // count means loading the models again. A failed load is left for the
    // next operation that needs the models.
    ctx.threads = n;
    ctx.hooks.unloadModels(ctx);
    ctx.loaded = false;
    ensureLoaded(ctx);
  }
  reply["threads"] = ctx.threads;
}

void opShutdown(ServeContext&, const json&, json& reply) { reply["ok"] = true; }

}  // namespace mnemora
