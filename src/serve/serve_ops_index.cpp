// The index operation: the store by domain, type and category.
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

void opIndex(ServeContext& ctx, const json&, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  int64_t singletons = 0;
  json summary = indexSummary(ctx, &singletons);
  for (auto& [key, value] : summary.items()) reply[key] = value;
  reply["singletons"] = singletons;
}

}  // namespace mnemora
