/*
 * Runs the two recall measurements: bench on a memories file, verify on a store's root and index.
 * Both fill an options struct from positions, load the models, then pass the evaluator a callback
 * that embeds text with them; finish prints what comes back.
 */
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "eval/eval.h"

namespace mnemora {
namespace {

// Reads four consecutive positions, a missing one keeping its ScoreWeights default. Bench starts
// at 4, so tau sits at 7 and K at 8; verify starts at 5, which puts K at 9.
ScoreWeights weightsAt(const Args& a, int first) {
  ScoreWeights w;
  w.ar = a.real(first, w.ar);
  w.ai = a.real(first + 1, w.ai);
  w.arel = a.real(first + 2, w.arel);
  w.tau = a.real(first + 3, w.tau);
  return w;
}

// Loads the models; on failure prints the command's failure line.
int loadOrReport(Tokenizer& tokenizer, Embedder& embedder, int threads) {
  const int st = setUpModels(tokenizer, embedder, threads);
  if (st == 2) std::fputs("[fail] tokenizer\n", stderr);
  if (st == 3) std::fputs("[fail] embedder\n", stderr);
  return st;
}

int finish(const EvalResult& r) {
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stderr);
  return r.status;
}

}  // namespace

int cmdBench(const Args& a) {
  BenchOptions o;
  o.memoriesFile = a.raw(1, kDefaultMemoriesFile);
  o.queriesFile = a.raw(2, kDefaultQueriesFile);
  o.weights = weightsAt(a, 4);
  o.k = a.integer(8, 5);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = loadOrReport(tokenizer, embedder, a.threads(3))) return st;
  return finish(runBench(o, [&](const std::string& text) { return embedText(tokenizer, embedder, text); }));
}

int cmdVerify(const Args& raw) {
  RankedArgs ranked;
  if (!readRankedArgs(raw, ranked)) return 1;
  // Positions are counted on the stripped copy; ranked owns the strings behind this reference and
  // has to outlive it.
  const Args& a = ranked.args;
  VerifyOptions o;
  o.ranking = ranked.mode;
  o.queriesFile = a.raw(1, kDefaultQueriesFile);
  o.root = a.root(2);
  o.db = a.db(3, o.root);
  o.weights = weightsAt(a, 5);
  o.k = a.integer(9, 5);
  // A nonzero integer turns fusion on, and so does leaving the argument out.
  o.fusion = a.integer(10, 1) != 0;
  o.lambda = a.real(11, 0.7);
  o.alpha = a.real(12, 0.85);
  Tokenizer tokenizer;
  Embedder embedder;
  if (int st = loadOrReport(tokenizer, embedder, a.threads(4))) return st;
  return finish(runVerify(o, [&](const std::string& text) { return embedText(tokenizer, embedder, text); },
                          Tokenizer::normalize));
}

}  // namespace mnemora
