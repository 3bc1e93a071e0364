// The clustering pass: files each domain's memories into cluster
// directories, keeping a memory in its current cluster while it still fits.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

namespace fs = std::filesystem;

namespace {

// The assignment a memory's current cluster field stands for.
ClusterAssignment assignmentFromCluster(const std::string& id, const std::string& cluster) {
  ClusterAssignment a{id, "", ""};
  size_t slash = cluster.find('/');
  if (slash != std::string::npos) {
    a.parent = cluster.substr(0, slash);
    a.sub = cluster.substr(slash + 1);
  } else if (cluster.rfind("c-s", 0) == 0) {
    a.sub = cluster;
  }
  return a;
}

// Rounds of the stickiness decision one run may take to settle.
constexpr int kMaxClusterRounds = 16;

// Unit-length sums of the stored vectors of each cluster, for members with
// the given ids in the given clusters.
std::map<std::string, std::vector<float>> clusterCentroids(
    const std::vector<std::string>& ids, const std::vector<std::string>& clusters,
    const std::unordered_map<std::string, const std::vector<float>*>& stored) {
  std::map<std::string, std::vector<float>> sums;
  for (size_t p = 0; p < ids.size(); ++p) {
    if (clusters[p].empty()) continue;
    auto it = stored.find(ids[p]);
    if (it == stored.end()) continue;
    const std::vector<float>& v = *it->second;
    auto [s, fresh] = sums.try_emplace(clusters[p], v.size(), 0.0f);
    for (size_t d = 0; d < v.size() && d < s->second.size(); ++d) s->second[d] += v[d];
  }
  for (auto& [name, sum] : sums) {
    double sq = 0.0;
    for (float x : sum) sq += static_cast<double>(x) * x;
    if (sq > 1e-9) {
      const double len = std::sqrt(sq);
      for (float& x : sum) x = static_cast<float>(x / len);
    }
  }
  return sums;
}

// Puts one memory where its assignment says. True when an existing file was
// moved (or rewritten in place); any failure leaves the file where it was.
bool fileMember(const std::string& root, MemoryEntry& e, const std::string& newCluster) {
  MemoryEntry moved = e;
  moved.cluster = newCluster;
  const std::string target = entryPath(root, moved);
  if (fs::path(target).make_preferred() == fs::path(e.path).make_preferred() && e.cluster == newCluster) {
    return false;
  }
  std::error_code ec;
  const bool present = !e.path.empty() && fs::is_regular_file(fs::symlink_status(e.path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  if (present) {
    if (!relocateEntryFile(e.path, target, moved, e.body)) return false;
  } else {
    // The file vanished since the scan: write it afresh at its new place,
    // without counting a move.
    if (!writeEntryFile(root, moved, e.body)) return false;
  }
  moved.path = target;
  e = std::move(moved);
  return present;
}

}  // namespace

void removeEmptyDirectories(const std::string& root) {
  try {
    std::error_code ec;
    fs::recursive_directory_iterator it(root + "/ltm", fs::directory_options::none, ec);
    if (ec) return;
    const fs::recursive_directory_iterator end;
    while (it != end) {
      const fs::path p = it->path();
      if (it->is_directory(ec) && !it->is_symlink(ec) && fs::is_empty(p, ec) && !ec) {
        it.disable_recursion_pending();
        if (!removeEmptyDirectory(p.string())) return;
      } else if (ec) {
        return;
      }
      it.increment(ec);
      if (ec) return;
    }
  } catch (...) {
  }
}

int clusterPass(const std::string& root, const std::string& db, const Tokenizer& tokenizer,
                const Embedder& embedder, double subThreshold, double parentThreshold, bool* indexFailed) {
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  std::vector<MemoryEntry> entries;
  scanLtm(root, entries);
  std::map<std::string, std::vector<size_t>> domains;  // byte order of domain text
  for (size_t i = 0; i < entries.size(); ++i) domains[entries[i].domain].push_back(i);

  std::vector<IndexEntry> rows;
  loadEntries(db, rows);
  std::unordered_map<std::string, const std::vector<float>*> stored;
  for (const IndexEntry& r : rows) {
    if (!r.vector.empty()) stored.emplace(r.id, &r.vector);
  }

  int moved = 0;
  size_t done = 0;
  for (const auto& [domain, members] : domains) {
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vectors;
    ids.reserve(members.size());
    vectors.reserve(members.size());
    for (size_t m : members) {
      ids.push_back(entries[m].id);
      auto it = stored.find(entries[m].id);
      vectors.push_back(it != stored.end() ? *it->second : embedText(tokenizer, embedder, entries[m].body));
    }
    // One assignment per member position, so repeated ids cannot share one.
    const std::vector<ClusterAssignment> fresh = clusterDomain(ids, vectors, subThreshold, parentThreshold);

    // A memory keeps its current cluster while it stays close to that
    // cluster's centroid; but the centroids move as memories leave and join,
    // so one round of that decision is not where the files settle (the next
    // run would move more). The decision is repeated on the clusters it gave
    // until it gives the same clusters again, and the files are moved once,
    // to that fixed point: a second run right after finds nothing to move.
    std::vector<std::string> clusters(members.size());
    for (size_t p = 0; p < members.size(); ++p) clusters[p] = entries[members[p]].cluster;
    std::vector<std::string> decided(members.size());
    for (int round = 0; round < kMaxClusterRounds; ++round) {
      const std::map<std::string, std::vector<float>> centroids = clusterCentroids(ids, clusters, stored);
      for (size_t p = 0; p < members.size(); ++p) {
        ClusterAssignment a = fresh[p];
        const std::string& current = clusters[p];
        auto c = current.empty() ? centroids.end() : centroids.find(current);
        auto v = stored.find(ids[p]);
        if (c != centroids.end() && clusterPathOf(a, domain) != current && v != stored.end() &&
            similarity(*v->second, c->second) >= subThreshold - kClusterStickiness) {
          a = assignmentFromCluster(ids[p], current);
        }
        decided[p] = clusterPathOf(a, domain);
      }
      if (decided == clusters) break;
      clusters = decided;
    }

    for (size_t p = 0; p < members.size(); ++p) {
      try {
        if (fileMember(root, entries[members[p]], decided[p])) ++moved;
      } catch (...) {
        // A failed move leaves this memory as it was; the pass goes on.
      }
      showProgress("cluster", ++done, entries.size());
    }
  }

  removeEmptyDirectories(root);
  const bool failed = moved > 0 && !reindexKeepingVectors(root, db, tokenizer, embedder, PassVectors());  // bodies unchanged
  if (indexFailed) *indexFailed = failed;
  std::printf("[cluster] moved %d files\n", moved);
  std::fflush(stdout);
  return moved;
}

}  // namespace mnemora
