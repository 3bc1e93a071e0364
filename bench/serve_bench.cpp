// Serve-mode latencies as the host sees them: whole request lines through
// answerLine on synthetic stores of 10k and 100k memories, with the default
// model under models/ for the query embeddings. Each benchmark keeps its own
// per-request times and reports their p50 and p95 in milliseconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "serve/serve.h"
#include "synthetic_store.h"

namespace mnemora {
namespace {

using Clock = std::chrono::steady_clock;
using synthetic::percentile;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reportPercentiles(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "") {
  state.counters[prefix + "p50_ms"] = percentile(ms, 0.50);
  state.counters[prefix + "p95_ms"] = percentile(ms, 0.95);
  state.counters[prefix + "max_ms"] = ms.empty() ? 0.0 : ms.back();
}

// Counts the cache refills, to tell a reload from a query that found the
// cache fresh.
int gReloads = 0;
void countingReload(ServeContext& ctx) {
  ++gReloads;
  reloadServeCache(ctx);
}

struct Service {
  ServeContext ctx;
  ServeLoop loop;
  bool ok = false;
  double firstLoadMs = 0;
  int rows = 0;
};

// One service per store, loaded (models and cache) before any timing.
Service* service(const std::string& name, int n) {
  static std::map<std::string, std::unique_ptr<Service>> services;
  auto& slot = services[name];
  if (slot) return slot->ok ? slot.get() : nullptr;
  slot = std::make_unique<Service>();
  if (!synthetic::modelFilesPresent()) return nullptr;
  const synthetic::Models& models = synthetic::defaultModels();
  if (!models.ok) return nullptr;
  const synthetic::DiskStore& store = synthetic::diskStore(name, n, models.width);
  Service& s = *slot;
  s.ctx = makeServeContext(store.root, store.db, synthetic::benchThreads());
  s.ctx.programDir = synthetic::runtimeDir();
  s.ctx.modelsDir = synthetic::modelsDir();
  s.ctx.hooks.reloadCache = countingReload;
  const auto start = Clock::now();
  s.ok = ensureLoaded(s.ctx);
  s.firstLoadMs = millisSince(start);
  s.rows = static_cast<int>(s.ctx.rows.size());
  return s.ok ? &s : nullptr;
}

std::string queryLine(const std::string& text, const char* ranking = nullptr) {
  nlohmann::json request{{"op", "query"}, {"text", text}, {"k", 5}};
  if (ranking) request["ranking"] = ranking;
  return request.dump();
}

// Sends one line; false (with the benchmark marked failed) when the reply
// is an error.
bool send(benchmark::State& state, Service& s, const std::string& line) {
  std::string reply;
  bool stop = false;
  answerLine(s.ctx, s.loop, line, reply, stop);
  if (reply.find("\"error\":") != std::string::npos) {
    state.SkipWithError(("serve replied " + reply.substr(0, 200)).c_str());
    return false;
  }
  return true;
}

std::string storeName(int n) { return "serve" + std::to_string(n); }

// Query texts shaped like the stored ones.
std::vector<std::string> queryTexts(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  synthetic::Vocabulary vocab;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(vocab.sentence(rng, std::uniform_int_distribution<int>(3, 8)(rng)));
  return out;
}

// The program itself on a store: `mnemora serve` started, one query, then
// shutdown. Start-up is the time to the first reply (models, cache and the
// query); the peak resident set size comes from the finished process.
void BM_ServeProcess(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string program = synthetic::sourcePath("bin/mnemora");
  if (!synthetic::modelFilesPresent() || access(program.c_str(), X_OK) != 0) {
    state.SkipWithError("bin/mnemora or the default model not found");
    return;
  }
  const synthetic::Models& models = synthetic::defaultModels();
  if (!models.ok) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  const synthetic::DiskStore& store = synthetic::diskStore(storeName(n), n, models.width);
  std::vector<double> startup, rssMb;
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "serve", store.root.c_str(), store.db.c_str(), "2", "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const std::string line = queryLine(queryTexts(7, 1).front()) + "\n";
    ssize_t wrote = write(in[1], line.data(), line.size());
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    startup.push_back(millisSince(start));
    const std::string stop = "{\"op\":\"shutdown\"}\n";
    wrote += write(in[1], stop.data(), stop.size());
    close(in[1]);
    while (read(out[0], &c, 1) == 1) {
    }
    close(out[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    rssMb.push_back(static_cast<double>(usage.ru_maxrss) / 1024.0);
    benchmark::DoNotOptimize(wrote);
  }
  reportPercentiles(state, startup, "startup_");
  reportPercentiles(state, rssMb, "peak_rss_mb_");
  state.counters["rows"] = n;
}
BENCHMARK(BM_ServeProcess)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeProcess)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Repeated texts whose vectors sit in the query-vector cache: no embedding,
// only ranking, expansion and the reply. `ranking` is the request's ranking
// key (none: the default).
void runCachedQueries(benchmark::State& state, const char* ranking) {
  const int n = static_cast<int>(state.range(0));
  Service* s = service(storeName(n), n);
  if (!s) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  // Fewer distinct texts than the cache holds, each sent once beforehand.
  std::vector<std::string> lines;
  for (const std::string& t : queryTexts(7, 16)) lines.push_back(queryLine(t, ranking));
  for (const std::string& line : lines) {
    if (!send(state, *s, line)) return;
  }
  const int reloadsBefore = gReloads;
  std::vector<double> ms;
  size_t q = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!send(state, *s, lines[q++ % lines.size()])) return;
    ms.push_back(millisSince(start));
  }
  reportPercentiles(state, ms);
  state.counters["rows"] = s->rows;
  state.counters["first_load_ms"] = s->firstLoadMs;
  state.counters["reloads"] = gReloads - reloadsBefore;  // 0: the cache stayed fresh
}

void BM_ServeQueryCached(benchmark::State& state) { runCachedQueries(state, nullptr); }
// The hybrid ranking on the same store and texts (its index is built by the
// warm-up queries, as by the first hybrid query after a change).
void BM_ServeQueryCachedHybrid(benchmark::State& state) { runCachedQueries(state, "hybrid"); }
BENCHMARK(BM_ServeQueryCachedHybrid)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeQueryCachedHybrid)->Arg(100000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeQueryCached)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeQueryCached)->Arg(100000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where a cached query's time goes: the building blocks the query operation
// calls, each timed on its own over the same context and texts (scoring
// every row against the query exactly, the bounded dense head the query
// uses instead, the lexical search, the edge scan and the per-row edge
// lists behind the expansion, and the activation walk).
void BM_ServeQueryParts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service* s = service(storeName(n), n);
  if (!s) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  std::vector<std::string> texts = queryTexts(7, 16);
  std::vector<std::vector<float>> vectors;
  for (const std::string& t : texts) vectors.push_back(queryVector(s->ctx, t));
  std::vector<double> dot, head, lexical, edges, cachedEdges, walk;
  std::vector<float> cos(s->ctx.vectors.rows());
  // The dense head as the query takes it: every row listed, importance and
  // ages of a typical spread.
  std::vector<int32_t> all(s->ctx.rows.size());
  std::vector<float> importance(all.size());
  std::vector<double> ages(all.size());
  for (size_t r = 0; r < all.size(); ++r) {
    all[r] = static_cast<int32_t>(r);
    importance[r] = s->ctx.rows[r].importance;
    ages[r] = static_cast<double>(r % 500);
  }
  size_t q = 0;
  const std::vector<Edge> edgeList = cachedEdgeList(s->ctx);  // the list as the index holds it
  for (auto _ : state) {
    const size_t i = q++ % texts.size();
    auto start = Clock::now();
    s->ctx.vectors.dotAll(vectors[i], cos.data());
    dot.push_back(millisSince(start));
    start = Clock::now();
    benchmark::DoNotOptimize(topRecencyDense(s->ctx.vectors, vectors[i], all, importance, ages, ScoreWeights{}, 64));
    head.push_back(millisSince(start));
    start = Clock::now();
    benchmark::DoNotOptimize(s->ctx.lexicalIndex.search(texts[i], 1.5, 0.75));
    lexical.push_back(millisSince(start));
    // The expansion: the first row's neighbours, each looked up by id.
    const std::string& id = s->ctx.rows[i].id;
    start = Clock::now();
    for (const Neighbour& nb : edgeNeighbours(edgeList, id, 3)) benchmark::DoNotOptimize(findRow(s->ctx, nb.id));
    edges.push_back(millisSince(start));
    start = Clock::now();
    for (const Neighbour& nb : cachedEdgeNeighbours(s->ctx, id, 3)) benchmark::DoNotOptimize(findRow(s->ctx, nb.id));
    cachedEdges.push_back(millisSince(start));
    std::vector<ActivationSeed> seeds;
    for (int32_t r = 0; r < 5; ++r) seeds.push_back({static_cast<int32_t>((i * 97 + r) % s->ctx.rows.size()), 1.0f});
    start = Clock::now();
    benchmark::DoNotOptimize(spreadActivation(activationGraph(s->ctx), seeds, 0.85f, 10, 3));
    walk.push_back(millisSince(start));
  }
  reportPercentiles(state, dot, "dot_all_");
  reportPercentiles(state, head, "dense_head_");
  reportPercentiles(state, cachedEdges, "edges_by_row_");
  reportPercentiles(state, lexical, "lexical_");
  reportPercentiles(state, edges, "edges_");
  reportPercentiles(state, walk, "walk_");
}
BENCHMARK(BM_ServeQueryParts)->Arg(10000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeQueryParts)->Arg(100000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh text every time: one embedding with the real model per request.
void BM_ServeQueryUncached(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service* s = service(storeName(n), n);
  if (!s) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  std::vector<std::string> texts = queryTexts(11, 64);
  std::vector<double> ms;
  int64_t q = 0;
  for (auto _ : state) {
    // The counter makes every text new to the cache.
    const std::string line = queryLine(texts[q % texts.size()] + " " + std::to_string(q));
    ++q;
    const auto start = Clock::now();
    if (!send(state, *s, line)) return;
    ms.push_back(millisSince(start));
  }
  reportPercentiles(state, ms);
  state.counters["rows"] = s->rows;
}
BENCHMARK(BM_ServeQueryUncached)->Arg(10000)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeQueryUncached)->Arg(100000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write operation on its own store (the query stores stay at their
// size): embedding, the supersession candidates scored against the cached
// vectors, the entry file and index row written, the row added to the cache
// in place and the linking of the new memory.
void BM_ServeWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service* s = service("write" + std::to_string(n), n);
  if (!s) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  static int next = 0;
  std::vector<std::string> texts = queryTexts(13, 64);
  std::vector<double> ms;
  for (auto _ : state) {
    const int id = next++;
    const std::string line = nlohmann::json{{"op", "write"},
                                            {"id", "w" + std::to_string(id)},
                                            {"domain", "work"},
                                            {"text", "written " + std::to_string(id) + ": " + texts[id % texts.size()]}}
                                 .dump();
    const auto start = Clock::now();
    if (!send(state, *s, line)) return;
    ms.push_back(millisSince(start));
  }
  reportPercentiles(state, ms);
  state.counters["rows"] = s->rows;
}
BENCHMARK(BM_ServeWrite)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServeWrite)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// After a write. The write operation updates the cache in place before it
// replies, so the first query after it finds the cache fresh; the counters
// say how many refills the write and that first query made (0 each); a
// second query beside it shows what the first one still pays. A full
// refill (ensureLoaded with the cache marked stale, as a change by another
// process marks it) is timed separately.
void BM_ServeReloadAfterWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service* s = service("write" + std::to_string(n), n);
  if (!s) {
    state.SkipWithError("default model under models/ not loaded");
    return;
  }
  static int next = 100000;
  std::mt19937 rng(19);
  synthetic::Vocabulary vocab;
  const std::string cachedQuery = queryLine(queryTexts(17, 1).front());
  if (!send(state, *s, cachedQuery)) return;
  std::vector<double> firstQuery, secondQuery, refill;
  int writeReloads = 0, queryReloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int id = next++;
    const std::string line = nlohmann::json{{"op", "write"},
                                            {"id", "w" + std::to_string(id)},
                                            {"domain", "home"},
                                            {"text", std::to_string(id) + " " + vocab.sentence(rng, 12)}}
                                 .dump();
    int before = gReloads;
    if (!send(state, *s, line)) return;
    writeReloads += gReloads - before;
    before = gReloads;
    state.ResumeTiming();
    auto start = Clock::now();
    if (!send(state, *s, cachedQuery)) return;
    firstQuery.push_back(millisSince(start));
    queryReloads += gReloads - before;
    start = Clock::now();
    if (!send(state, *s, cachedQuery)) return;
    secondQuery.push_back(millisSince(start));
    s->ctx.stale = true;
    start = Clock::now();
    ensureLoaded(s->ctx);
    refill.push_back(millisSince(start));
    // As in a session, the refilled cache has answered a query before the
    // next write (its graph and lists are built).
    state.PauseTiming();
    if (!send(state, *s, cachedQuery)) return;
    state.ResumeTiming();
  }
  const double writes = static_cast<double>(firstQuery.size());
  reportPercentiles(state, firstQuery, "first_query_");
  reportPercentiles(state, secondQuery, "second_query_");
  reportPercentiles(state, refill, "reload_");
  state.counters["reloads_in_write"] = writes > 0 ? writeReloads / writes : 0.0;
  state.counters["reloads_in_first_query"] = writes > 0 ? queryReloads / writes : 0.0;
  state.counters["rows"] = static_cast<double>(s->ctx.rows.size());
}
BENCHMARK(BM_ServeReloadAfterWrite)->Arg(10000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mnemora
