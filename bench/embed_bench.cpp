// Embedding throughput: texts per second for short and long texts at 1 and 2
// intra-op threads, session load time, and tokenizer speed in bytes per
// second for English and Chinese text.
//
// Uses the default model in models/ when present, else the reference
// conversion beside the repository, else the tiny test fixture.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>

#include "embed/embed.h"

namespace mnemora {
namespace {

// Times the embedding model and the tokenizers on repeated sample text. The model files are chosen
// once, and the tokenizer and embedders built from them are function-local statics, so the first
// benchmark to need one loads it before its timed loop and later ones share it. BM_LoadSession
// goes around that cache and loads its own embedder each time. Labels name the chosen model,
// because figures from different models can't be compared.
const std::string kSource = MNEMORA_SOURCE_DIR;
// Must stay below kSource: globals in one source file are initialised in the order they are
// written.
const std::string kLibrary = kSource + "/deps/onnxruntime/lib/libonnxruntime.so.1";

struct ModelFiles {
  std::string tokenizer, model, label;
};

bool present(const std::string& path) { return std::ifstream(path).good(); }

const ModelFiles& modelFiles() {
  static const ModelFiles files = [] {
    const ModelFiles choices[] = {
        {kSource + "/models/tokenizer.json", kSource + "/models/model_quantized.onnx", "default model"},
        {kSource + "/../shared/models/use-lite/tokenizer.json", kSource + "/../shared/models/use-lite/model.onnx",
         "reference conversion"},
        {kSource + "/tests/fixtures/tiny/tokenizer.json", kSource + "/tests/fixtures/tiny/model.onnx", "tiny fixture"},
    };
    // Both files of a pair must open. A lone tokenizer moves the search on, so tokenizer and model
    // come from the same choice.
    for (const ModelFiles& f : choices)
      if (present(f.tokenizer) && present(f.model)) return f;
    // Returned without being checked, so missing fixture files show up only when something tries
    // to load them.
    return choices[2];
  }();
  return files;
}

const Tokenizer& modelTokenizer() {
  static const Tokenizer tok = [] {
    Tokenizer t;
    t.load(modelFiles().tokenizer);
    return t;
  }();
  return tok;
}

Embedder& embedderWith(int threads) {
  // One embedder per thread count, since the count is fixed at load. Map entries don't move, so
  // returned references stay valid as other counts are added.
  static std::map<int, std::unique_ptr<Embedder>> loaded;
  auto& slot = loaded[threads];
  // The slot is filled before loading, so a failed load is kept and not tried again; callers have
  // to check `ready`.
  if (!slot) {
    slot = std::make_unique<Embedder>();
    slot->load(kLibrary, modelFiles().model, threads);
    slot->setNonContentIds(modelTokenizer().nonContentIds());
  }
  return *slot;
}

const char* const kEnglish =
    "The office printer on the third floor jams whenever someone prints double-sided reports, "
    "so Tom from facilities replaced the rollers last Tuesday and asked everyone to use the "
    "manual feed tray for heavy paper. Remember that the quarterly budget review moved to Friday "
    "afternoon, and the slides need the updated sales figures from the regional teams. ";

const char* const kChinese =
    "三楼的办公室打印机在打印双面报告时经常卡纸，所以设施部的汤姆上周二更换了滚轮，"
    "并请大家在使用厚纸时改用手动进纸托盘。请记住季度预算审查改到了周五下午，"
    "幻灯片需要各区域团队更新后的销售数据。";

std::string repeated(const char* text, size_t bytes) {
  // Adds whole copies, so the result may run past `bytes` by less than one sample and no UTF-8
  // character is split. `text` must not be empty, or the loop never ends.
  std::string s;
  while (s.size() < bytes) s += text;
  return s;
}

// Ids of about `count` tokens of English text.
std::vector<int64_t> idsOfLength(size_t count) {
  std::vector<int64_t> ids = modelTokenizer().encode(repeated(kEnglish, 4000), kMaxTokens);
  // A shorter list is left as it is, which is why BM_Embed's label prints the real size.
  if (ids.size() > count) ids.resize(count);
  return ids;
}

void BM_Embed(benchmark::State& state) {
  const std::vector<int64_t> ids = idsOfLength(static_cast<size_t>(state.range(0)));
  Embedder& emb = embedderWith(static_cast<int>(state.range(1)));
  if (!emb.ready) {
    state.SkipWithError(("embedder not loaded: " + emb.loadError).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(emb.embed(ids, kMaxTokens));
  // A rate counter is divided by elapsed time: 200 iterations in 4 seconds show as 50 texts per
  // second.
  state.counters["texts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(modelFiles().label + ", " + std::to_string(ids.size()) + " tokens");
}
// Wall time is needed here, as CPU time of the main thread would miss work done on the second
// intra-op thread.
BENCHMARK(BM_Embed)->ArgNames({"tokens", "threads"})->Args({15, 1})->Args({15, 2})->Args({200, 1})->Args({200, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSession(benchmark::State& state) {
  for (auto _ : state) {
    // Created inside the loop, so each iteration loads from nothing and its time includes tearing
    // the embedder down.
    Embedder emb;
    if (!emb.load(kLibrary, modelFiles().model, 1)) {
      state.SkipWithError(("load failed: " + emb.loadError).c_str());
      return;
    }
  }
  state.SetLabel(modelFiles().label);
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void tokenize(benchmark::State& state, const Tokenizer& tok, const char* sample) {
  const std::string text = repeated(sample, 1500);  // a long memory body
  // The limit is far above the token count of such a short text, so nothing is cut and the byte
  // rate covers all of it.
  for (auto _ : state) benchmark::DoNotOptimize(tok.encode(text, 1 << 30));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TokenizeModel(benchmark::State& state) {
  tokenize(state, modelTokenizer(), state.range(0) == 0 ? kEnglish : kChinese);
  state.SetLabel(modelFiles().label + (state.range(0) == 0 ? ", English" : ", Chinese"));
}
BENCHMARK(BM_TokenizeModel)->ArgName("chinese")->Arg(0)->Arg(1);

// WordPiece's text rules are fixed, so its speed hardly depends on the
// vocabulary; the fixture's small one stands in.
void BM_TokenizeWordPiece(benchmark::State& state) {
  static const Tokenizer tok = [] {
    Tokenizer t;
    t.load(kSource + "/tests/fixtures/tiny/tokenizer.json");
    return t;
  }();
  tokenize(state, tok, state.range(0) == 0 ? kEnglish : kChinese);
  state.SetLabel(state.range(0) == 0 ? "English" : "Chinese");
}
BENCHMARK(BM_TokenizeWordPiece)->ArgName("chinese")->Arg(0)->Arg(1);

}  // namespace
}  // namespace mnemora
