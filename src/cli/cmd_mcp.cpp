#include "cli/commands.h"
#include "serve/mcp.h"

namespace mnemora {

int cmdMcp(const Args& a) {
  std::string root = a.root(1);
  std::string db = a.db(2, root);
  // The same positions as serve; the idle maintenance is on by default, as a
  // host never asks for it.
  int32_t threads = a.integer(3, 0);
  int32_t idleSeconds = a.integer(4, kMcpDefaultIdleSeconds);
  return runMcp(root, db, threads, idleSeconds);
}

}  // namespace mnemora
