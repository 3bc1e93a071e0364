// Judging ranked lists and the report lines of the evaluation commands.
#include <algorithm>

#include "eval/eval.h"
#include "store/store.h"

namespace mnemora {
namespace {

// Turns ranked id lists into counters, and counters into report text. A run passes each query's
// list to firstExpectedPosition and the result to addJudgement; once the queries are done, a
// summary formatter divides the sums through ratio. Association checks take a parallel path
// through assocHit and addAssocCheck, with their own divisor. The only state carried between calls
// is the caller's EvalTally.
bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void appendIds(std::string& line, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    line += ' ';
    line += id;
  }
}

double ratio(double part, int32_t whole) { return whole > 0 ? part / whole : 0.0; }

}  // namespace

// Walks the ranking rather than the expected ids, so the best-placed match wins: a list of a, b, c
// with c and b expected gives 1.
int32_t firstExpectedPosition(const std::vector<std::string>& topIds, const std::vector<std::string>& expect) {
  for (size_t p = 0; p < topIds.size(); ++p) {
    if (contains(expect, topIds[p])) return static_cast<int32_t>(p);
  }
  return -1;
}

bool assocHit(const std::vector<std::string>& activatedIds, const std::vector<std::string>& assoc) {
  return std::any_of(activatedIds.begin(), activatedIds.end(),
                     [&](const std::string& id) { return contains(assoc, id); });
}

void addJudgement(EvalTally& tally, int32_t position) {
  if (position >= 0) {
    tally.hits += 1;
    // Positions start at 0, so the first place adds 1 and position 3 adds 0.25. A miss adds
    // nothing here but still counts as a query below, which lowers the mean.
    tally.reciprocalSum += 1.0 / (position + 1.0);
  }
  tally.queries += 1;
}

void addAssocCheck(EvalTally& tally, bool hit) {
  if (hit) tally.assocHits += 1;
  tally.assocQueries += 1;
}

// A run without queries has nothing to divide by; it reports 0 rather than
// the "nan" a plain division would print.
double recallAtK(const EvalTally& t) { return ratio(t.hits, t.queries); }
double meanReciprocalRank(const EvalTally& t) { return ratio(t.reciprocalSum, t.queries); }
double assocAt3(const EvalTally& t) { return ratio(t.assocHits, t.assocQueries); }

std::string formatMissLine(const std::string& q, int32_t k, const std::vector<std::string>& topIds) {
  std::string line = "MISS [" + q + "] top" + std::to_string(k) + ":";
  appendIds(line, topIds);
  return line;
}

std::string formatAssocMissLine(const std::string& q, const std::string& seedId, const std::vector<std::string>& assoc,
                                const std::vector<std::string>& activatedIds, const std::vector<std::string>& topIds) {
  std::string line = "ASSOC_MISS [" + q + "] seed=" + seedId + " want=";
  // Each id brings its own leading space, so an empty list leaves just the label.
  appendIds(line, assoc);
  line += " got:";
  appendIds(line, activatedIds);
  line += " | top5:";  // fixed label, whatever K is
  appendIds(line, topIds);
  return line;
}

std::string formatBenchSummary(const EvalTally& t, int32_t k) {
  return "queries=" + std::to_string(t.queries) + " recall@" + std::to_string(k) + "=" + formatG(recallAtK(t)) +
         " MRR=" + formatG(meanReciprocalRank(t)) + "\n";
}

// The fusion label follows the flag alone; the ranking mode is not passed in.
std::string formatVerifySummary(size_t entries, size_t edges, const EvalTally& t, int32_t k, bool fusion) {
  return "[store] entries=" + std::to_string(entries) + " edges=" + std::to_string(edges) +
         " queries=" + std::to_string(t.queries) + " recall@" + std::to_string(k) + "=" + formatG(recallAtK(t)) +
         " MRR=" + formatG(meanReciprocalRank(t)) + (fusion ? " fusion=RRF" : " fusion=OFF") + "\n";
}

std::string formatAssocSummary(const EvalTally& t) {
  return "[assoc] queries=" + std::to_string(t.assocQueries) + " assoc@3=" + formatG(assocAt3(t)) + "\n";
}

size_t topCount(int32_t k, size_t candidates) {
  // The sign test must come before the cast: a negative k would become a huge size_t and select
  // all candidates.
  return k <= 0 ? 0 : std::min(static_cast<size_t>(k), candidates);
}

}  // namespace mnemora
