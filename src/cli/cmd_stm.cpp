#include <cstdio>

#include "cli/commands.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

int cmdStmadd(const Args& a) {
  if (!a.has(3)) {
    std::fputs("usage: stmadd <domain> <session> <text>\n", stderr);
    return 1;
  }
  std::string domain = a.raw(1), session = a.raw(2), text = a.text(3);
  float score = gateScore(text);
  if (score < kGateAccept) {
    std::printf("[gate] REJECTED imp=%s text=%s\n", formatG(score).c_str(), text.c_str());
    return 0;
  }
  const std::string root = defaultMemoryRoot();
  // A journal key that fails the name rules is accepted by the gate and
  // silently not stored, as hosts expect; a journal that could not be
  // written is a failure.
  switch (appendStmItem(root, domain, session, text, score)) {
    case kStmBusy:
      std::fputs(lockFailureLine(root, LockStatus::kTimedOut).c_str(), stderr);
      return 1;
    case kStmWriteFailed:
      std::fprintf(stderr, "[fail] journal write: %s\n", stmPath(root, domain, session).c_str());
      return 1;
    default:
      break;
  }
  std::printf("[gate] accepted imp=%s\n", formatG(score).c_str());
  return 0;
}

}  // namespace mnemora
