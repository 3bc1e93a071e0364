// Retrieval on synthetic stores: 512-d topic-clustered vectors, texts drawn
// from a Zipf-distributed vocabulary (some Chinese), clustered edges.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

// Generates a store of memories from fixed random seeds, builds a retrieval snapshot over it, and
// times queries whole and in parts, then the building of snapshots, indexes, edges and neighbour
// tables. store() does the generating and caches the result, so its cost stays outside the timed
// loops. Benchmarks that read the rows' own vectors must ask for them with keepVectors; the others
// use the copy in the snapshot. Query benchmarks cycle through the same 16 queries, so their times
// are averages over comparable work.
constexpr int kWidth = 512;
// Takes the place of the clock, so memory ages, and the scores that depend on them, are the same
// on every run.
constexpr int64_t kNow = 1700000000;

// Stand-in for the tokenizer's normalisation (ASCII lower case, control
// characters dropped), so build times include a comparable pass.
std::string normalizeText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Without the cast, a signed char would make the bytes of Chinese characters negative, hence
    // below 0x20, and they would all be dropped. Tabs and newlines do go.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The vocabulary: 6000 made-up words, each with a weight, followed by seven Chinese words that
// have none. text() relies on that order.
struct Corpus {
  std::vector<std::string> words;
  std::discrete_distribution<int> zipf;
  Corpus() {
    std::mt19937 rng(1);
    const char* syll[] = {"ka", "ro", "mi", "te", "su", "lan", "dor", "vex", "qui", "ber", "ton", "al", "is", "en", "or"};
    std::vector<double> weight;
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      // Gives one to four syllables: i = 1 gives 1 + 1 + 0 = 2, and i = 14 gives 1 + 2 + 1 = 4.
      const int parts = 1 + i % 3 + (i % 7 == 0);
      for (int p = 0; p < parts; ++p) w += syll[std::uniform_int_distribution<int>(0, 14)(rng)];
      // The arithmetic holds because every syllable starts with a lower-case ASCII letter.
      if (i % 11 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (i % 13 == 0) w += std::to_string(i % 100);
      words.push_back(w);
      // Word 0 is drawn twice as often as word 1 and 6000 times as often as the last one, so a few
      // words are in very many texts and most are rare.
      weight.push_back(1.0 / (i + 1));
    }
    const char* cjk[] = {"数据库", "连接池", "配置文件", "缓存", "记忆", "检索", "向量"};
    // Added after the weighted words and given no weight, so zipf yields only 0 to 5999 and never
    // picks these.
    for (const char* c : cjk) words.push_back(c);
    zipf = std::discrete_distribution<int>(weight.begin(), weight.end());
  }
  std::string text(std::mt19937& rng, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      // A full stop goes before words 9, 18 and so on, giving sentences of nine words.
      if (i) s += i % 9 == 0 ? ". " : " ";
      // One word in 31 on average is Chinese. With 6007 words, 6006 minus 0 to 6 gives 6000 to
      // 6006, exactly the Chinese ones; a change to that list must change the 6 as well.
      const int pick = std::uniform_int_distribution<int>(0, 30)(rng) == 0
                           ? static_cast<int>(words.size()) - 1 - std::uniform_int_distribution<int>(0, 6)(rng)
                           : zipf(rng);
      s += words[pick];
    }
    return s;
  }
};

// Scales to length 1. The input must not be all zeros, since the norm is a divisor.
std::vector<float> unit(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

// Rows, texts and the generated ids share one index: memory i is rows[i], texts[i] and "m" plus i.
// Queries and queryVectors are paired in the same way.
struct Store {
  std::vector<IndexEntry> rows;  // vectors dropped once the snapshot is built
  std::vector<std::vector<float>> centres;
  std::vector<Edge> edges;
  std::vector<std::string> texts;
  size_t textBytes = 0;
  RetrievalSnapshot snapshot;
  std::vector<std::string> queries;
  std::vector<std::vector<float>> queryVectors;
};

std::vector<float> nearCentre(std::mt19937& rng, const std::vector<float>& centre, float spread) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v = centre;
  // Dividing by the root of the width makes the noise about `spread` long at any width. With 0.9
  // the cosine to the centre is near 1 / sqrt(1 + 0.81) = 0.74, and with the queries' 1.2 near
  // 0.64.
  for (float& x : v) x += spread * g(rng) / std::sqrt(static_cast<float>(kWidth));
  return unit(v);
}

// Built once per size and kept for every benchmark that uses it.
Store& store(int n, bool keepVectors = false) {
  // The key includes keepVectors, so a size used both ways is built and held twice, with the same
  // generated data.
  static std::map<std::pair<int, bool>, std::unique_ptr<Store>> cache;
  auto& slot = cache[{n, keepVectors}];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  Store& s = *slot;
  // Every draw below comes from this one generator, so adding, removing or reordering a draw
  // changes all the data after it.
  std::mt19937 rng(42);
  Corpus corpus;
  // About 50 memories per topic: 10000 give 200 topics. The minimum of 1 keeps stores under 50
  // from having no centre to draw.
  const int topics = std::max(1, n / 50);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int t = 0; t < topics; ++t) {
    std::vector<float> c(kWidth);
    for (float& x : c) x = g(rng);
    s.centres.push_back(unit(c));
  }
  std::vector<std::vector<int>> members(topics);
  for (int i = 0; i < n; ++i) {
    const int t = std::uniform_int_distribution<int>(0, topics - 1)(rng);
    members[t].push_back(i);
    IndexEntry e;
    e.id = "m" + std::to_string(i);
    e.importance = std::uniform_int_distribution<int>(1, 10)(rng) / 10.0f;
    e.last_read = kNow - std::uniform_int_distribution<int64_t>(0, 90 * 86400)(rng);
    e.vector = nearCentre(rng, s.centres[t], 0.9f);
    s.rows.push_back(std::move(e));
    s.texts.push_back(corpus.text(rng, std::uniform_int_distribution<int>(15, 80)(rng)));
    s.textBytes += s.texts.back().size();
  }
  // Each memory links to up to six others of its topic, as the rebuild's
  // similarity edges and use do.
  for (const std::vector<int>& m : members) {
    for (size_t k = 0; k < m.size(); ++k) {
      // Three draws per memory. One that lands on the memory itself is skipped, not repeated, and
      // the same pair may come up twice. A topic with a single member gets no edges.
      for (int e = 0; e < 3 && m.size() > 1; ++e) {
        const int other = m[std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng)];
        if (other == m[k]) continue;
        s.edges.push_back({s.rows[m[k]].id, s.rows[other].id, std::uniform_real_distribution<float>(0.45f, 1.0f)(rng), 0});
      }
    }
  }
  for (int q = 0; q < 16; ++q) {
    s.queries.push_back(corpus.text(rng, std::uniform_int_distribution<int>(3, 8)(rng)));
    // The topic is drawn independently of the query's words, so the dense and lexical hits of a
    // query agree only by chance.
    s.queryVectors.push_back(nearCentre(rng, s.centres[std::uniform_int_distribution<int>(0, topics - 1)(rng)], 1.2f));
  }
  // Has to come before the vectors are dropped, because the snapshot is built from them.
  s.snapshot = buildRetrievalSnapshot(s.rows, s.edges, s.texts, normalizeText);
  if (!keepVectors) {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    for (IndexEntry& e : s.rows) std::vector<float>().swap(e.vector);
  }
  return s;
}

// The whole query after embedding: dense scoring, BM25, fusion, activation
// and the report text, over a snapshot built once (as serve mode keeps it).
void BM_Query(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  size_t q = 0;
  for (auto _ : state) {
    std::string out = formatQueryReport(s.snapshot, s.queries[q % 16], s.queryVectors[q % 16], ScoreWeights{}, kNow);
    benchmark::DoNotOptimize(out);
    ++q;
  }
}
BENCHMARK(BM_Query)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The parts of one query, to see where the time goes. Dense: bounds for
// every row and the exact first ten.
void BM_QueryDense(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const int n = s.snapshot.vectors.rows();
  std::vector<double> ages(n);
  size_t q = 0;
  for (auto _ : state) {
    // Ages are worked out inside the timed loop here, while the fusion and activation benchmarks
    // prepare them beforehand.
    for (int i = 0; i < n; ++i) ages[i] = ageHoursSince(s.snapshot.lastRead[i], kNow);
    DenseRanking dense(s.snapshot.vectors, s.queryVectors[q++ % 16], s.snapshot.importance, ages, ScoreWeights{});
    benchmark::DoNotOptimize(dense.top(10));
  }
}
BENCHMARK(BM_QueryDense)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every dense score exact, for comparison.
void BM_QueryDenseExact(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const int n = s.snapshot.vectors.rows();
  std::vector<double> ages(n);
  size_t q = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) ages[i] = ageHoursSince(s.snapshot.lastRead[i], kNow);
    // Uses the same queries, ages and weights as BM_QueryDense, so the two times can be set side
    // by side.
    std::vector<double> scores = denseScores(s.snapshot.vectors, s.queryVectors[q++ % 16], s.snapshot.importance, ages,
                                             ScoreWeights{});
    benchmark::DoNotOptimize(topDense(scores, 10));
  }
}
BENCHMARK(BM_QueryDenseExact)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueryLexical(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.snapshot.lexical.searchUnordered(s.queries[q++ % 16], 1.5, 0.75));
}
BENCHMARK(BM_QueryLexical)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Dense (as above) plus fusion with the lexical hits.
void BM_QueryDenseFusion(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const int n = s.snapshot.vectors.rows();
  std::vector<double> ages(n);
  for (int i = 0; i < n; ++i) ages[i] = ageHoursSince(s.snapshot.lastRead[i], kNow);
  std::vector<std::vector<LexicalHit>> hits;
  // Lexical search is done ahead for all 16 queries, leaving only the dense ranking and the fusion
  // in the timed part. Its cost is in BM_QueryLexical.
  for (int q = 0; q < 16; ++q) hits.push_back(s.snapshot.lexical.searchUnordered(s.queries[q], 1.5, 0.75));
  size_t q = 0;
  for (auto _ : state) {
    DenseRanking dense(s.snapshot.vectors, s.queryVectors[q % 16], s.snapshot.importance, ages, ScoreWeights{});
    benchmark::DoNotOptimize(dense.top(10));
    benchmark::DoNotOptimize(fuseDenseLexical(dense, hits[q % 16], 5, 60));
    ++q;
  }
}
BENCHMARK(BM_QueryDenseFusion)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueryActivation(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  const int n = s.snapshot.vectors.rows();
  std::vector<double> ages(n);
  for (int i = 0; i < n; ++i) ages[i] = ageHoursSince(s.snapshot.lastRead[i], kNow);
  std::vector<std::vector<ActivationSeed>> seeds;
  for (int q = 0; q < 16; ++q) {
    DenseRanking dense(s.snapshot.vectors, s.queryVectors[q], s.snapshot.importance, ages, ScoreWeights{});
    // Seeds come from each query's dense ranking before timing starts, so the loop measures the
    // spreading alone.
    seeds.push_back(denseSeeds(dense.top(5), 5));
  }
  size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(spreadActivation(s.snapshot.graph, seeds[q++ % 16], 0.85f, 10, 5));
  state.counters["edges"] = static_cast<double>(s.snapshot.graph.edgeA.size());
}
BENCHMARK(BM_QueryActivation)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a fresh snapshot costs (serve mode pays it after a change).
void BM_BuildSnapshot(benchmark::State& state) {
  // Needs the store that keeps its vectors; the other one would hand the builder empty rows.
  Store& s = store(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(buildRetrievalSnapshot(s.rows, s.edges, s.texts, normalizeText));
}
BENCHMARK(BM_BuildSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LexicalIndexBuild(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new index each time, so no iteration gains from memory the last one allocated in it;
    // freeing it is timed too.
    LexicalIndex idx;
    idx.build(s.texts, normalizeText);
    benchmark::DoNotOptimize(idx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.textBytes));
}
BENCHMARK(BM_LexicalIndexBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AliasTerms(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& t : s.texts) benchmark::DoNotOptimize(aliasTerms(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.textBytes));
}
BENCHMARK(BM_AliasTerms)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SimilarityEdges(benchmark::State& state) {
  Store& s = store(static_cast<int>(state.range(0)), true);
  // The matrix is made once, outside the timing, so the figure is for finding edges only.
  const VectorMatrix m = VectorMatrix::fromEntries(s.rows);
  std::vector<std::string> ids;
  for (const IndexEntry& e : s.rows) ids.push_back(e.id);
  size_t edges = 0;
  for (auto _ : state) {
    std::vector<Edge> out = similarityEdges(ids, m, 0.45f, 6);
    edges = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_SimilarityEdges)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

struct TableInput {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
};

// Copies ids and vectors out of the cached store, so BM_NeighbourTableUpdate can alter its input
// without changing what other benchmarks see.
TableInput tableInput(int n) {
  TableInput in;
  for (const IndexEntry& e : store(n, true).rows) {
    in.ids.push_back(e.id);
    in.vectors.push_back(e.vector);
  }
  return in;
}

// The rebuild's neighbour table over every pair (the first rebuild of a
// store, on two cores from 725 memories).
void BM_NeighbourTableBuild(benchmark::State& state) {
  const TableInput in = tableInput(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    NeighbourTable table;
    benchmark::DoNotOptimize(buildNeighbourTable(in.ids, in.vectors, 0.45f, 12, table));
  }
}
BENCHMARK(BM_NeighbourTableBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A later rebuild after 100 memories took other vectors: the table updated
// from the one the previous rebuild left, and the edges taken from it.
void BM_NeighbourTableUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TableInput in = tableInput(n);
  NeighbourTable before;
  // Must run before the vectors are changed below, since it stands for the state the previous
  // rebuild left.
  buildNeighbourTable(in.ids, in.vectors, 0.45f, 12, before);
  // Overwrites 100 different memories with another's vector: memory 0 takes that of 7, memory 97
  // that of 138. At both sizes the targets don't repeat and none copies itself.
  for (int k = 0; k < 100; ++k) in.vectors[(k * 97) % n] = in.vectors[(k * 131 + 7) % n];
  NeighbourUpdate how;
  for (auto _ : state) {
    NeighbourTable table;
    // The result goes into a new table, and each iteration is given `before` again, so updates
    // don't build on one another.
    updateNeighbourTable(before, in.ids, in.vectors, 0.45f, 12, 6, table, &how);
    benchmark::DoNotOptimize(neighbourEdges(table, 6));
  }
  // Read after the loop, so the counts are those of the last iteration.
  state.counters["changed"] = how.changed;
  state.counters["rescanned"] = how.rescanned;
}
BENCHMARK(BM_NeighbourTableUpdate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mnemora
