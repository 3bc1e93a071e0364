// The history operation: the event log, newest first.
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

void opHistory(ServeContext& ctx, const json& request, json& reply) {
  const int32_t limit = getInt(request, "limit", 200);
  const std::string id = getString(request, "id", "");
  std::vector<Event> events;
  listEvents(ctx.indexPath, id, limit, events);  // no log yet: no events
  json out = json::array();
  for (const Event& e : events) {
    out.push_back({{"ts", e.ts}, {"id", e.mem_id}, {"type", e.type}, {"detail", e.detail}});
  }
  reply["events"] = std::move(out);
}

}  // namespace mnemora
