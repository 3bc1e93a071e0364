// The verify run: the full retrieval pipeline over the live store, read only.
#include <algorithm>

#include "eval/eval.h"
#include "index/index.h"
#include "platform/platform.h"

namespace mnemora {
namespace {

// The judged list of one query: rank fusion of the whole dense ranking with
// the lexical hits cut to 2K, trimmed to K by MMR; the dense head alone; or
// the hybrid ranking.
std::vector<int32_t> finalList(const RetrievalSnapshot& s, const std::vector<double>& dense,
                               const std::vector<float>& q, const std::string& text, const VerifyOptions& o) {
  const int32_t n = static_cast<int32_t>(s.ids.size());
  RankingRequest r;
  r.mode = o.ranking;
  r.text = text;
  r.vector = q;
  r.count = o.k;
  r.denseScores = &dense;
  r.fusion = o.fusion;
  r.fusedCount = std::min<int64_t>(n, std::max<int64_t>(0, 2 * static_cast<int64_t>(o.k)));
  r.mmrLambda = o.lambda;
  return rankQuery({s.vectors, s.lexical, &s.hybrid, s.normalize}, r);
}

}  // namespace

EvalResult runVerify(const VerifyOptions& options, const EmbedFunction& embed, TextNormalizer normalize) {
  EvalResult result;
  std::vector<IndexEntry> rows;
  if (!loadEntries(options.db, rows)) {
    result.status = 4;
    result.err = "[fail] index load\n";
    return result;
  }
  std::vector<Edge> edges;
  if (!loadEdges(options.db, edges)) edges.clear();
  std::vector<MemoryEntry> scanned;
  scanLtm(options.root, scanned);
  const RetrievalSnapshot snapshot = buildRetrievalSnapshot(rows, edges, rowTexts(rows, scanned), std::move(normalize), options.ranking);
  const int64_t now = nowSeconds();
  std::vector<double> ages(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ages[i] = ageHoursSince(rows[i].last_read, now);

  std::vector<EvalQuery> queries;
  std::string error;
  if (!readQueries(options.queriesFile, queries, error)) {
    result.status = kQueriesFailureStatus;
    result.err = formatQueriesFailureLine(error);
    return result;
  }

  EvalTally tally;
  std::string misses, assocMisses;
  for (const EvalQuery& query : queries) {
    const std::vector<float> q = embed(query.q);
    const std::vector<double> dense = denseScores(snapshot.vectors, q, snapshot.importance, ages, options.weights);
    const std::vector<int32_t> final = finalList(snapshot, dense, q, query.q, options);
    std::vector<std::string> topIds;
    for (int32_t i : final) topIds.push_back(snapshot.ids[i]);
    const int32_t position = firstExpectedPosition(topIds, query.expect);
    if (position < 0) misses += formatMissLine(query.q, options.k, topIds) + "\n";
    addJudgement(tally, position);

    if (query.assoc.empty() || final.empty()) continue;
    // Seeds weigh by their dense score relative to the first judged memory;
    // when that score is 0 or below there is nothing sound to divide by, so
    // the walk is skipped and the check finds nothing.
    std::vector<DenseHit> judged;
    for (int32_t i : final) judged.push_back({i, dense[i]});
    const std::vector<ActivationSeed> seeds = denseSeeds(judged, static_cast<int32_t>(judged.size()));
    std::vector<std::string> activated;
    if (!seeds.empty()) {
      for (const ActivationHit& h :
           spreadActivation(snapshot.graph, seeds, static_cast<float>(options.alpha), 10, 3)) {
        activated.push_back(snapshot.ids[h.index]);
      }
    }
    const bool hit = assocHit(activated, query.assoc);
    if (!hit) assocMisses += formatAssocMissLine(query.q, topIds[0], query.assoc, activated, topIds) + "\n";
    addAssocCheck(tally, hit);
  }
  result.out = formatVerifySummary(rows.size(), edges.size(), tally, options.k, options.fusion);
  if (tally.assocQueries > 0) result.out += formatAssocSummary(tally);
  result.out += misses + assocMisses;
  return result;
}

}  // namespace mnemora
