// The stm operation: a candidate through the importance gate into a
// session's short-term journal.
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

void opStm(ServeContext& ctx, const json& request, json& reply) {
  const std::string text = getString(request, "text", "");
  const float imp = gateScore(text);
  const bool force = getBool(request, "force", false);
  // Forcing lifts the gate's threshold, not its outright refusals.
  const bool accepted = imp >= kGateAccept || (force && imp > -1.0f);
  bool written = false;
  if (accepted) {
    const StmAppendResult result = appendStmItem(ctx.root, getString(request, "domain", "global"),
                                                 getString(request, "session", "default"), text, imp);
    written = result == kStmAppended;
    if (result == kStmBusy) reply["error"] = lockErrorText(LockStatus::kTimedOut);
    if (result == kStmWriteFailed) reply["error"] = "journal write failed";
  }
  reply["accepted"] = written;
  reply["imp"] = imp;
}

}  // namespace mnemora
