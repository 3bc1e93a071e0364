// The get operation: one cached memory in full.
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

// Answers from the cache alone, taking no lock and opening no entry file itself. ensureLoaded must
// come first, because findRow searches the loaded rows. The row number it gives also picks the
// text, as ctx.texts runs parallel to ctx.rows.
void opGet(ServeContext& ctx, const json& request, json& reply) {
  const std::string id = getString(request, "id", "");
  if (id.empty()) {
    reply["error"] = "id required";
    return;
  }
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const int32_t row = findRow(ctx, id);
  if (row < 0) {
    reply["error"] = "not found";
    return;
  }
  const IndexEntry& r = ctx.rows[row];
  reply["id"] = r.id;
  reply["domain"] = r.domain;
  reply["type"] = r.type;
  reply["cluster"] = r.cluster;
  reply["importance"] = r.importance;
  reply["reads"] = r.reads;
  reply["level"] = r.level;
  reply["state"] = r.state;
  reply["created"] = r.created;
  reply["last_read"] = r.last_read;
  reply["text"] = ctx.texts[row];
}

}  // namespace mnemora
