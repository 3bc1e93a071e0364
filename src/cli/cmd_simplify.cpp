#include <cstdio>

#include "cli/commands.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

// Shows a text at the three compression levels.
int cmdSimplify(const Args& a) {
  if (!a.has(1)) {
    std::fputs("usage: simplify <text>\n", stderr);
    return 1;
  }
  std::string text = a.text(1);
  for (int level = 1; level <= 3; ++level) {
    std::string line = "L" + std::to_string(level) + ": " + simplifyText(text, level) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

}  // namespace mnemora
