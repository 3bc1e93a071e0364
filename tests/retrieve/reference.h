// Plain versions of the retrieval formulas, written the simplest way, that
// the fast paths must match exactly (same rankings, same bits).
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "retrieve/retrieve.h"

namespace mnemora::ref {

// Plain dot product, so it equals the cosine for unit vectors only. Empty vectors or differing
// lengths score 0. The sum runs left to right in float and widens to double on return; another
// order or width could change the last bits that comparisons rely on.
inline double similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  float s = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Scores in list order, then a stable sort: equal scores keep list order.
inline std::vector<DenseHit> rankDense(const std::vector<float>& q, const std::vector<std::vector<float>>& vectors,
                                       const std::vector<float>& importance, const std::vector<double>& ages,
                                       const ScoreWeights& w) {
  std::vector<DenseHit> hits;
  for (size_t i = 0; i < vectors.size(); ++i) {
    double cosine = similarity(q, vectors[i]);
    // Recency decays from 1 at age 0; an age equal to tau gives exp(-1), about 0.368. Ages and tau
    // must share a unit.
    double recency = std::exp(-ages[i] / w.tau);
    double score = importance[i] * w.ai + recency * w.ar + cosine * w.arel;
    hits.push_back({static_cast<int32_t>(i), score});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const DenseHit& a, const DenseHit& b) { return a.score > b.score; });
  return hits;
}

// Per-document term maps, every document visited for every query term.
struct Bm25 {
  std::vector<std::unordered_map<std::string, int>> counts;
  std::unordered_map<std::string, int> df;
  std::vector<int> lengths;
  double avg = 1.0;

  explicit Bm25(const std::vector<std::string>& texts) {
    long total = 0;
    for (const std::string& t : texts) {
      std::unordered_map<std::string, int> c;
      std::vector<std::string> terms = lexicalTokens(t);
      for (const std::string& term : terms) ++c[term];
      // Walks the distinct terms, so a document that repeats a term still adds one to df.
      for (const auto& kv : c) ++df[kv.first];
      counts.push_back(c);
      lengths.push_back(static_cast<int>(terms.size()));
      total += static_cast<long>(terms.size());
    }
    // With no texts avg stays 1. Texts without any tokens make it 0, but then df is empty and
    // search never divides by it.
    if (!texts.empty()) avg = static_cast<double>(total) / texts.size();
  }

  std::vector<LexicalHit> search(const std::string& query, double k1, double b) const {
    std::vector<std::string> terms = lexicalTokens(query);
    std::vector<LexicalHit> hits;
    if (terms.empty() || counts.empty()) return hits;
    const int n = static_cast<int>(counts.size());
    std::vector<double> score(n, 0.0);
    // A term repeated in the query is scored again for each occurrence.
    for (const std::string& term : terms) {
      auto f = df.find(term);
      if (f == df.end()) continue;
      // The +1 inside the log keeps idf positive even for a term found in every document: n = 2
      // and df = 2 give log(0.5 / 2.5 + 1), about 0.182.
      double idf = std::log((n - f->second + 0.5) / (f->second + 0.5) + 1);
      for (int i = 0; i < n; ++i) {
        auto c = counts[i].find(term);
        if (c == counts[i].end()) continue;
        int cnt = c->second, len = lengths[i];
        // In a document of average length the b part cancels out: one occurrence with k1 = 1.5
        // gives idf * 2.5 / 2.5, which is idf itself.
        score[i] += cnt * idf * (k1 + 1) / (cnt + k1 * (1 - b + b * len / avg));
      }
    }
    for (int i = 0; i < n; ++i) {
      // Documents that match no term are left out rather than ranked last. Hits are collected in
      // row order, so ties go to the lower row.
      if (score[i] > 0) hits.push_back({i, score[i]});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const LexicalHit& x, const LexicalHit& y) { return x.score > y.score; });
    return hits;
  }
};

// Fused scores by index; equal scores keep the order of first appearance.
inline std::vector<int32_t> fuseRrf(const std::vector<int32_t>& a, const std::vector<int32_t>& b, int count, int k) {
  std::vector<int32_t> order;
  std::map<int32_t, double> score;
  for (const std::vector<int32_t>* list : {&a, &b}) {
    for (size_t r = 0; r < list->size(); ++r) {
      int32_t idx = (*list)[r];
      // This test has to precede the next line, whose operator[] inserts the index.
      if (!score.count(idx)) order.push_back(idx);
      // Ranks count from 1. With k = 60, an index first in one list and second in the other gets
      // 1/61 + 1/62, about 0.0325.
      score[idx] += 1.0 / (k + static_cast<double>(r + 1));
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return score[x] > score[y]; });
  // The cut comes after both lists are summed, so an index low in each can still get in. A
  // negative count gives an empty list.
  if (static_cast<int>(order.size()) > count) order.resize(std::max(count, 0));
  return order;
}

// The walk exactly as described: ids hashed in every step.
inline std::vector<ActivationHit> spread(const std::vector<std::string>& ids, const std::vector<Edge>& edges,
                                         const std::vector<ActivationSeed>& seeds, float alpha, int iterations,
                                         int topN) {
  const size_t n = ids.size();
  if (n == 0) return {};
  std::unordered_map<std::string, int> pos;
  // If an id occurs twice, the last position takes its edges.
  for (size_t i = 0; i < n; ++i) pos[ids[i]] = static_cast<int>(i);
  std::vector<double> degree(n, 0.0), p(n, 0.0);
  for (const Edge& e : edges) {
    if (!pos.count(e.a) || !pos.count(e.b)) continue;
    degree[pos[e.a]] += e.w;
    degree[pos[e.b]] += e.w;
  }
  for (const ActivationSeed& s : seeds) {
    if (s.index >= 0 && static_cast<size_t>(s.index) < n) p[s.index] += s.weight;
  }
  double sum = 0;
  for (double v : p) sum += v;
  // Scales the seed weights to sum to 1; a zero or negative sum leaves them as they are.
  if (sum > 0) {
    for (double& v : p) v /= sum;
  }
  std::vector<double> r = p;
  for (int it = 0; it < iterations; ++it) {
    // A separate vector lets each edge read the previous step's values, so edge order does not
    // decide how far activation travels in one step.
    std::vector<double> next(n);
    for (size_t i = 0; i < n; ++i) next[i] = (1 - static_cast<double>(alpha)) * p[i];
    for (const Edge& e : edges) {
      auto ia = pos.find(e.a), ib = pos.find(e.b);
      if (ia == pos.end() || ib == pos.end()) continue;
      int a = ia->second, b = ib->second;
      double w = e.w;
      // A node shares its activation among its edges by weight, and the degree check avoids
      // dividing by zero. With one edge A-B, seed A and alpha 0.85, step one gives A 0.15 and B
      // 0.85; step two gives A 0.8725 and B 0.1275.
      if (degree[a] > 1e-9) next[b] += w / degree[a] * static_cast<double>(alpha) * r[a];
      if (degree[b] > 1e-9) next[a] += w / degree[b] * static_cast<double>(alpha) * r[b];
    }
    r = next;
  }
  std::vector<ActivationHit> hits;
  for (size_t i = 0; i < n; ++i) {
    bool seed = false;
    for (const ActivationSeed& s : seeds) seed = seed || s.index == static_cast<int32_t>(i);
    if (!seed && r[i] > static_cast<double>(1e-6f)) hits.push_back({static_cast<int32_t>(i), static_cast<float>(r[i])});
  }
  // Compares the narrowed floats, so values that differ only as doubles tie and stay in row order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ActivationHit& a, const ActivationHit& b) { return a.activation > b.activation; });
  if (static_cast<int>(hits.size()) > topN) hits.resize(std::max(topN, 0));
  return hits;
}

// All pairs, full neighbour lists, stable sorts.
inline std::vector<Edge> similarityEdges(const std::vector<std::string>& ids,
                                         const std::vector<std::vector<float>>& vectors, float threshold, int limit) {
  const size_t n = ids.size();
  std::vector<std::vector<std::pair<int, double>>> lists(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      double s = similarity(vectors[i], vectors[j]);
      // Compared as float, so a similarity equal to the threshold counts. With a threshold of 0 or
      // less, zero and empty vectors are linked too.
      if (static_cast<float>(s) >= threshold) {
        lists[i].push_back({static_cast<int>(j), s});
        lists[j].push_back({static_cast<int>(i), s});
      }
    }
  }
  std::vector<Edge> edges;
  for (size_t c = 0; c < n; ++c) {
    auto& l = lists[c];
    std::stable_sort(l.begin(), l.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    // The cut precedes the filter below, so earlier rows use up places: with limit 1, a row whose
    // closest neighbour comes before it adds no edge.
    if (static_cast<int>(l.size()) > limit) l.resize(std::max(limit, 0));
    for (const auto& [j, s] : l) {
      // Taking a pair from the earlier row's list alone yields it at most once, with the earlier
      // row's id as a, even if that id sorts later.
      if (static_cast<size_t>(j) > c) edges.push_back({ids[c], ids[j], static_cast<float>(s), 0});
    }
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  return edges;
}

// A unit vector of the given width.
inline std::vector<float> randomUnit(std::mt19937& rng, size_t width) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(width);
  float norm = 0;
  for (float& x : v) {
    x = g(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

}  // namespace mnemora::ref

namespace mnemora::ref {

// The `query` command's lines straight from the formulas: every score
// exact, full sorts, the plain fusion and walk.
inline std::string queryReport(const std::vector<IndexEntry>& rows, const std::vector<Edge>& edges,
                               const std::vector<std::string>& texts, const std::string& query,
                               const std::vector<float>& qv, const ScoreWeights& w, int64_t now) {
  std::vector<std::vector<float>> vectors;
  std::vector<float> importance;
  std::vector<double> ages;
  std::vector<std::string> ids;
  for (const IndexEntry& r : rows) {
    vectors.push_back(r.vector);
    importance.push_back(r.importance);
    // Age in hours, so 5400 seconds is 1.5. A read time in the future is clamped to 0, which keeps
    // recency from exceeding 1.
    ages.push_back(std::max(0.0, static_cast<double>(now - r.last_read) / 3600));
    ids.push_back(r.id);
  }
  const std::vector<DenseHit> dense = rankDense(qv, vectors, importance, ages, w);
  std::string out = "Q: " + query + "\n";
  for (size_t r = 0; r < dense.size() && r < 10; ++r) {
    const int32_t i = dense[r].index;
    out += "  #" + std::to_string(r) + " " + ids[i] + " s=" + formatG(dense[r].score) +
           " cos=" + formatG(similarity(qv, vectors[i])) + " imp=" + formatG(importance[i]) + "\n";
  }
  std::vector<int32_t> a, b;
  // Fusion gets the whole dense ranking, not just the ten rows printed. Hits from texts share
  // these indexes, so texts must line up with rows.
  for (const DenseHit& h : dense) a.push_back(h.index);
  for (const LexicalHit& h : Bm25(texts).search(query, 1.5, 0.75)) b.push_back(h.index);
  out += "fused top5:";
  for (int32_t i : fuseRrf(a, b, 5, 60)) out += " " + ids[i];
  out += "\nactivation(top5):";
  // The best score is the divisor below; unless it is positive the walk is skipped and the label
  // stands alone.
  if (!dense.empty() && dense[0].score > 0) {
    std::vector<ActivationSeed> seeds;
    for (size_t r = 0; r < dense.size() && r < 5; ++r) {
      // Weights are relative to the best: scores 1.15 and 0.23 give 1 and 0.2. Since spread drops
      // seeds from its hits, five rows or fewer leave nothing to list.
      seeds.push_back({dense[r].index, static_cast<float>(dense[r].score / dense[0].score)});
    }
    for (const ActivationHit& h : spread(ids, edges, seeds, 0.85f, 10, 5)) {
      out += " " + ids[h.index] + ":" + formatG(h.activation);
    }
  }
  return out + "\n";
}

}  // namespace mnemora::ref
