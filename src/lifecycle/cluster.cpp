// Complete-linkage clustering of one domain's embeddings at two thresholds
// and the names of the resulting clusters.
#include <algorithm>
#include <map>
#include <numeric>

#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "retrieve/retrieve.h"

namespace mnemora {

// Every step merges the pair of clusters with the largest complete link;
// among equal links the pair that comes first in cluster order (first
// cluster, then second) wins. A cluster keeps the place of its first member,
// so cluster order is the order of the clusters' first items.
//
// Links are kept per pair of live clusters and updated on a merge (the link
// of the merged cluster to another is the smaller of the two old links), and
// every cluster remembers its best partner among the later clusters. Only
// rows whose best partner took part in the merge are searched again, so a
// pass costs about n^2 instead of n^3 look-ups while making exactly the
// merges the plain pair-by-pair search would make.
std::vector<int32_t> agglomerate(const SquareMatrix& m, double threshold) {
  const size_t n = m.n;
  std::vector<int32_t> labels(n, 0);
  if (n == 0) return labels;
  std::vector<double> link(m.values);
  std::vector<int32_t> live(n);  // first items of the live clusters, ascending
  std::iota(live.begin(), live.end(), 0);
  std::vector<int32_t> mergedInto(n, -1);
  std::vector<double> rowBest(n, -1.0);
  std::vector<int32_t> rowPartner(n, -1);

  auto searchRow = [&](int32_t r) {
    auto pos = std::lower_bound(live.begin(), live.end(), r);
    double best = -1.0;  // only a link above -1 can be chosen
    int32_t partner = -1;
    const double* row = link.data() + static_cast<size_t>(r) * n;
    for (auto it = pos + 1; it != live.end(); ++it) {
      if (row[*it] > best) {
        best = row[*it];
        partner = *it;
      }
    }
    rowBest[r] = best;
    rowPartner[r] = partner;
  };
  for (int32_t r : live) searchRow(r);

  while (live.size() >= 2) {
    double best = -1.0;
    int32_t j = -1;
    for (int32_t r : live) {
      if (rowPartner[r] >= 0 && rowBest[r] > best) {
        best = rowBest[r];
        j = r;
      }
    }
    if (j < 0 || best < threshold) break;
    const int32_t k = rowPartner[j];

    double* rowJ = link.data() + static_cast<size_t>(j) * n;
    const double* rowK = link.data() + static_cast<size_t>(k) * n;
    for (int32_t x : live) {
      if (x == j || x == k) continue;
      double v = std::min(rowJ[x], rowK[x]);
      rowJ[x] = v;
      link[static_cast<size_t>(x) * n + j] = v;
    }
    mergedInto[k] = j;
    live.erase(std::lower_bound(live.begin(), live.end(), k));

    for (int32_t r : live) {
      if (r == j || (r < k && rowPartner[r] == k) || (r < j && rowPartner[r] == j)) searchRow(r);
    }
  }

  std::vector<int32_t> rank(n, -1);
  for (size_t p = 0; p < live.size(); ++p) rank[live[p]] = static_cast<int32_t>(p);
  for (size_t i = 0; i < n; ++i) {
    int32_t r = static_cast<int32_t>(i);
    while (mergedInto[r] >= 0) r = mergedInto[r];
    labels[i] = rank[r];
  }
  return labels;
}

std::vector<std::string> clusterNames(const std::vector<int32_t>& labels, const std::vector<std::string>& ids,
                                      const std::string& prefix) {
  std::map<int32_t, std::vector<size_t>> members;
  for (size_t i = 0; i < labels.size() && i < ids.size(); ++i) members[labels[i]].push_back(i);
  std::vector<std::string> names(labels.size());
  for (const auto& [label, items] : members) {
    if (items.size() < 2) continue;
    const std::string* smallest = &ids[items[0]];
    for (size_t i : items) {
      if (ids[i] < *smallest) smallest = &ids[i];
    }
    const std::string name = prefix + "_" + *smallest;
    for (size_t i : items) names[i] = name;
  }
  return names;
}

SquareMatrix similarityMatrix(const std::vector<std::vector<float>>& vectors) {
  const size_t n = vectors.size();
  SquareMatrix m(n);
  if (n == 0) return m;
  // The matrix kernels give the same sums as similarity(), many rows at once.
  const VectorMatrix rows = VectorMatrix::fromVectors(vectors);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    rows.dotAll(vectors[i], out.data());
    for (size_t j = 0; j < n; ++j) m.at(i, j) = i == j ? 0.0 : static_cast<double>(out[j]);
  }
  return m;
}

std::vector<ClusterAssignment> clusterDomain(const std::vector<std::string>& ids,
                                             const std::vector<std::vector<float>>& vectors, double subThreshold,
                                             double parentThreshold) {
  std::vector<std::vector<float>> padded(vectors.begin(), vectors.end());
  padded.resize(ids.size());
  const SquareMatrix m = similarityMatrix(padded);
  const std::vector<std::string> subs = clusterNames(agglomerate(m, subThreshold), ids, "c-s");
  const std::vector<std::string> parents = clusterNames(agglomerate(m, parentThreshold), ids, "c-p");
  std::vector<ClusterAssignment> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = {ids[i], parents[i], subs[i]};
  return out;
}

std::string clusterPathOf(const ClusterAssignment& a, const std::string& domain) {
  if (a.sub.empty()) return domain;
  if (a.parent.empty()) return a.sub;
  return a.parent + "/" + a.sub;
}

}  // namespace mnemora
