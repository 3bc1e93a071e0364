// The ranking pipeline: one query's ranked rows, whichever entry point asks
// and whichever ranking it chose.
#include <algorithm>

#include "retrieve/internal.h"

namespace mnemora {
namespace {

// Rank fusion's BM25 (k1, b) and reciprocal-rank constant.
constexpr double kFusionK1 = 1.5, kFusionB = 0.75;
constexpr int32_t kFusionRrfK = 60;

// The dense side alone: the head of whichever dense list the caller holds.
std::vector<int32_t> denseAlone(const RankingRequest& r) {
  std::vector<int32_t> out;
  if (r.dense) {
    for (const DenseHit& h : r.dense->top(r.count)) out.push_back(h.index);
  } else if (r.denseScores) {
    const size_t n = std::min(r.denseScores->size(), static_cast<size_t>(std::max(r.count, 0)));
    for (const DenseHit& h : topDense(*r.denseScores, static_cast<int32_t>(n))) out.push_back(h.index);
  } else if (r.denseHead) {
    const size_t take = std::min(r.denseHead->size(), static_cast<size_t>(std::max(r.count, 0)));
    out.assign(r.denseHead->begin(), r.denseHead->begin() + take);
  }
  return out;
}

// Reciprocal rank fusion of the dense side with the BM25 hits, then the
// diversity trim when asked for.
std::vector<int32_t> rankFusion(const RankingSources& s, const RankingRequest& r) {
  std::vector<LexicalHit> lexical =
      r.lexicalHits ? std::move(*r.lexicalHits) : fusionHits(s.lexical, r.text, r.keepHit);
  std::vector<int32_t> fused;
  if (r.dense) {
    fused = fuseDenseLexical(*r.dense, lexical, r.fusedCount.value_or(r.count), kFusionRrfK);
  } else if (r.denseScores) {
    fused = fuseDenseLexical(*r.denseScores, lexical, r.fusedCount.value_or(r.count), kFusionRrfK);
  } else if (r.denseHead) {
    // A kept head: the fused list is as long as the head.
    fused = fuseRrfHits(*r.denseHead, std::move(lexical), static_cast<int32_t>(r.denseHead->size()), kFusionRrfK);
  }
  if (r.mmrLambda.has_value()) return selectMmr(r.vector, s.vectors, fused, r.count, *r.mmrLambda);
  return fused;
}

}  // namespace

std::vector<LexicalHit> fusionHits(const LexicalIndex& lexical, const std::string& text,
                                   const std::function<bool(int32_t)>& keepHit) {
  std::vector<LexicalHit> hits = lexical.searchUnordered(text, kFusionK1, kFusionB);
  if (keepHit) std::erase_if(hits, [&](const LexicalHit& h) { return !keepHit(h.index); });
  return hits;
}

std::vector<int32_t> rankQuery(const RankingSources& sources, const RankingRequest& request) {
  switch (request.mode) {
    case RankingMode::Hybrid: {
      std::vector<int32_t> out;
      if (request.scores) request.scores->clear();
      if (!sources.hybrid) return out;
      for (const HybridHit& h : rankHybrid(*sources.hybrid, sources.vectors, request.text, request.vector,
                                           request.candidates, request.count, sources.normalize,
                                           request.cosines)) {
        out.push_back(h.index);
        if (request.scores) request.scores->push_back(h.score);
      }
      return out;
    }
    case RankingMode::Rrf:
      break;
  }
  if (request.scores) request.scores->clear();
  if (!request.fusion) return denseAlone(request);
  return rankFusion(sources, request);
}

}  // namespace mnemora
