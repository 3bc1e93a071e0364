// Association edge commands: hebb (strengthen a pair), decay (age old
// co-activations) and graph (overview of nodes and the heaviest edges).
#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "index/index.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {

namespace {

// An edge matches with its ends in either order, so hebb x y and hebb y x report the same one. A
// pair without a loaded edge prints no line at all.
void printPairWeights(const std::string& db, const std::string& a, const std::string& b, const char* label) {
  std::vector<Edge> edges;
  loadEdges(db, edges);
  for (const Edge& e : edges) {
    if ((e.a == a && e.b == b) || (e.a == b && e.b == a)) std::printf("%s%s\n", label, formatG(e.w).c_str());
  }
}

}  // namespace

int cmdHebb(const Args& args) {
  if (!args.has(3)) {
    std::fputs("usage: hebb <db> <a> <b> [times]\n", stderr);
    return 1;
  }
  const std::string db = args.raw(1), a = args.raw(2), b = args.raw(3);
  const int32_t times = args.integer(4, 1);
  const int64_t now = nowSeconds();
  printPairWeights(db, a, b, "before w=");
  // The repeats share one timestamp. A count of zero or less skips the loop, and nothing is
  // strengthened between the two printouts.
  for (int32_t i = 0; i < times; ++i) strengthenEdge(db, a, b, now, kHebbRate);
  printPairWeights(db, a, b, "after  w=");
  return 0;
}

int cmdDecay(const Args& args) {
  const std::string db = args.raw(1, defaultIndexPathFor(defaultMemoryRoot()));
  const int64_t days = args.integer(2, 30);
  // The age limit is passed in seconds: 30 days become 30 * 86400 = 2592000. days is 64-bit, so a
  // large day count does not overflow the product.
  unsigned count = decayEdges(db, nowSeconds(), days * 86400, kDecayFactor);
  std::printf("decayed_edges=%u\n", count);
  return 0;
}

int cmdGraph(const Args& args) {
  const std::string root = args.root(1);
  const std::string db = args.db(2, root);
  std::vector<IndexEntry> entries;
  if (!loadEntries(db, entries)) {
    std::fputs("[fail] index load\n", stderr);
    return 2;
  }
  std::vector<Edge> edges;
  loadEdges(db, edges);
  std::printf("nodes=%zu edges=%zu\n", entries.size(), edges.size());
  // Heaviest first; the stable sort keeps edges of equal weight in the order they were loaded.
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.w > y.w; });
  std::fputs("--- top 12 edges ---\n", stdout);
  // With 5 edges this is 5, which keeps the loop inside the vector; with 40 it is 12.
  const size_t shown = std::min<size_t>(edges.size(), 12);
  for (size_t i = 0; i < shown; ++i) {
    const Edge& e = edges[i];
    std::printf("%s <-> %s w=%s last_co=%lld\n", e.a.c_str(), e.b.c_str(), formatG(e.w).c_str(),
                static_cast<long long>(e.last_co));
  }
  return 0;
}

}  // namespace mnemora
