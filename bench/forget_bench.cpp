// The forgetting pass over a large indexed store: the due memories' short
// forms are embedded and compared, and the index is rewritten with the
// vectors it held for the rest. Uses the default model under models/.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {
namespace {

const char* const kWords[] = {"printer", "office",  "weather", "coffee", "garden", "meeting", "project",
                              "budget",  "holiday", "train",   "doctor", "music",  "report",  "kitchen"};

std::string bodyFor(int i) {
  std::string s = "note " + std::to_string(i) + ":";
  for (int k = 0; k < 12; ++k) s += std::string(" ") + kWords[(i * 7 + k * 3) % 14];
  return s + ", then the " + kWords[i % 14] + " again.";
}

// A fresh root with `total` memories of which `due` went unread for a year.
std::string makeStore(int total, int due) {
  std::string tmpl = tempDir() + "/mnemora-forget-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  std::string root = p ? p : tempDir() + "/mnemora-forget";
  const int64_t now = nowSeconds();
  for (int i = 0; i < total; ++i) {
    MemoryEntry e;
    e.id = "m" + std::to_string(i);
    e.domain = e.cluster = "work";
    e.created = now - 400 * 86400;
    e.last_read = i < due ? now - 365 * 86400 : now;
    writeEntryFile(root, e, bodyFor(i));
  }
  return root;
}

void BM_ForgetPass(benchmark::State& state) {
  const std::string models = std::string(MNEMORA_SOURCE_DIR) + "/models/";
  Tokenizer tokenizer;
  Embedder embedder;
  if (loadModels(tokenizer, embedder, models + "tokenizer.json",
                 std::string(MNEMORA_SOURCE_DIR) + "/deps/onnxruntime/lib/libonnxruntime.so.1",
                 models + "model_quantized.onnx", std::max(1, hardwareThreads() / 2)) != 0) {
    state.SkipWithError("models not loaded");
    return;
  }
  const int total = static_cast<int>(state.range(0));
  const int due = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = makeStore(total, due);
    // A store in use has its index: the pass starts from it.
    reindexFromFiles(root, indexPath(root), tokenizer, embedder);
    std::FILE* keep = stdout;
    stdout = std::fopen("/dev/null", "w");  // the pass prints one line per due memory
    state.ResumeTiming();
    ForgetCounts c = forgetPass(root, indexPath(root), tokenizer, embedder, kDefaultForgetTheta, kDefaultTauHours);
    state.PauseTiming();
    std::fclose(stdout);
    stdout = keep;
    state.counters["compressed"] = c.compressed;
    state.counters["archived"] = c.archived;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForgetPass)->Args({1000, 100})->Args({10000, 1000})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mnemora
