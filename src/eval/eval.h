// Offline measurement of retrieval quality against a file of queries with
// known answers: the queries-file reader, the judging of one ranked list and
// the exact report lines of the bench and verify commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "retrieve/retrieve.h"

namespace mnemora {

// One query of a queries file.
struct EvalQuery {
  std::string q;
  std::vector<std::string> expect;  // ids that answer the query
  std::vector<std::string> assoc;   // ids expected among the most activated
};

// Reads a queries file: one JSON array of query objects. "q" is a string,
// "expect" an array of strings or one string, "assoc" an array (non-string
// elements ignored) or one string; absent members are empty. On failure
// returns false with the reason in error: the parser's message for text that
// is not JSON (a file that cannot be opened reads as empty input), or a
// description of the first element or member of the wrong JSON type.
bool readQueries(const std::string& path, std::vector<EvalQuery>& queries, std::string& error);
bool parseQueries(const std::string& json, std::vector<EvalQuery>& queries, std::string& error);
// "[fail] queries.json parse: <error>\n", the line of exit status 5.
std::string formatQueriesFailureLine(const std::string& error);
constexpr int kQueriesFailureStatus = 5;

// Smallest position of top holding one of the expected ids; -1 for a miss
// (always a miss when nothing is expected).
int32_t firstExpectedPosition(const std::vector<std::string>& topIds, const std::vector<std::string>& expect);
// True when some activated id is one of the expected association ids.
bool assocHit(const std::vector<std::string>& activatedIds, const std::vector<std::string>& assoc);

// Counters of one run.
struct EvalTally {
  int32_t queries = 0;       // Q
  int32_t hits = 0;
  double reciprocalSum = 0;  // sum of 1 / (p + 1) over hits
  int32_t assocQueries = 0;  // W
  int32_t assocHits = 0;
};

// Counts one judged query (position from firstExpectedPosition).
void addJudgement(EvalTally& tally, int32_t position);
void addAssocCheck(EvalTally& tally, bool hit);
// hits / Q, reciprocal sum / Q, assoc hits / W; 0 when the divisor is 0.
double recallAtK(const EvalTally& tally);
double meanReciprocalRank(const EvalTally& tally);
double assocAt3(const EvalTally& tally);

// "MISS [<q>] top<K>: <id> <id> ..." (no line feed).
std::string formatMissLine(const std::string& q, int32_t k, const std::vector<std::string>& topIds);
// "ASSOC_MISS [<q>] seed=<id> want= <a>... got: <h>... | top5: <id>..." (no line feed).
std::string formatAssocMissLine(const std::string& q, const std::string& seedId, const std::vector<std::string>& assoc,
                                const std::vector<std::string>& activatedIds, const std::vector<std::string>& topIds);
// "queries=Q recall@K=R MRR=M\n"
std::string formatBenchSummary(const EvalTally& tally, int32_t k);
// "[store] entries=N edges=E queries=Q recall@K=R MRR=M fusion=RRF|OFF\n"
std::string formatVerifySummary(size_t entries, size_t edges, const EvalTally& tally, int32_t k, bool fusion);
// "[assoc] queries=W assoc@3=A\n"
std::string formatAssocSummary(const EvalTally& tally);
// Length of the judged top list: min(K, candidates), never below 0.
size_t topCount(int32_t k, size_t candidates);

// ---- The runs ----

// Turns a text into its embedding; empty when embedding failed (the text
// then scores cosine 0 against everything).
using EmbedFunction = std::function<std::vector<float>(const std::string&)>;

// What a run prints and the exit status it ends with. The runs write no
// files; the caller prints out and err.
struct EvalResult {
  int status = 0;
  std::string out;
  std::string err;
};

struct BenchOptions {
  std::string memoriesFile;
  std::string queriesFile;
  ScoreWeights weights;
  int32_t k = 5;
};

// Dense ranking alone over the records of a memories file, each with its own
// age: "[fail] memories" (4) when the file gives no records, the queries-file
// line (5), else the summary and the miss lines (0).
EvalResult runBench(const BenchOptions& options, const EmbedFunction& embed);

struct VerifyOptions {
  std::string queriesFile;
  std::string root;
  std::string db;
  ScoreWeights weights;
  int32_t k = 5;
  bool fusion = true;   // rank fusion with the lexical ranking and the MMR trim
  double lambda = 0.7;  // MMR trim
  double alpha = 0.85;  // association activation
  // Hybrid: the judged list is the hybrid ranking's first K (no MMR trim).
  RankingMode ranking = RankingMode::Rrf;
};

// The full pipeline over the live index and memory files, read only:
// "[fail] index load" (4), the queries-file line (5), else the store summary,
// the association summary when any query named associations, the miss lines
// and the association-miss lines (0). `normalize` is the lexical text
// normalisation.
EvalResult runVerify(const VerifyOptions& options, const EmbedFunction& embed, TextNormalizer normalize);

}  // namespace mnemora
