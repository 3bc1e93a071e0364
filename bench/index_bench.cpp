// Index database costs: loading the whole index (serve mode reloads it after
// every change) and appending events with one connection each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "index/index.h"
#include "platform/platform.h"

namespace mnemora {
namespace {

constexpr int kDim = 512;

// A scratch directory removed when the program ends.
struct Scratch {
  std::string dir;
  Scratch() {
    std::string tmpl = tempDir() + "/mnemora-bench-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    dir = p ? p : tempDir();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// An index of `rows` memories with kDim-float vectors, built once per size.
const std::string& indexWithRows(int rows) {
  static std::map<int, std::string> built;
  auto it = built.find(rows);
  if (it != built.end()) return it->second;
  std::string path = scratch().dir + "/index" + std::to_string(rows) + ".db";
  IndexDb db;
  db.open(path);
  db.exec(kCreateEventsIfMissing);
  db.exec(kCreateEntries);
  db.exec(kCreateVectors);
  db.exec("BEGIN;");
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  for (int i = 0; i < rows; ++i) {
    std::string id = "mem-" + std::to_string(i);
    std::string file = "/home/u/orvane_Memory/ltm/work/" + id + ".md";
    db.run("INSERT INTO entries VALUES (?1,?2,'work','fact','work','ltm',CAST(?3 AS REAL),?4,?5,?6,0);",
           {sqlText(id), sqlText(file), sqlReal(0.5), sqlInteger(1718000000 + i), sqlInteger(1718000000 + i),
            sqlInteger(i % 7)});
    for (float& x : v) x = g(rng);
    std::string blob = encodeVector(v);
    db.run("INSERT INTO vectors VALUES (?1,?2,?3);", {sqlText(id), sqlInteger(kDim), sqlBlob(blob)});
  }
  db.exec("COMMIT;");
  db.close();
  return built[rows] = path;
}

// Resident set size figures of this process in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the peak resident size so VmHWM covers only what follows.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_LoadEntries(benchmark::State& state) {
  const std::string& path = indexWithRows(static_cast<int>(state.range(0)));
  double peakDelta = 0;
  size_t loaded = 0;
  for (auto _ : state) {
    double before = statusMiB("VmRSS");
    resetPeak();
    std::vector<IndexEntry> out;
    if (!loadEntries(path, out)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(out.data());
    loaded = out.size();
    peakDelta = std::max(peakDelta, statusMiB("VmHWM") - before);
  }
  state.counters["rows"] = static_cast<double>(loaded);
  state.counters["vector_MiB"] = static_cast<double>(loaded) * kDim * sizeof(float) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MiB"] = peakDelta;
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(loaded), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadEntries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogEventNow(benchmark::State& state) {
  std::string path = scratch().dir + "/events.db";
  logEventNow(path, "warmup", "created", "x");
  for (auto _ : state) logEventNow(path, "mem-1", "read", "reads=1");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEventNow)->UseRealTime();

}  // namespace
}  // namespace mnemora
