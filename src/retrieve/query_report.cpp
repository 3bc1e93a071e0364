/*
 * Prepares the data behind a query and renders its result as text. Row bodies are looked up by id,
 * then the snapshot lines up ids, importance, read times, vectors and documents by row position,
 * so one index reads them all. The report builds one dense ranking and reuses it for the rank
 * lines, rank fusion and the activation seeds.
 */
#include <unordered_map>

#include "retrieve/internal.h"

namespace mnemora {

std::vector<std::string> rowTexts(const std::vector<IndexEntry>& rows, const std::vector<MemoryEntry>& scanned) {
  // Keys and values point into scanned, which must stay unchanged until the bodies are copied out
  // below.
  std::unordered_map<std::string_view, const std::string*> bodyOf;
  bodyOf.reserve(scanned.size());
  for (const MemoryEntry& e : scanned) bodyOf[e.id] = &e.body;  // a later file with the same id wins
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const IndexEntry& row : rows) {
    auto it = bodyOf.find(row.id);
    texts.push_back(it == bodyOf.end() ? std::string() : *it->second);
  }
  return texts;
}

RetrievalSnapshot buildRetrievalSnapshot(const std::vector<IndexEntry>& rows, const std::vector<Edge>& edges,
                                         const std::vector<std::string>& texts, TextNormalizer normalize,
                                         RankingMode mode) {
  RetrievalSnapshot s;
  // Copied before the parameter is moved into the lexical index, because the hybrid build below
  // reads this copy.
  s.normalize = normalize;
  s.ids.reserve(rows.size());
  s.importance.reserve(rows.size());
  s.lastRead.reserve(rows.size());
  for (const IndexEntry& row : rows) {
    s.ids.push_back(row.id);
    s.importance.push_back(row.importance);
    s.lastRead.push_back(row.last_read);
  }
  s.vectors = VectorMatrix::fromEntries(rows);
  // Document i must be row i: a list of another length is cut or padded.
  if (texts.size() == rows.size()) {
    s.lexical.build(texts, std::move(normalize));
  } else {
    // With three rows and two texts the third document is empty; with five texts the last two are
    // dropped.
    std::vector<std::string> docs(texts.begin(), texts.begin() + std::min(texts.size(), rows.size()));
    docs.resize(rows.size());
    s.lexical.build(docs, std::move(normalize));
  }
  s.graph = buildActivationGraph(s.ids, edges);
  if (mode == RankingMode::Hybrid) {
    std::vector<std::string> docs(texts.begin(), texts.begin() + std::min(texts.size(), rows.size()));
    docs.resize(rows.size());
    std::vector<int64_t> created;
    for (const IndexEntry& row : rows) created.push_back(row.created);
    s.hybrid = buildHybridIndex(docs, created, s.vectors, s.normalize);
  }
  return s;
}

std::string formatQueryReport(const RetrievalSnapshot& snapshot, const std::string& queryText,
                              std::span<const float> queryVector, const ScoreWeights& weights, int64_t now,
                              RankingMode mode) {
  const int32_t n = static_cast<int32_t>(snapshot.ids.size());
  std::vector<double> ages(n);
  for (int32_t i = 0; i < n; ++i) ages[i] = ageHoursSince(snapshot.lastRead[i], now);
  // Keeps spans over ages and the snapshot's importance, so both must outlive every use of dense.
  DenseRanking dense(snapshot.vectors, queryVector, snapshot.importance, ages, weights);
  const std::vector<DenseHit> top = dense.top(10);

  std::string out = "Q: " + queryText + "\n";
  for (size_t r = 0; r < top.size(); ++r) {
    const int32_t i = top[r].index;
    out += "  #" + std::to_string(r) + " " + snapshot.ids[i] + " s=" + formatG(top[r].score) +
           " cos=" + formatG(dense.cosine(i)) + " imp=" + formatG(snapshot.importance[i]) + "\n";
  }

  out += "fused top5:";
  RankingRequest request;
  request.mode = mode;
  request.text = queryText;
  request.vector = queryVector;
  request.count = 5;
  request.dense = &dense;
  // A Hybrid report needs a snapshot built in that mode, since an Rrf one carries a default hybrid
  // index; Rrf ranking never reads it.
  for (int32_t i : rankQuery({snapshot.vectors, snapshot.lexical, &snapshot.hybrid, snapshot.normalize}, request)) {
    out += " " + snapshot.ids[i];
  }
  out += "\n";

  // No seeds when the best dense score is not positive: the walk is skipped.
  const std::vector<ActivationSeed> seeds = denseSeeds(top, 5);
  out += "activation(top5):";
  if (!seeds.empty()) {
    // Seed weights are score over best score, so 0.8 and 0.4 enter as 1 and 0.5; the seeds
    // themselves are not listed.
    for (const ActivationHit& h : spreadActivation(snapshot.graph, seeds, 0.85f, 10, 5)) {
      out += " " + snapshot.ids[h.index] + ":" + formatG(h.activation);
    }
  }
  out += "\n";
  return out;
}

}  // namespace mnemora
