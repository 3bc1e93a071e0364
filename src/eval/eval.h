// Offline measurement of retrieval quality against a file of queries with
// known answers: the queries-file reader, the judging of one ranked list and
// the exact report lines of the bench and verify commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace mnemora
