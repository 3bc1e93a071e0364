/*
 * Brings memories in from JSON-lines or Markdown files and groups stored ones into clusters. Each
 * handler loads the models before the work that needs them; cluster takes the writer lock here,
 * while import learns from the returned counts that the root was busy.
 */
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

int cmdImport(const Args& a) {
  const std::string file = a.raw(1, kDefaultMemoriesFile);
  const std::string root = a.root(2);
  const std::string db = a.db(3, root);
  const int threads = a.threads(4);
  const double dup = a.real(5, 0.9);
  Tokenizer tokenizer;
  Embedder embedder;
  // setUpModels fails only with 2 or 3, so the second message covers exactly the embedder case.
  if (int st = setUpModels(tokenizer, embedder, threads)) {
    std::fputs(st == 2 ? "[fail] tokenizer\n" : "[fail] embedder\n", stderr);
    return st;
  }
  const ImportCounts counts = importMemories(file, root, db, tokenizer, embedder, dup);
  if (counts.busy) {
    std::fputs(lockFailureLine(root, LockStatus::kTimedOut).c_str(), stderr);
    return 1;
  }
  // The summary is printed even when indexing failed; status 4 then tells the caller about the
  // index.
  std::fputs(formatImportSummaryLine(counts).c_str(), stdout);
  return counts.indexFailed ? 4 : 0;
}

int cmdCluster(const Args& a) {
  const std::string root = a.root(1);
  const std::string db = a.db(2, root);
  double sub = kSubClusterThreshold, parent = kParentClusterThreshold;
  // Thresholds are positional, so parent can be given only after sub; sub alone keeps the default
  // parent.
  if (a.has(3)) {
    sub = a.real(3, sub);
    parent = a.real(4, parent);
  }
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  // Taken after the models have loaded, so other writers do not wait for that.
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  bool indexFailed = false;
  clusterPass(root, db, tokenizer, embedder, sub, parent, &indexFailed);
  if (indexFailed) std::fputs("[fail] re-index\n", stderr);
  return indexFailed ? 4 : 0;
}

int cmdImportmd(const Args& a) {
  if (!a.has(4)) {
    std::fputs("usage: importmd <file> <domain> <type> <importance> [dryrun]\n", stderr);
    return 1;
  }
  const float importance = static_cast<float>(a.real(4, 0));
  // A fifth argument that isDryRunArgument does not accept leaves this false, and the import is
  // then a real one.
  const bool dryRun = a.has(5) && isDryRunArgument(a.raw(5));
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, defaultThreadCount())) return st;
  const std::string root = defaultMemoryRoot();
  const MarkdownImportCounts counts = importMarkdown(root, indexPath(root), a.text(1), a.raw(2), a.raw(3),
                                                     importance, dryRun, tokenizer, embedder);
  std::fputs(formatMarkdownSummaryLine(counts).c_str(), stdout);
  return 0;
}

}  // namespace mnemora
