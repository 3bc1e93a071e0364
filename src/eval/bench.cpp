// The bench run: dense ranking alone over a self-contained set of memories.
#include "eval/eval.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

EvalResult runBench(const BenchOptions& options, const EmbedFunction& embed) {
  EvalResult result;
  std::vector<MemoryRecord> records;
  if (!readMemoryRecords(options.memoriesFile, records)) {
    result.status = 4;
    result.err = "[fail] memories\n";
    return result;
  }
  // The queries file is checked before the long embedding pass so that a
  // broken file fails at once; the outcome is the same either way.
  std::vector<EvalQuery> queries;
  std::string error;
  if (!readQueries(options.queriesFile, queries, error)) {
    result.status = kQueriesFailureStatus;
    result.err = formatQueriesFailureLine(error);
    return result;
  }

  std::vector<std::vector<float>> vectors(records.size());
  std::vector<float> importance(records.size());
  std::vector<double> ages(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    vectors[i] = embed(records[i].text);
    importance[i] = records[i].importance;
    ages[i] = records[i].age_hours;
    showProgress("embed", i + 1, records.size());
  }
  const VectorMatrix matrix = VectorMatrix::fromVectors(vectors);

  EvalTally tally;
  std::string misses;
  const int32_t top = static_cast<int32_t>(topCount(options.k, records.size()));
  for (const EvalQuery& query : queries) {
    const std::vector<float> q = embed(query.q);
    const std::vector<double> scores = denseScores(matrix, q, importance, ages, options.weights);
    std::vector<std::string> topIds;
    for (const DenseHit& h : topDense(scores, top)) topIds.push_back(records[h.index].id);
    const int32_t position = firstExpectedPosition(topIds, query.expect);
    if (position < 0) misses += formatMissLine(query.q, options.k, topIds) + "\n";
    addJudgement(tally, position);
  }
  result.out = formatBenchSummary(tally, options.k) + misses;
  return result;
}

}  // namespace mnemora
