// The service's texts at a full refill: the long-term scan that opens and
// parses every entry file, against the scan through the text cache (warm:
// every file unchanged since the cache was written). MNEMORA_TEXT_SCAN_ROOT
// names an existing store to scan (its meta/serve-texts.cache is written);
// otherwise a synthetic store of 20k memories is built.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "synthetic_store.h"

namespace {

using namespace mnemora;

const std::string& scanRoot() {
  static const std::string root = [] {
    if (const char* v = std::getenv("MNEMORA_TEXT_SCAN_ROOT")) return std::string(v);
    return synthetic::diskStore("texts20k", 20000, 8).root;
  }();
  return root;
}

// Files of a store built just now would all count as too recent to trust;
// an hour ahead they count as settled, as a real store's files are.
int64_t settledClock() { return nowSeconds() + 3600; }

void BM_ScanLtmReadingEveryFile(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<MemoryEntry> entries;
    scanLtm(scanRoot(), entries);
    benchmark::DoNotOptimize(entries.data());
    state.counters["files"] = static_cast<double>(entries.size());
  }
}
BENCHMARK(BM_ScanLtmReadingEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanLtmTextsWarmCache(benchmark::State& state) {
  std::vector<EntryText> first;
  scanLtmTexts(scanRoot(), first, nullptr, settledClock());
  for (auto _ : state) {
    std::vector<EntryText> texts;
    TextScanCounts counts;
    scanLtmTexts(scanRoot(), texts, &counts, settledClock());
    benchmark::DoNotOptimize(texts.data());
    state.counters["reused"] = static_cast<double>(counts.reused);
  }
}
BENCHMARK(BM_ScanLtmTextsWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
