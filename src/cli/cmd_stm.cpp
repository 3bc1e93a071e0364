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
  stmAppend(defaultMemoryRoot(), domain, session, text, score);
  std::printf("[gate] accepted imp=%s\n", formatG(score).c_str());
  return 0;
}

}  // namespace mnemora
