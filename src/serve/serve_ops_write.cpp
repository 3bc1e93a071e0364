// The write operation: one long-term memory straight from the host.
#include <algorithm>
#include <cmath>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {
constexpr size_t kMaxWriteBytes = 20000;
}

void opWrite(ServeContext& ctx, const json& request, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const std::string text = getString(request, "text", "");
  const double importance = getDouble(request, "importance", 0.5);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reply["error"] = "empty text";
    return;
  }
  if (text.size() > kMaxWriteBytes) {
    reply["error"] = "text too long";
    return;
  }
  // "nan" reads as a number but cannot be ordered or clamped; it gets the
  // default, so no stored importance lies outside [0, 1].
  const float imp = std::isnan(importance) ? 0.5f : std::clamp(static_cast<float>(importance), 0.0f, 1.0f);
  const std::string id = getString(request, "id", "");
  const std::string domain = getString(request, "domain", "global");
  // Names are checked before anything runs: a refused id must not reach a
  // progress line, an event or a supersession of another memory.
  if (!isSafeName(id) || !isSafeName(domain)) {
    reply["result"] = static_cast<int>(kLtmFailed);
    reply["ok"] = true;
    return;
  }
  const std::vector<std::string> before = cachedIds(ctx);
  // "ttl" is part of the request format but nothing stores a lifetime.
  const int result = ltmWrite(ctx.root, ctx.indexPath, id, domain, getString(request, "type", "fact"), imp, text,
                              ctx.tokenizer, ctx.embedder, kSupersedeThreshold);
  if (result == kLtmBusy) {
    reply["error"] = lockErrorText(LockStatus::kTimedOut);
    return;
  }
  ctx.stale = true;
  if (ensureLoaded(ctx)) autoLinkNew(ctx, before);
  // A failed write is reported through its result code; a file written
  // without its index row is an error the host must see.
  reply["result"] = result;
  reply["ok"] = result != kLtmIndexFailed;
  if (result == kLtmIndexFailed) reply["error"] = "index write failed";
}

}  // namespace mnemora
