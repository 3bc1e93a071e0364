/*
 * Maps the command word to a handler through one table and prints help. runCommandLine first
 * prepares console and allocator, then handles a help word in command position, then looks the
 * word up; within a matched command a help word wins over running it. The handler's return value
 * is passed back as the exit status.
 */
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "platform/platform.h"

namespace mnemora {

// A const object at namespace scope is local to its file by default; the extern declaration in
// commands.h is what makes this and kMoreUsage visible elsewhere, so that include must stay.
const char* const kGeneralUsage =
    "usage:\n"
    "  mnemora bench <mem.jsonl> <queries.json> [threads] [ar ai arel tau] [K]\n"
    "  mnemora import <mem.jsonl> [root] [db] [threads] [dup]\n"
    "  mnemora rebuild [root] [db] [threads]\n"
    "  mnemora verify <queries.json> [root] [db] [threads] [ar ai arel tau] [K]\n"
    "  mnemora graph [root] [db]\n"
    "  mnemora hebb <db> <a> <b> [times]\n"
    "  mnemora decay <db> [days]\n";

// The lines after the ones above: what else the program takes.
const char* const kMoreUsage =
    "  mnemora mcp [root] [db] [threads] [idle-seconds]\n"
    "  mnemora --version\n"
    "  --ranking=rrf|hybrid anywhere among the arguments of query and verify picks the ranking\n"
    "  also: query stmadd stmmerge ltmwrite touch forget revive sweep ttlclean pendadd pendconfirm\n"
    "        pendexpire importmd cluster simplify serve\n"
    "  mnemora <command> --help (or -h) prints that command's usage\n";

namespace {

// One row ties word, handler and help text together, so a new command needs a row here besides its
// declaration in commands.h. The general usage texts above are separate strings and have to be
// edited by hand.
struct Command {
  const char* word;
  // Called without a null check, so a row must name a real function.
  int (*handler)(const Args&);
  // What --help prints: the arguments, then what the command does.
  const char* usage;
};

// Searched in order; the first exact, case-sensitive match runs.
const Command kCommands[] = {
    {"bench", cmdBench,
     "mnemora bench <mem.jsonl> <queries.json> [threads] [ar ai arel tau] [K]\n"
     "Builds a store in memory from the memories file and measures recall@K and MRR on the queries.\n"},
    {"import", cmdImport,
     "mnemora import <mem.jsonl> [root] [db] [threads] [dup]\n"
     "Imports memories from JSON lines (near-duplicates above dup merge), then rebuilds the index.\n"},
    {"rebuild", cmdRebuild,
     "mnemora rebuild [root] [db] [threads]\n"
     "Recreates the index from the memory files.\n"},
    {"verify", cmdVerify,
     "mnemora verify <queries.json> [root] [db] [threads] [ar ai arel tau] [K] [fusion] [lambda] [alpha]\n"
     "               [--ranking=rrf|hybrid]\n"
     "Measures recall@K and MRR of the queries on the live store.\n"},
    {"graph", cmdGraph,
     "mnemora graph [root] [db]\n"
     "Prints the number of memories and edges and the twelve heaviest edges.\n"},
    {"hebb", cmdHebb,
     "mnemora hebb <db> <a> <b> [times]\n"
     "Strengthens the association between memories a and b.\n"},
    {"decay", cmdDecay,
     "mnemora decay <db> [days]\n"
     "Weakens associations not used together for the given days (default 30).\n"},
    {"query", cmdQuery,
     "mnemora query <text> [root] [db] [threads] [ar ai arel tau] [--ranking=rrf|hybrid]\n"
     "Prints the memories that best match the text, with their scores.\n"},
    {"stmadd", cmdStmadd,
     "mnemora stmadd <domain> <session> <text>\n"
     "Scores the text with the importance gate and, when it passes, adds it to the session's journal\n"
     "under the default root.\n"},
    {"stmmerge", cmdStmmerge,
     "mnemora stmmerge <domain> <session> [root] [db]\n"
     "Consolidates a session's journal into long-term memories.\n"},
    {"ltmwrite", cmdLtmwrite,
     "mnemora ltmwrite <id> <domain> <type> <importance> <ttl> <text>\n"
     "Writes one long-term memory under the default root (a memory stating the same fact takes the text).\n"},
    {"sweep", cmdSweep,
     "mnemora sweep [root] [db]\n"
     "Removes expired temporary memories.\n"},
    {"touch", cmdTouch,
     "mnemora touch <id> [root]\n"
     "Records a read of the memory.\n"},
    {"forget", cmdForget,
     "mnemora forget [root] [db] [tau-hours] [theta]\n"
     "Compresses long-unread memories and archives the rest.\n"},
    {"simplify", cmdSimplify,
     "mnemora simplify <text>\n"
     "Shows the text at the three compression levels.\n"},
    {"revive", cmdRevive,
     "mnemora revive <query_text> [root] [db] [theta] [delta]\n"
     "Brings archived memories that match the text back.\n"},
    {"ttlclean", cmdTtlclean,
     "mnemora ttlclean [root] [days]\n"
     "Deletes archived memories older than the given days (default 180).\n"},
    {"pendadd", cmdPendadd,
     "mnemora pendadd <id> <domain> <type> <importance> <text>\n"
     "Adds a pending memory under the default root, to be confirmed or to expire.\n"},
    {"pendconfirm", cmdPendconfirm,
     "mnemora pendconfirm <id>\n"
     "Turns a pending memory under the default root into a long-term one.\n"},
    {"pendexpire", cmdPendexpire,
     "mnemora pendexpire [root] [days]\n"
     "Removes pending memories older than the given days (default 14).\n"},
    {"cluster", cmdCluster,
     "mnemora cluster [root] [db] [sub parent]\n"
     "Groups the memories into cluster directories.\n"},
    {"serve", cmdServe,
     "mnemora serve [root] [db] [threads] [idle-seconds]\n"
     "Answers JSON-lines requests on standard input until shutdown or end of input.\n"},
    {"mcp", cmdMcp,
     "mnemora mcp [root] [db] [threads] [idle-seconds]\n"
     "Runs a Model Context Protocol server on standard input and output.\n"},
    {"importmd", cmdImportmd,
     "mnemora importmd <file> <domain> <type> <importance> [dryrun]\n"
     "Imports the lines of a Markdown file as memories under the default root.\n"},
    {"--version", cmdVersion,
     "mnemora --version\n"
     "Prints the version and the models and runtime library in use.\n"},
};

// Whole strings are compared: -help is not a help word, and neither is a longer text that merely
// contains -h.
bool isHelpWord(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

}  // namespace

int runCommandLine(int argc, char** argv) {
  setConsoleUtf8();
  tuneAllocator();
  // With no command, argc is 1 and the word is empty; it equals no table entry, so control reaches
  // the general usage at the end and status 1.
  const char* word = argc >= 2 ? argv[1] : "";
  // General help must be tested before the table, which has no row for --help or -h; otherwise the
  // request would end with status 1.
  if (isHelpWord(word)) {
    std::fputs(kGeneralUsage, stdout);
    std::fputs(kMoreUsage, stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    // Once a word matches, the rest of the loop body returns on each path, so a later row with the
    // same word would be unreachable.
    if (std::strcmp(c.word, word) != 0) continue;
    // Asked for help anywhere among its arguments, a command prints its
    // usage and nothing else: no root, index or model is looked at.
    for (int i = 2; i < argc; ++i) {
      // The test applies to text arguments too: simplify -h prints usage, while a quoted text such
      // as "use -h here" is one longer argument and runs.
      if (!isHelpWord(argv[i])) continue;
      std::fputs("usage: ", stdout);
      std::fputs(c.usage, stdout);
      return 0;
    }
    // argc and argv go on unchanged, still holding program name and command word, which is why
    // Args adds 1 to a position: position 1 reads argv[2].
    return c.handler(Args{argc, argv});
  }
  // The same text as for --help, but status 1 tells a script that no command ran.
  std::fputs(kGeneralUsage, stdout);
  std::fputs(kMoreUsage, stdout);
  return 1;
}

}  // namespace mnemora
