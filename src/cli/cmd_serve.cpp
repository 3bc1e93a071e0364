#include "cli/commands.h"
#include "serve/serve.h"

namespace mnemora {

int cmdServe(const Args& a) {
  std::string root = a.root(1);
  std::string db = a.db(2, root);
  // An absent or non-positive thread count lets the service size itself.
  int32_t threads = a.integer(3, 0);
  int32_t idleSeconds = a.integer(4, 0);
  return runServe(root, db, threads, idleSeconds);
}

}  // namespace mnemora
