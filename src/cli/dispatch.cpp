#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "platform/platform.h"

namespace mnemora {

const char* const kGeneralUsage =
    "usage:\n"
    "  mnemora bench <mem.jsonl> <queries.json> [threads] [ar ai arel tau] [K]\n"
    "  mnemora import <mem.jsonl> [root] [db] [threads] [dup]\n"
    "  mnemora rebuild [root] [db] [threads]\n"
    "  mnemora verify <queries.json> [root] [db] [threads] [ar ai arel tau] [K]\n"
    "  mnemora graph [root] [db]\n"
    "  mnemora hebb <db> <a> <b> [times]\n"
    "  mnemora decay <db> [days]\n";

namespace {

struct Command {
  const char* word;
  int (*handler)(const Args&);
};

// Searched in order; the first exact, case-sensitive match runs.
const Command kCommands[] = {
    {"bench", cmdBench},
    {"import", cmdImport},
    {"rebuild", cmdRebuild},
    {"verify", cmdVerify},
    {"graph", cmdGraph},
    {"hebb", cmdHebb},
    {"decay", cmdDecay},
    {"query", cmdQuery},
    {"stmadd", cmdStmadd},
    {"stmmerge", cmdStmmerge},
    {"ltmwrite", cmdLtmwrite},
    {"sweep", cmdSweep},
    {"touch", cmdTouch},
    {"forget", cmdForget},
    {"simplify", cmdSimplify},
    {"revive", cmdRevive},
    {"ttlclean", cmdTtlclean},
    {"pendadd", cmdPendadd},
    {"pendconfirm", cmdPendconfirm},
    {"pendexpire", cmdPendexpire},
    {"cluster", cmdCluster},
    {"serve", cmdServe},
    {"mcp", cmdMcp},
    {"importmd", cmdImportmd},
    {"--version", cmdVersion},
};

}  // namespace

int runCommandLine(int argc, char** argv) {
  setConsoleUtf8();
  tuneAllocator();
  const char* word = argc >= 2 ? argv[1] : "";
  for (const Command& c : kCommands) {
    if (std::strcmp(c.word, word) == 0) return c.handler(Args{argc, argv});
  }
  std::fputs(kGeneralUsage, stdout);
  return 1;
}

}  // namespace mnemora
