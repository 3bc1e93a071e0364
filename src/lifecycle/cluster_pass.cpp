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

// Unit-length sums of the stored vectors of each current cluster.
std::map<std::string, std::vector<float>> clusterCentroids(
    const std::vector<MemoryEntry>& entries, const std::vector<size_t>& members,
    const std::unordered_map<std::string, const std::vector<float>*>& stored) {
  std::map<std::string, std::vector<float>> sums;
  for (size_t m : members) {
    const MemoryEntry& e = entries[m];
    if (e.cluster.empty()) continue;
    auto it = stored.find(e.id);
    if (it == stored.end()) continue;
    const std::vector<float>& v = *it->second;
    auto [s, fresh] = sums.try_emplace(e.cluster, v.size(), 0.0f);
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
        fs::remove(p, ec);
        if (ec) return;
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
    std::vector<ClusterAssignment> assigned = clusterDomain(ids, vectors, subThreshold, parentThreshold);
    const std::map<std::string, std::vector<float>> centroids = clusterCentroids(entries, members, stored);

    for (size_t p = 0; p < members.size(); ++p) {
      const MemoryEntry& e = entries[members[p]];
      if (e.cluster.empty()) continue;
      auto c = centroids.find(e.cluster);
      if (c == centroids.end()) continue;
      if (clusterPathOf(assigned[p], domain) == e.cluster) continue;
      auto v = stored.find(e.id);
      if (v == stored.end()) continue;
      if (similarity(*v->second, c->second) >= subThreshold - kClusterStickiness) {
        assigned[p] = assignmentFromCluster(e.id, e.cluster);
      }
    }

    for (size_t p = 0; p < members.size(); ++p) {
      try {
        if (fileMember(root, entries[members[p]], clusterPathOf(assigned[p], domain))) ++moved;
      } catch (...) {
        // A failed move leaves this memory as it was; the pass goes on.
      }
      showProgress("cluster", ++done, entries.size());
    }
  }

  removeEmptyDirectories(root);
  const bool failed = moved > 0 && !reindexFromFiles(root, db, tokenizer, embedder);
  if (indexFailed) *indexFailed = failed;
  std::printf("[cluster] moved %d files\n", moved);
  std::fflush(stdout);
  return moved;
}

}  // namespace mnemora
