// The list operation: every cached memory, texts shortened.
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {
constexpr size_t kListTextBytes = 2000;
}

void opList(ServeContext& ctx, const json&, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  json entries = json::array();
  for (size_t i = 0; i < ctx.rows.size(); ++i) {
    const IndexEntry& r = ctx.rows[i];
    json e = {{"id", r.id},         {"domain", r.domain}, {"cluster", r.cluster}, {"type", r.type},
              {"importance", r.importance}, {"reads", r.reads},   {"level", r.level},     {"state", r.state},
              {"created", r.created}, {"last_read", r.last_read}};
    // A row without text gets no "text" key at all, so a host must not expect the key on every
    // entry.
    if (!ctx.texts[i].empty()) e["text"] = cutText(ctx.texts[i], kListTextBytes);
    entries.push_back(std::move(e));
  }
  reply["entries"] = std::move(entries);
}

}  // namespace mnemora
