// The evaluation commands' runs (runBench, runVerify) on 10k synthetic
// memories and 1k queries, with the default model under models/. The runs
// take their embedding as a function, so wrapping it with a timer splits
// each run into embedding and everything else (reading, ranking, judging)
// without touching the runs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>
#include <unordered_map>

#include "eval/eval.h"
#include "synthetic_store.h"

namespace mnemora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMemories = 10000;
constexpr int kQueries = 1000;
// Memories embedded with the real model to measure the rate the bench run
// would embed all of them at (see BM_EvalBench).
constexpr int kRateSample = 1000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const synthetic::DiskStore& evalStore() {
  return synthetic::diskStore("eval", kMemories, synthetic::defaultModels().width);
}

// A few consecutive words of a stored text, so the expected memory is a real
// candidate for both rankings; every fifth query also asks for associations.
const std::string& queriesFile() {
  static const std::string path = [] {
    const synthetic::DiskStore& s = evalStore();
    std::mt19937 rng(3);
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < kQueries; ++i) {
      const size_t m = std::uniform_int_distribution<size_t>(0, s.ids.size() - 1)(rng);
      std::vector<std::string> words;
      std::string word;
      for (char c : s.texts[m] + " ") {
        if (c == ' ' || c == '.' || c == ':') {
          if (!word.empty()) words.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
      const size_t from = std::min<size_t>(2, words.size() - 1);
      const size_t count = std::uniform_int_distribution<size_t>(3, 7)(rng);
      std::string q;
      for (size_t w = from; w < words.size() && w < from + count; ++w) q += (q.empty() ? "" : " ") + words[w];
      nlohmann::json query = {{"q", q}, {"expect", {s.ids[m]}}};
      if (i % 5 == 0) query["assoc"] = {s.ids[(m + 1) % s.ids.size()]};
      all.push_back(std::move(query));
    }
    const std::string p = synthetic::scratch().dir + "/queries.json";
    std::ofstream(p) << all.dump();
    return p;
  }();
  return path;
}

// The bench run's memories file: the eval store's texts as records.
const std::string& memoriesFile() {
  static const std::string path = [] {
    const synthetic::DiskStore& s = evalStore();
    const std::string p = synthetic::scratch().dir + "/memories.jsonl";
    std::ofstream out(p);
    const int64_t now = nowSeconds();
    for (size_t i = 0; i < s.ids.size(); ++i) {
      out << nlohmann::json{{"id", s.ids[i]},
                            {"domain", s.domains[i]},
                            {"type", "fact"},
                            {"text", s.texts[i]},
                            {"importance", s.importance[i]},
                            {"age_hours", static_cast<double>(now - s.lastRead[i]) / 3600.0}}
                 .dump()
          << "\n";
    }
    return p;
  }();
  return path;
}

// The commands' embedding with a stopwatch around it.
struct TimedEmbed {
  double seconds = 0;
  int64_t calls = 0;
  std::vector<float> operator()(const std::string& text) {
    const synthetic::Models& m = synthetic::defaultModels();
    const auto start = Clock::now();
    std::vector<float> v = embedText(m.tokenizer, m.embedder, text);
    seconds += secondsSince(start);
    ++calls;
    return v;
  }
};

bool modelsReady(benchmark::State& state) {
  if (synthetic::defaultModels().ok) return true;
  state.SkipWithError("default model under models/ not loaded");
  return false;
}

// verify: the full pipeline over the on-disk store. A run with no queries
// gives the fixed cost (index load, entry scan, snapshot build); the rest of
// a full run beside the embedding is ranking, fusion, the MMR trim, the
// association walk and judging.
void BM_EvalVerify(benchmark::State& state) {
  if (!modelsReady(state)) return;
  const synthetic::DiskStore& s = evalStore();
  VerifyOptions options;
  options.queriesFile = queriesFile();
  options.root = s.root;
  options.db = s.db;
  VerifyOptions empty = options;
  empty.queriesFile = synthetic::scratch().dir + "/no-queries.json";
  std::ofstream(empty.queriesFile) << "[]";

  double setup = 0, total = 0, embed = 0;
  for (auto _ : state) {
    TimedEmbed none;
    auto start = Clock::now();
    EvalResult r = runVerify(empty, std::ref(none), Tokenizer::normalize);
    setup = secondsSince(start);
    TimedEmbed timed;
    start = Clock::now();
    r = runVerify(options, std::ref(timed), Tokenizer::normalize);
    total = secondsSince(start);
    embed = timed.seconds;
    if (r.status != 0) state.SkipWithError(("verify failed: " + r.err).c_str());
    state.counters["embeds"] = static_cast<double>(timed.calls);
    state.SetLabel(r.out.substr(0, r.out.find('\n')));
  }
  const double rank = total - embed - setup;
  state.counters["total_s"] = total;
  state.counters["setup_s"] = setup;
  state.counters["embed_s"] = embed;
  state.counters["rank_s"] = rank;
  state.counters["queries_per_s"] = kQueries / total;
  state.counters["rank_queries_per_s"] = rank > 0 ? kQueries / rank : 0.0;
  state.counters["embed_queries_per_s"] = embed > 0 ? kQueries / embed : 0.0;
}
BENCHMARK(BM_EvalVerify)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// bench: the command embeds every memory of the file and then every query.
// Embedding 10k memories takes minutes at the model's rate, so by default
// the memory vectors come from a table (the store's own vectors) and the
// memory embedding time is extrapolated from kRateSample real embeddings;
// the query embeddings are real. MNEMORA_BENCH_FULL_EMBED=1 embeds every
// memory for real instead (a long manual run).
void BM_EvalBench(benchmark::State& state) {
  if (!modelsReady(state)) return;
  const synthetic::DiskStore& s = evalStore();
  const bool full = std::getenv("MNEMORA_BENCH_FULL_EMBED") != nullptr;
  std::unordered_map<std::string, const std::vector<float>*> table;
  for (size_t i = 0; i < s.texts.size(); ++i) table.emplace(s.texts[i], &s.vectors[i]);
  BenchOptions options;
  options.memoriesFile = memoriesFile();
  options.queriesFile = queriesFile();

  double total = 0, queryEmbed = 0, memoryEmbed = 0, lookup = 0, rate = 0;
  for (auto _ : state) {
    TimedEmbed sample;
    for (int i = 0; i < kRateSample; ++i) sample(s.texts[i]);
    rate = kRateSample / sample.seconds;

    TimedEmbed queries, memories;
    lookup = 0;
    auto embed = [&](const std::string& text) -> std::vector<float> {
      auto it = table.find(text);
      if (it == table.end()) return queries(text);
      if (full) return memories(text);
      const auto start = Clock::now();
      std::vector<float> v = *it->second;
      lookup += secondsSince(start);
      return v;
    };
    const auto start = Clock::now();
    EvalResult r = runBench(options, embed);
    total = secondsSince(start);
    if (r.status != 0) state.SkipWithError(("bench failed: " + r.err).c_str());
    queryEmbed = queries.seconds;
    memoryEmbed = full ? memories.seconds : kMemories / rate;
    state.SetLabel(r.out.substr(0, r.out.find('\n')) + (full ? "" : " (memory embedding extrapolated)"));
  }
  // Everything but embedding: reading both files, the matrix, dense scoring
  // and judging.
  const double rank = total - queryEmbed - (full ? memoryEmbed : lookup);
  const double whole = rank + queryEmbed + memoryEmbed;
  state.counters["total_s"] = whole;
  state.counters["memory_embed_s"] = memoryEmbed;
  state.counters["memory_embed_per_s"] = rate;
  state.counters["query_embed_s"] = queryEmbed;
  state.counters["rank_s"] = rank;
  state.counters["queries_per_s"] = kQueries / whole;
  state.counters["rank_queries_per_s"] = rank > 0 ? kQueries / rank : 0.0;
}
BENCHMARK(BM_EvalBench)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace mnemora
