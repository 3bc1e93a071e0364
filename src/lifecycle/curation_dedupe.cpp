// Near-duplicate detection and removal over the index rows.
#include <filesystem>
#include <fstream>
#include <numeric>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"

namespace mnemora {

namespace {

size_t findRoot(std::vector<size_t>& parent, size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

}  // namespace

std::vector<DuplicatePair> findDuplicates(const std::vector<IndexEntry>& rows, const std::vector<std::string>& texts,
                                          float threshold) {
  const size_t n = rows.size();
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (rows[i].domain != rows[j].domain) continue;
      size_t ri = findRoot(parent, i), rj = findRoot(parent, j);
      if (ri == rj) continue;
      if (similarity(rows[i].vector, rows[j].vector) >= threshold) parent[ri] = rj;
    }
  }

  // Members per root, in row order; groups visited by their root's index.
  std::vector<std::vector<size_t>> groups(n);
  for (size_t i = 0; i < n; ++i) groups[findRoot(parent, i)].push_back(i);

  std::vector<DuplicatePair> pairs;
  for (const std::vector<size_t>& g : groups) {
    if (g.size() < 2) continue;
    size_t keep = g[0];
    double best = rows[keep].importance + 0.01 * rows[keep].reads;
    for (size_t m : g) {
      double v = rows[m].importance + 0.01 * rows[m].reads;
      if (v > best) {
        best = v;
        keep = m;
      }
    }
    // A member goes only when it restates the kept memory's fact; one that
    // reads alike but says something else (or a newer value) stays.
    for (size_t m : g) {
      if (m == keep || m >= texts.size() || keep >= texts.size()) continue;
      const double sim = similarity(rows[m].vector, rows[keep].vector);
      const bool keepOlder = rows[keep].created < rows[m].created || (rows[keep].created == rows[m].created && keep < m);
      const FactDecision d = keepOlder ? sameFact(texts[keep], texts[m], sim, threshold)
                                       : sameFact(texts[m], texts[keep], sim, threshold);
      if (d.match == FactMatch::Same) pairs.push_back({m, keep, sim});
    }
  }
  return pairs;
}

int32_t removeDuplicates(const std::string& root, const std::string& db, const std::vector<IndexEntry>& rows,
                         const std::vector<std::string>& texts, const std::vector<DuplicatePair>& pairs,
                         const Tokenizer& tokenizer, const Embedder& embedder, std::vector<std::string>* failed,
                         bool* indexed) {
  if (indexed) *indexed = true;
  FileLock lock;
  if (lockRoot(root, lock) != LockStatus::kHeld) return 0;
  int32_t removed = 0;
  for (const DuplicatePair& p : pairs) {
    const IndexEntry& drop = rows[p.drop];
    const std::string& text = p.drop < texts.size() ? texts[p.drop] : std::string();
    // A threshold set too low would otherwise merge memories away for good;
    // with a version kept, restore brings a dropped one back.
    // The row's path may name another root (a copied store) or anything a
    // doctored index holds: the file is found from this root and the id.
    const std::string path = findEntryFile(root, entryFromRow(drop), drop.path);
    // The version carries the header of the entry file (the index row may
    // lag behind its reads), so a restore gives the memory back as it was.
    MemoryEntry header = entryFromRow(drop);
    std::string body = text;
    if (!path.empty()) {
      std::ifstream in(path, std::ios::binary);
      MemoryEntry fromFile;
      std::string fileBody;
      if (in && parseEntryFile(in, fromFile, fileBody) && fromFile.id == drop.id) {
        header = fromFile;
        body = fileBody;
      }
    }
    if (!body.empty() && !snapshotVersion(root, header, body, kVersionsKept)) continue;
    if (!path.empty() && !removeFile(path)) {
      if (failed) failed->push_back(drop.id);
      continue;
    }
    logEventNow(db, drop.id, "merged", "dedupe into " + rows[p.keep].id + " sim=" + formatF(p.sim));
    deleteEntry(db, drop.id);
    ++removed;
  }
  if (removed > 0 && !reindexKeepingVectors(root, db, tokenizer, embedder, PassVectors()) && indexed) *indexed = false;
  return removed;
}

}  // namespace mnemora
