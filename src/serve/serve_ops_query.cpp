// The query operation: dense and lexical rankings over the cached rows,
// fused, anchored on the conversation's seed, grouped by category, and
// followed by a walk over the association edges.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <span>
#include <string_view>
#include <thread>

#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {

constexpr double kTopicShift = 0.35;  // prev_text below this similarity drops the seed
constexpr size_t kSeedNeighbours = 4;
constexpr double kSeedPull = 0.08;

// A view into the row's own strings, valid while the row is.
std::string_view categoryOf(const IndexEntry& row, bool leaf) {
  if (row.cluster.empty()) return row.domain;
  const std::string_view cluster = row.cluster;
  const size_t slash = cluster.find('/');
  if (leaf || slash == std::string_view::npos) return cluster;
  return cluster.substr(0, slash);
}

void appendUnique(std::vector<int32_t>& list, int32_t row) {
  if (std::find(list.begin(), list.end(), row) == list.end()) list.push_back(row);
}

// Exact cosines of the query with the listed rows, as dotRows gives them:
// taken from `all` (every row's, when the caller has them) or `known`
// (sorted by row), the others computed.
std::vector<float> cosinesOf(const ServeContext& ctx, std::span<const float> qv, std::span<const float> all,
                             const ExactCosines& known, const std::vector<int32_t>& list) {
  std::vector<float> out(list.size());
  std::vector<int32_t> missing;
  std::vector<size_t> missingAt;
  for (size_t f = 0; f < list.size(); ++f) {
    const int32_t row = list[f];
    if (row >= 0 && static_cast<size_t>(row) < all.size()) {
      out[f] = all[row];
      continue;
    }
    auto it = std::lower_bound(known.begin(), known.end(), row,
                               [](const std::pair<int32_t, float>& x, int32_t r) { return x.first < r; });
    if (it != known.end() && it->first == row) {
      out[f] = it->second;
    } else {
      missing.push_back(row);
      missingAt.push_back(f);
    }
  }
  std::vector<float> computed(missing.size());
  dotRowsShared(ctx.vectors, qv, missing, computed.data());
  for (size_t j = 0; j < missing.size(); ++j) out[missingAt[j]] = computed[j];
  return out;
}

}  // namespace

void opQuery(ServeContext& ctx, const json& request, json& reply) {
  if (!ensureLoaded(ctx)) {
    reply["error"] = "load failed";
    return;
  }
  const std::string text = getString(request, "text", "");
  const std::string domain = getString(request, "domain", "");
  const int32_t k = std::clamp(getInt(request, "k", 5), 1, 200);
  const double ar = getDouble(request, "ar", 0.05);
  const double ai = getDouble(request, "ai", 0.2);
  const double arel = getDouble(request, "arel", 1.0);
  const double tau = getDouble(request, "tau", 168.0);
  RankingMode mode = RankingMode::Rrf;
  if (request.contains("ranking") && !parseRankingMode(getString(request, "ranking", ""), mode)) {
    reply["error"] = "bad ranking";
    return;
  }

  const std::vector<float> qv = queryVector(ctx, text);

  // Dense list: every live row of the domain scored, the best N kept.
  const int32_t n = static_cast<int32_t>(ctx.rows.size());
  const int64_t now = ctx.hooks.now();
  // The score is cos * arel + importance * ai + recency * ar; odd weights
  // (a tau of 0) can make it NaN, which ranks last instead of upsetting the
  // ordering. Exact cosines are computed only where the head needs them.
  const LiveColumns& live = liveColumns(ctx);
  // With a domain, the positions in the live columns of its rows; without,
  // every live row.
  std::vector<int32_t> inDomain, domainRows;
  if (!domain.empty()) {
    for (size_t c = 0; c < live.rows.size(); ++c) {
      if (ctx.rows[live.rows[c]].domain != domain) continue;
      inDomain.push_back(static_cast<int32_t>(c));
      domainRows.push_back(live.rows[c]);
    }
  }
  const std::vector<int32_t>& candidates = domain.empty() ? live.rows : domainRows;
  // Importance and age (hours) of every candidate: the dense head takes the
  // recency terms (an exponential each) only for the rows that may reach it.
  std::vector<float> importance(candidates.size());
  std::vector<double> ageHours(candidates.size());
  auto columns = [&](size_t from, size_t to) {
    for (size_t c = from; c < to; ++c) {
      const size_t col = domain.empty() ? c : static_cast<size_t>(inDomain[c]);
      // A last-read time in the future gives a recency above 1 on purpose.
      ageHours[c] = static_cast<double>(now - live.lastRead[col]) / 3600.0;
      importance[c] = live.importance[col];
    }
  };
  const int32_t keep = std::max(64, 4 * k);
  std::vector<int32_t> dense;
  std::vector<std::pair<int32_t, double>> denseScore;  // the head's scores by row
  // The hybrid ranking needs every row's cosine: the head comes from them
  // (the same head as the bounded pass), and the ranking takes them over.
  std::vector<float> cosines;
  if (mode == RankingMode::Hybrid && ctx.vectors.rows() == n) {
    cosines.resize(n);
    ctx.vectors.dotAll(qv, cosines.data());
  }
  const ScoreWeights weights{ar, ai, arel, tau};
  // Lexical hits are not limited to live rows, only to the domain. Rank
  // fusion's are searched on the second core while the first gathers the
  // columns; then both take pieces of the dense head's pass over the rows.
  const std::function<bool(int32_t)> keepHit = [&](int32_t row) {
    return row < n && (domain.empty() || ctx.rows[row].domain == domain);
  };
  std::vector<LexicalHit> lexicalHits;
  const bool searchAside = mode == RankingMode::Rrf && hardwareThreads() > 1;
  const size_t count = candidates.size();
  ExactCosines known;
  std::vector<DenseHit> head;
  // Without every cosine at hand, the head's pass takes pieces on both
  // cores after their first jobs.
  const bool pieces = cosines.empty();
  RecencyHeadPass pass;
  if (pieces) pass = startRecencyHead(ctx.vectors, qv, candidates, importance, ageHours, weights, keep);
  std::atomic<bool> columnsReady{false};
  runParts((searchAside || pieces) && hardwareThreads() > 1 ? 2 : 1, [&](int part) {
    if (part == 0) {
      columns(0, count);
      columnsReady.store(true, std::memory_order_release);
    } else {
      if (searchAside) lexicalHits = fusionHits(ctx.lexicalIndex, text, keepHit);
      // Part 0 runs first when the two share a thread.
      while (!columnsReady.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    if (pieces) takeRecencyPieces(pass, part);
  });
  if (pieces) {
    head = finishRecencyHead(pass, &known);
  } else {
    std::vector<double> importanceTerm(count), recencyTerm(count);
    for (size_t c = 0; c < count; ++c) {
      importanceTerm[c] = static_cast<double>(importance[c]) * ai;
      recencyTerm[c] = std::exp(-ageHours[c] / tau) * ar;
    }
    head = topLinearDense(cosines, candidates, importanceTerm, recencyTerm, arel, keep);
  }
  // The head's exact cosines, by row, for the category choice and the replies.
  std::sort(known.begin(), known.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const DenseHit& h : head) {
    dense.push_back(candidates[h.index]);
    denseScore.emplace_back(candidates[h.index], h.score);
  }
  std::sort(denseScore.begin(), denseScore.end());
  auto scoreOf = [&](int32_t row) -> const double* {
    auto it = std::lower_bound(denseScore.begin(), denseScore.end(), row,
                               [](const std::pair<int32_t, double>& x, int32_t r) { return x.first < r; });
    return it != denseScore.end() && it->first == row ? &it->second : nullptr;
  };

  std::vector<uint8_t> scored;
  if (mode == RankingMode::Hybrid) {
    scored.assign(n, 0);
    for (int32_t i : candidates) scored[i] = 1;
  }
  RankingRequest ranking;
  ranking.mode = mode;
  ranking.text = text;
  ranking.vector = qv;
  ranking.count = keep;
  ranking.denseHead = &dense;
  ranking.keepHit = keepHit;
  ranking.lexicalHits = searchAside ? &lexicalHits : nullptr;
  ranking.candidates = scored;
  ranking.cosines = cosines;
  // "order_score": true (opt-in) puts on each match the score its place in
  // the list comes from, when the ranking has one (the hybrid ranking's).
  const bool orderScores = getBool(request, "order_score", false);
  std::vector<double> rankScores;
  if (orderScores) ranking.scores = &rankScores;
  const HybridIndex* hybrid = mode == RankingMode::Hybrid ? &hybridIndex(ctx) : nullptr;
  std::vector<int32_t> fused =
      rankQuery({ctx.vectors, ctx.lexicalIndex, hybrid, Tokenizer::normalize}, ranking);
  // Taken by row now: the seed and the category choice may move rows.
  std::unordered_map<int32_t, double> rankScoreOf;
  for (size_t f = 0; f < rankScores.size() && f < fused.size(); ++f) rankScoreOf.emplace(fused[f], rankScores[f]);

  // Seed: the memory the conversation is anchored on, unless the topic moved.
  const std::string seed = getString(request, "seed", "");
  const std::string prevText = getString(request, "prev_text", "");
  bool seedActive = !seed.empty();
  if (seedActive && !prevText.empty()) {
    if (similarity(embedWithContext(ctx, prevText), qv) < kTopicShift) seedActive = false;
  }
  if (seedActive) {
    const int32_t seedRow = findRow(ctx, seed);
    if (seedRow >= 0) appendUnique(fused, seedRow);
    for (const Neighbour& nb : cachedEdgeNeighbours(ctx, seed, kSeedNeighbours)) {
      const int32_t row = findRow(ctx, nb.id);
      if (row >= 0) appendUnique(fused, row);
    }
  }

  const int32_t expand = std::clamp(getInt(request, "expand", 3), 0, 10);
  // The hybrid order is already the best guess; grouping by category is the
  // host's choice there.
  const bool categoryFirst = getBool(request, "categoryFirst", mode == RankingMode::Rrf);
  std::vector<float> seedVector;
  if (!seed.empty()) {
    const int32_t seedRow = findRow(ctx, seed);
    if (seedRow >= 0) seedVector = cachedVector(ctx, seedRow);
  }
  const bool leaf = getString(request, "categoryLevel", "parent") == "leaf";

  // Category first: the rows of the category closest to the query lead.
  if (categoryFirst && !fused.empty()) {
    std::map<std::string_view, double> best;
    const std::vector<float> fusedCosines = cosinesOf(ctx, qv, cosines, known, fused);
    for (size_t f = 0; f < fused.size(); ++f) {
      const double s = fusedCosines[f];
      auto [it, added] = best.emplace(categoryOf(ctx.rows[fused[f]], leaf), s);
      if (!added && s > it->second) it->second = s;
    }
    const std::string_view* chosen = nullptr;
    double top = -1e9;
    for (const auto& [name, s] : best) {
      if (name.empty()) continue;
      if (s > top) {
        top = s;
        chosen = &name;
      }
    }
    if (chosen) {
      std::stable_partition(fused.begin(), fused.end(),
                            [&](int32_t row) { return categoryOf(ctx.rows[row], leaf) == *chosen; });
    }
  }

  // Primary: the first fused row, or with a live seed the row closest to
  // both the query and the seed.
  int32_t primary = fused.empty() ? -1 : fused.front();
  if (primary >= 0 && seedActive && !seedVector.empty()) {
    double top = -1e9;
    for (int32_t row : fused) {
      const double v = kSeedPull * ctx.vectors.dot(seedVector, row) + ctx.vectors.dot(qv, row);
      if (v > top) {
        top = v;
        primary = row;
      }
    }
  }

  std::vector<int32_t> final;
  if (primary >= 0) {
    final.push_back(primary);
    for (int32_t row : fused) {
      if (static_cast<int32_t>(final.size()) >= k) break;
      if (row != primary) final.push_back(row);
    }
  }

  json matches = json::array();
  const std::vector<float> finalCosines = cosinesOf(ctx, qv, cosines, known, final);
  for (size_t f = 0; f < final.size(); ++f) {
    const int32_t row = final[f];
    const IndexEntry& r = ctx.rows[row];
    const double* sc = scoreOf(row);
    json m = {{"id", r.id},
              {"domain", r.domain},
              {"cluster", r.cluster},
              {"type", r.type},
              {"importance", r.importance},
              {"score", sc ? *sc : 0.0},
              {"cos", static_cast<double>(finalCosines[f])}};
    if (!ctx.texts[row].empty()) m["text"] = cutText(trimLeftBlanks(ctx.texts[row]), 600);
    if (orderScores) {
      const auto it = rankScoreOf.find(row);
      if (it != rankScoreOf.end()) m["order_score"] = it->second;
    }
    matches.push_back(std::move(m));
  }
  reply["matches"] = std::move(matches);
  reply["seed"] = primary >= 0 ? ctx.rows[primary].id : std::string();

  json related = json::array();
  if (primary >= 0 && expand > 0) {
    for (const Neighbour& nb : cachedEdgeNeighbours(ctx, ctx.rows[primary].id, static_cast<size_t>(expand))) {
      json rel = {{"id", nb.id}, {"w", nb.w}};
      const int32_t row = findRow(ctx, nb.id);
      if (row >= 0) {
        rel["domain"] = ctx.rows[row].domain;
        rel["type"] = ctx.rows[row].type;
      }
      related.push_back(std::move(rel));
    }
  }
  reply["related"] = std::move(related);

  if (getBool(request, "withIndex", false)) reply["index"] = indexSummary(ctx);

  if (!final.empty()) {
    const double* first = scoreOf(final.front());
    double divisor = first ? *first : 1.0;
    // A zero (or non-finite) score of the first row would turn every weight
    // into NaN or infinity; the walk then falls back to the plain scores.
    if (divisor == 0.0 || !std::isfinite(divisor)) divisor = 1.0;
    std::vector<ActivationSeed> seeds;
    for (int32_t row : final) {
      const double* sc = scoreOf(row);
      const double s = sc ? *sc : 0.0;
      seeds.push_back({row, static_cast<float>(s / divisor)});
    }
    json assoc = json::array();
    for (const ActivationHit& h : spreadActivation(activationGraph(ctx), seeds, 0.85f, 10, 3)) {
      assoc.push_back({{"id", ctx.rows[h.index].id}, {"act", h.activation}});
    }
    reply["assoc"] = std::move(assoc);
  }
}

}  // namespace mnemora
