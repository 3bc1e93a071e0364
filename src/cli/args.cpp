/*
 * Reads positional arguments as text, numbers and paths, with a default for an absent position,
 * and gives handlers two shared steps: stripping the ranking flag and taking the root's writer
 * lock. The default index path is derived from the root, so a handler resolves root before db.
 */
#include <cstdio>
#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {

const char* const kDefaultMemoriesFile = "data/memories.jsonl";
const char* const kDefaultQueriesFile = "data/queries.json";

std::string Args::text(int pos, const std::string& def) const {
  return has(pos) ? argumentToUtf8(argv[pos + 1]) : def;
}

int32_t Args::integer(int pos, int32_t def) const { return has(pos) ? readInt32(argv[pos + 1]) : def; }

int64_t Args::integer64(int pos, int64_t def) const { return has(pos) ? readInt64(argv[pos + 1]) : def; }

double Args::real(int pos, double def) const { return has(pos) ? readReal(argv[pos + 1]) : def; }

std::string Args::root(int pos) const { return has(pos) ? std::string(argv[pos + 1]) : defaultMemoryRoot(); }

std::string Args::db(int dbPos, const std::string& root) const {
  return has(dbPos) ? std::string(argv[dbPos + 1]) : defaultIndexPathFor(root);
}

int Args::threads(int pos) const { return has(pos) ? readInt32(argv[pos + 1]) : defaultThreadCount(); }

// The result points into itself: args views pointers, which point into the strings in kept, so out
// must stay alive and unmodified while args is used. For query --ranking=hybrid hello, kept ends
// as program, query, hello, and position 1 is hello.
bool readRankedArgs(const Args& a, RankedArgs& out) {
  out.kept.assign(a.argv, a.argv + a.argc);
  std::string bad;
  if (!takeRankingFlag(out.kept, out.mode, bad)) {
    std::fprintf(stderr, "[fail] bad ranking: %s\n", bad.c_str());
    return false;
  }
  out.pointers.clear();
  // Addresses are taken only once the flag is gone, because removing an element shifts the strings
  // after it.
  for (std::string& s : out.kept) out.pointers.push_back(s.data());
  out.pointers.push_back(nullptr);
  out.args = Args{static_cast<int>(out.kept.size()), out.pointers.data()};
  return true;
}

// Eight hardware threads give 4; one gives 1 / 2 = 0, which max raises to 1.
int defaultThreadCount() { return std::max(1, hardwareThreads() / 2); }

bool lockForCommand(const std::string& root, FileLock& lock) {
  const LockStatus status = lockRoot(root, lock);
  if (status == LockStatus::kHeld) return true;
  std::fputs(lockFailureLine(root, status).c_str(), stderr);
  return false;
}

}  // namespace mnemora
