// The command-line front end: dispatch by command word, argument helpers and
// one handler per command. Handlers return the process exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "retrieve/retrieve.h"

namespace mnemora {

class Tokenizer;
class Embedder;

// Dispatches argv[1] to its handler; prints the general usage text (then the
// further lines) and returns 1 when no command matches. "--help" or "-h" as
// the command prints the same and returns 0; among a command's arguments it
// prints that command's usage and returns 0 without running it.
int runCommandLine(int argc, char** argv);
extern const char* const kGeneralUsage;
extern const char* const kMoreUsage;

// Positional arguments after the command word: position 1 is argv[2].
struct Args {
  int argc;
  char** argv;
  bool has(int pos) const { return pos + 1 < argc; }
  std::string raw(int pos, const std::string& def = "") const { return has(pos) ? argv[pos + 1] : def; }
  std::string text(int pos, const std::string& def = "") const;  // converted to UTF-8
  int32_t integer(int pos, int32_t def) const;
  int64_t integer64(int pos, int64_t def) const;
  double real(int pos, double def) const;
  // root argument at pos, else the default memory root
  std::string root(int pos) const;
  // index argument at dbPos, else the chosen root + "/meta/index.db"
  std::string db(int dbPos, const std::string& root) const;
  int threads(int pos) const;
};

int defaultThreadCount();  // max(1, floor(P / 2))

// The arguments of a command that takes --ranking=MODE anywhere: the flag is
// removed before positions are counted, so every other form reads as before.
struct RankedArgs {
  RankingMode mode = RankingMode::Rrf;
  std::vector<std::string> kept;
  std::vector<char*> pointers;
  Args args{0, nullptr};
};
// False, after printing "[fail] bad ranking: VALUE" on standard error, when
// a --ranking value is neither "rrf" nor "hybrid".
bool readRankedArgs(const Args& a, RankedArgs& out);

// Takes the root's writer lock for a command that changes the root; prints
// the "[fail]" line on standard error when it cannot (the command then
// exits with 1).
bool lockForCommand(const std::string& root, FileLock& lock);

extern const char* const kDefaultMemoriesFile;
extern const char* const kDefaultQueriesFile;

// The model set-up shared by handlers that embed text: the models directory
// from locateModels (models/ in the working directory first), the tokenizer,
// then the embedder with the program's runtime library and `threads`.
// Returns 0, 2 when the tokenizer failed or 3 when the embedder failed. A
// failure leaves one line on standard error saying where the files were
// looked for; the command's own failure line, if it has one, follows it.
int setUpModels(Tokenizer& tokenizer, Embedder& embedder, int threads);

// ---- Handlers ----
int cmdBench(const Args& a);
int cmdVerify(const Args& a);
int cmdGraph(const Args& a);
int cmdHebb(const Args& a);
int cmdDecay(const Args& a);
int cmdRebuild(const Args& a);
int cmdQuery(const Args& a);
int cmdStmadd(const Args& a);
int cmdStmmerge(const Args& a);
int cmdLtmwrite(const Args& a);
int cmdSweep(const Args& a);
int cmdTouch(const Args& a);
int cmdForget(const Args& a);
int cmdSimplify(const Args& a);
int cmdRevive(const Args& a);
int cmdTtlclean(const Args& a);
int cmdPendadd(const Args& a);
int cmdPendconfirm(const Args& a);
int cmdPendexpire(const Args& a);
int cmdServe(const Args& a);
int cmdMcp(const Args& a);
int cmdImport(const Args& a);
int cmdCluster(const Args& a);
int cmdImportmd(const Args& a);
// --version: the program's version, the models and runtime library in use.
int cmdVersion(const Args& a);

}  // namespace mnemora
