/*
 * Recreates the index from the memory files and answers a query against it. Rebuild scans, embeds
 * and writes under the writer lock; query takes no lock, joins index rows and edges with texts
 * scanned from the root, builds a snapshot of them, and reports on it for the embedded query.
 */
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "retrieve/retrieve.h"

namespace mnemora {

int cmdRebuild(const Args& a) {
  const std::string root = a.root(1);
  const std::string db = a.db(2, root);
  const int threads = a.threads(3);
  Tokenizer tokenizer;
  Embedder embedder;
  int st = setUpModels(tokenizer, embedder, threads);
  if (st == 2) std::fputs("[fail] tokenizer\n", stderr);
  if (st == 3) std::fputs("[fail] embedder\n", stderr);
  // Models are loaded before the lock is requested, so a missing model ends the command without
  // making other writers wait.
  if (st != 0) return st;
  // Scanned and rebuilt under the writer lock, so no memory written by
  // another process meanwhile is left out of the index.
  FileLock lock;
  if (!lockForCommand(root, lock)) return 1;
  std::vector<MemoryEntry> records;
  scanLtm(root, records);
  // A failed embedding stays empty here: that memory gets no vectors row
  // until the next write or rebuild gives it one.
  std::vector<std::vector<float>> vectors = embedBodies(records, tokenizer, embedder, false);
  RebuildOutcome outcome;
  const bool rebuilt = rebuildIndex(db, records, vectors, &outcome);
  // Checked before the result, so the move is reported whether the rebuild then succeeded or
  // failed.
  if (!outcome.movedAside.empty())
    std::fprintf(stderr, "[warn] damaged index moved to %s\n", escapeControlBytes(outcome.movedAside).c_str());
  if (!rebuilt) {
    std::fputs("[fail] rebuild\n", stderr);
    if (!outcome.error.empty()) std::fprintf(stderr, "[fail] %s\n", escapeControlBytes(outcome.error).c_str());
    return 4;
  }
  std::printf("rebuilt entries=%zu\n", records.size());
  return 0;
}

int cmdQuery(const Args& raw) {
  RankedArgs ranked;
  if (!readRankedArgs(raw, ranked)) return 1;
  // Positions refer to the copy without the ranking flag, so the query text stays position 1 even
  // when the flag precedes it.
  const Args& a = ranked.args;
  if (!a.has(1)) {
    std::fputs("usage: query <text> [root] [db]\n", stderr);
    return 1;
  }
  const std::string text = a.text(1);
  const std::string root = a.root(2);
  const std::string db = a.db(3, root);
  ScoreWeights w;
  // Threads occupy position 4, so the weights run from 5 to 8; giving only 5 and 6 changes ar and
  // ai and keeps the defaults of arel and tau.
  w.ar = a.real(5, w.ar);
  w.ai = a.real(6, w.ai);
  w.arel = a.real(7, w.arel);
  w.tau = a.real(8, w.tau);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = setUpModels(tokenizer, embedder, a.threads(4))) return st;
  std::vector<IndexEntry> rows;
  if (!loadEntries(db, rows)) return 4;
  std::vector<Edge> edges;
  loadEdges(db, edges);
  std::vector<MemoryEntry> scanned;
  scanLtm(root, scanned);
  RetrievalSnapshot snapshot =
      buildRetrievalSnapshot(rows, edges, rowTexts(rows, scanned), Tokenizer::normalize, ranked.mode);
  std::vector<float> q = embedText(tokenizer, embedder, text);
  // The report gets the same ranking mode the snapshot was built with; keep the two equal.
  std::fputs(formatQueryReport(snapshot, text, q, w, nowSeconds(), ranked.mode).c_str(), stdout);
  return 0;
}

}  // namespace mnemora
