// Maintenance commands: read tracking, the temporary sweep, forgetting,
// archive revival and purge, and pending memories.
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

namespace {

// fwrite with an explicit length also writes text holding zero bytes, and the flush hands the line
// over at once even when stdout is a pipe.
void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int cmdTouch(const Args& a) {
  if (!a.has(1)) {
    std::fputs("usage: touch <id> [root]\n", stderr);
    return 1;
  }
  const std::string root = a.root(2);
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  // A false result becomes status 1, the same status as a usage or lock failure.
  return touchMemory(root, a.raw(1)) ? 0 : 1;
}

int cmdSweep(const Args& a) {
  const std::string root = a.root(1);
  const std::string db = a.db(2, root);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  // Locked only after the models are loaded, so their load time does not hold up other writers;
  // the lock object lives until the handler returns and so spans the whole sweep.
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  bool indexFailed = false;
  sweepTemporary(root, db, tokenizer, embedder, &indexFailed);
  if (indexFailed) std::fputs("[fail] re-index\n", stderr);
  // Status 4 separates a failed re-index from the model failures 2 and 3 and from the lock failure
  // 1.
  return indexFailed ? 4 : 0;
}

int cmdForget(const Args& a) {
  const std::string root = a.root(1);
  const std::string db = a.db(2, root);
  const double tauH = a.real(3, kDefaultTauHours);
  const double theta = a.real(4, kDefaultForgetTheta);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  // The command line gives tau before theta, but forgetPass takes theta first; both are doubles,
  // so swapping them would compile unnoticed.
  const ForgetCounts c = forgetPass(root, db, tokenizer, embedder, theta, tauH);
  print(formatForgetSummary(c));
  // The counts are already printed here, so a caller sees what the pass did even when the index
  // failed.
  if (c.indexFailed) std::fputs("[fail] re-index\n", stderr);
  return c.indexFailed ? 4 : 0;
}

int cmdRevive(const Args& a) {
  if (!a.has(1)) {
    std::fputs("usage: revive <query_text> [root] [db] [theta] [delta]\n", stderr);
    return 1;
  }
  const std::string text = a.text(1);
  const std::string root = a.root(2);
  const std::string db = a.db(3, root);
  const double theta = a.real(4, kDefaultReviveTheta);
  const double delta = a.real(5, kDefaultReviveDelta);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  ReviveCounts c = reviveArchived(root, db, text, tokenizer, embedder, theta, delta);
  print("revived=" + std::to_string(c.revived) + " low_hits=" + std::to_string(c.low_hits) + "\n");
  if (c.indexFailed) std::fputs("[fail] re-index\n", stderr);
  return c.indexFailed ? 4 : 0;
}

int cmdTtlclean(const Args& a) {
  const std::string root = a.root(1);
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  // This handler sets up no models; the lock is all it needs before purging.
  const int n = purgeArchive(root, a.integer(2, kDefaultArchiveDays));
  print("ttl_deleted=" + std::to_string(n) + "\n");
  return 0;
}

int cmdPendadd(const Args& a) {
  // Only position 5 is read as the text, so a text with spaces must reach the program as one
  // quoted argument.
  if (!a.has(5)) {
    std::fputs("usage: pendadd <id> <domain> <type> <importance> <text>\n", stderr);
    return 1;
  }
  const std::string root = defaultMemoryRoot();
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  // An id or domain the name rules refuse, or a file that cannot be
  // written, is a failure: "pending added" only when the file exists.
  if (!addPending(root, a.raw(1), a.raw(2), a.raw(3), static_cast<float>(a.real(4, 0)), a.text(5))) {
    std::fputs(("[fail] pending not written: " + escapeControlBytes(a.raw(1)) + "\n").c_str(), stderr);
    return 1;
  }
  print("pending added " + a.raw(1) + "\n");
  return 0;
}

int cmdPendconfirm(const Args& a) {
  if (!a.has(1)) {
    std::fputs("usage: pendconfirm <id>\n", stderr);
    return 1;
  }
  // The command takes no root argument, so the pending memory must be under the same default root
  // that pendadd writes to.
  const std::string root = defaultMemoryRoot();
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  return confirmPending(root, indexPath(root), a.raw(1), tokenizer, embedder) ? 0 : 1;
}

int cmdPendexpire(const Args& a) {
  const std::string root = a.root(1);
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  const int n = expirePending(root, a.integer(2, kDefaultPendingDays));
  // As in ttlclean, the count goes to stdout and the status is 0 even when the count is zero.
  print("pend_expired=" + std::to_string(n) + "\n");
  return 0;
}

}  // namespace mnemora
