/*
 * Writes long-term memories, either one given on the command line or those consolidated from a
 * session's journal. Both handlers load the models first and take no writer lock themselves; the
 * lifecycle call reports a busy root through its result, which is turned into a message and an
 * exit status.
 */
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

int cmdLtmwrite(const Args& a) {
  if (!a.has(6)) {
    std::fputs("usage: ltmwrite <id> <domain> <type> <importance> <ttl> <text>\n", stderr);
    return 1;
  }
  // The ttl argument (position 5) must be present but is not stored.
  const std::string root = defaultMemoryRoot();
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  const int result = ltmWrite(root, indexPath(root), a.raw(1), a.raw(2), a.raw(3), static_cast<float>(a.real(4, 0)),
                              a.text(6), tokenizer, embedder, kSupersedeThreshold);
  if (result == kLtmBusy) {
    // Whatever the result the command exits 0, except when it could not
    // even look: a write that never happened must not pass for one.
    std::fputs(lockFailureLine(root, LockStatus::kTimedOut).c_str(), stderr);
    return 1;
  }
  // Index failure gets its own status, 4, so a caller can tell it from a busy root, which gives 1.
  if (result == kLtmIndexFailed) {
    std::fputs("[fail] index write\n", stderr);
    return 4;
  }
  return 0;
}

int cmdStmmerge(const Args& a) {
  if (!a.has(2)) {
    std::fputs("usage: stmmerge <domain> <session> [root] [db]\n", stderr);
    return 1;
  }
  const std::string root = a.root(3);
  const std::string db = a.db(4, root);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  // Two separate flags, so that a run in which both journal and index fail prints a line for each.
  bool indexFailed = false, journalFailed = false;
  int written = consolidate(root, db, a.raw(1), a.raw(2), tokenizer, embedder, kJoinThreshold, kSupersedeThreshold,
                            &indexFailed, &journalFailed);
  if (written == kConsolidateBusy) std::fputs(lockFailureLine(root, LockStatus::kTimedOut).c_str(), stderr);
  if (journalFailed) std::fputs("[fail] journal write\n", stderr);
  if (indexFailed) std::fputs("[fail] index write\n", stderr);
  // The failure flags are tested before the count: a run that wrote 3 memories but failed to index
  // them exits 4, not 0. With no failure, writing nothing exits 1.
  if (indexFailed || journalFailed) return 4;
  return written > 0 ? 0 : 1;
}

}  // namespace mnemora
