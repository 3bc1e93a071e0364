// Maintenance pass costs: clustering one large domain and importing a large
// memories file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {
namespace {

constexpr int kDim = 512;

// Unit vectors in groups around random centres, so the clustering makes
// real merges at both thresholds.
std::vector<std::vector<float>> groupedVectors(int n, int groups, double noise) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(groups, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (int i = 0; i < n; ++i) {
    double sq = 0.0;
    for (int d = 0; d < kDim; ++d) {
      out[i][d] = centres[i % groups][d] + static_cast<float>(noise) * g(rng);
      sq += static_cast<double>(out[i][d]) * out[i][d];
    }
    for (float& x : out[i]) x = static_cast<float>(x / std::sqrt(sq));
  }
  return out;
}

void BM_ClusterDomain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto vectors = groupedVectors(n, n / 20, 1.0);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(i));
  for (auto _ : state) {
    auto out = clusterDomain(ids, vectors, kSubClusterThreshold, kParentClusterThreshold);
    benchmark::DoNotOptimize(out);
  }
  state.counters["memories"] = n;
}
BENCHMARK(BM_ClusterDomain)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The tiny test model keeps embedding cheap, so the figure is dominated by
// the import's own work (search, files, index rebuild).
void BM_ImportRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string tiny = std::string(MNEMORA_SOURCE_DIR) + "/tests/fixtures/tiny/";
  Tokenizer tokenizer;
  Embedder embedder;
  if (loadModels(tokenizer, embedder, tiny + "tokenizer.json",
                 std::string(MNEMORA_SOURCE_DIR) + "/bin/libonnxruntime.so.1", tiny + "model.onnx", 1) != 0) {
    state.SkipWithError("fixture model not loaded");
    return;
  }
  const char* words[] = {"printer", "office", "dog",   "puppy", "weather", "rain",
                         "pasta",   "pizza",  "login", "reset", "tom",     "cat"};
  std::string tmpl = tempDir() + "/mnemora-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl.data()) ? tmpl : tempDir();
  {
    std::ofstream f(dir + "/mem.jsonl");
    std::mt19937 rng(5);
    for (int i = 0; i < n; ++i) {
      std::string text;
      for (int w = 0; w < 6; ++w) text += std::string(w ? " " : "") + words[rng() % 12];
      f << "{\"id\":\"r" << i << "\",\"domain\":\"d" << i % 7 << "\",\"text\":\"" << text << " " << i << "\"}\n";
    }
  }
  ImportCounts counts;
  for (auto _ : state) {
    std::filesystem::remove_all(dir + "/root");
    // A threshold above every similarity: each record is searched against
    // all before it and added, the costliest path.
    counts = importMemories(dir + "/mem.jsonl", dir + "/root", dir + "/root/meta/index.db", tokenizer, embedder,
                            2.0);
  }
  state.counters["records_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["imported"] = counts.imported;
  state.counters["merged"] = counts.merged;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ImportRecords)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace mnemora
