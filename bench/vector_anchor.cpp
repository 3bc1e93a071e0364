// An outside reference for the dense search: exact top-10 by cosine over n
// random unit vectors of 512 floats, through the SQLite vector extension
// sqlite-vec (a vec0 table, and a plain table ordered by its distance
// function) and through a plain one-thread scan of a contiguous array (f32,
// and int8 with a scale per vector). The extension is loaded from
// MNEMORA_VEC_EXTENSION, else deps/sqlite-vec/vec0.so, which
// scripts/get-bench-anchor.sh fetches; without it those benchmarks skip.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 512;
constexpr int kTop = 10;
constexpr int kQueries = 10;

// n unit vectors, row after row, from a fixed seed.
std::vector<float> unitVectors(int64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n) * kWidth);
  for (int64_t r = 0; r < n; ++r) {
    float* row = v.data() + r * kWidth;
    double norm = 0;
    for (int i = 0; i < kWidth; ++i) {
      row[i] = normal(gen);
      norm += double(row[i]) * row[i];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (int i = 0; i < kWidth; ++i) row[i] *= inv;
  }
  return v;
}

const std::vector<float>& queries() {
  static const std::vector<float> q = unitVectors(kQueries, 7);
  return q;
}

const std::vector<float>& vectorsOf(int64_t n) {
  static std::map<int64_t, std::vector<float>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, unitVectors(n, 42)).first;
  return it->second;
}

// The best kTop (score, row) pairs seen so far, best first.
struct TopK {
  float score[kTop];
  int64_t row[kTop];
  int size = 0;
  void offer(float s, int64_t r) {
    if (size == kTop && s <= score[kTop - 1]) return;
    int i = size < kTop ? size++ : kTop - 1;
    for (; i > 0 && score[i - 1] < s; --i) {
      score[i] = score[i - 1];
      row[i] = row[i - 1];
    }
    score[i] = s;
    row[i] = r;
  }
};

// --- SQLite vector extension -------------------------------------------------

std::string extensionPath() {
  if (const char* p = std::getenv("MNEMORA_VEC_EXTENSION")) return p;
  return MNEMORA_SOURCE_DIR "/deps/sqlite-vec/vec0.so";
}

enum class Layout { kVecTable, kDistanceFunction };

struct ExtensionStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::string error;
  ~ExtensionStore() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
};

bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return false;
}

// An in-memory database holding n vectors in the given layout, with the
// top-10 statement prepared. On failure `error` says why.
std::unique_ptr<ExtensionStore> buildExtensionStore(int64_t n, Layout layout) {
  auto s = std::make_unique<ExtensionStore>();
  if (sqlite3_open(":memory:", &s->db) != SQLITE_OK) {
    s->error = "cannot open an in-memory database";
    return s;
  }
  const std::string path = extensionPath();
  char* msg = nullptr;
  sqlite3_enable_load_extension(s->db, 1);
  const int rc = sqlite3_load_extension(s->db, path.c_str(), "sqlite3_vec_init", &msg);
  sqlite3_enable_load_extension(s->db, 0);
  if (rc != SQLITE_OK) {
    s->error = "sqlite-vec not loaded from " + path + " (run scripts/get-bench-anchor.sh): " +
               (msg ? msg : "unknown error");
    sqlite3_free(msg);
    return s;
  }
  const bool table = layout == Layout::kVecTable;
  const char* create = table ? "CREATE VIRTUAL TABLE v USING vec0(embedding float[512] distance_metric=cosine)"
                             : "CREATE TABLE v(rowid INTEGER PRIMARY KEY, embedding BLOB NOT NULL)";
  const char* search = table ? "SELECT rowid, distance FROM v WHERE embedding MATCH ?1 AND k = 10"
                             : "SELECT rowid, vec_distance_cosine(embedding, ?1) AS d FROM v ORDER BY d LIMIT 10";
  if (!exec(s->db, create, s->error) || !exec(s->db, "BEGIN", s->error)) return s;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(s->db, "INSERT INTO v(rowid, embedding) VALUES (?1, ?2)", -1, &insert, nullptr) != SQLITE_OK) {
    s->error = sqlite3_errmsg(s->db);
    return s;
  }
  const std::vector<float>& vec = vectorsOf(n);
  for (int64_t r = 0; r < n && s->error.empty(); ++r) {
    sqlite3_bind_int64(insert, 1, r + 1);
    sqlite3_bind_blob(insert, 2, vec.data() + r * kWidth, kWidth * sizeof(float), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) s->error = sqlite3_errmsg(s->db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!s->error.empty() || !exec(s->db, "COMMIT", s->error)) return s;
  if (sqlite3_prepare_v2(s->db, search, -1, &s->query, nullptr) != SQLITE_OK) s->error = sqlite3_errmsg(s->db);
  return s;
}

ExtensionStore& extensionStore(int64_t n, Layout layout) {
  static std::map<std::pair<int64_t, Layout>, std::unique_ptr<ExtensionStore>> cache;
  auto& s = cache[{n, layout}];
  if (!s) s = buildExtensionStore(n, layout);
  return *s;
}

void BM_VecExtensionTop10(benchmark::State& state, Layout layout) {
  const int64_t n = state.range(0);
  ExtensionStore& s = extensionStore(n, layout);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int q = 0;
  for (auto _ : state) {
    sqlite3_bind_blob(s.query, 1, queries().data() + q * kWidth, kWidth * sizeof(float), SQLITE_STATIC);
    int rows = 0;
    int64_t best = 0;
    while (sqlite3_step(s.query) == SQLITE_ROW) {
      if (rows++ == 0) best = sqlite3_column_int64(s.query, 0);
    }
    sqlite3_reset(s.query);
    if (rows != kTop) state.SkipWithError("the extension did not return 10 rows");
    benchmark::DoNotOptimize(best);
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_VecExtensionTop10, vec0_table, Layout::kVecTable)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VecExtensionTop10, distance_function, Layout::kDistanceFunction)
    ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Plain scans ---------------------------------------------------------------
// Plain loops with independent partial sums, so the compiler may keep them in
// vector registers without reordering a single sum; compiled for the widest
// vectors the processor has, as -march=native would.

#define MNEMORA_SCAN_TARGETS __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

MNEMORA_SCAN_TARGETS TopK scanF32(const float* v, int64_t n, const float* q) {
  TopK top;
  for (int64_t r = 0; r < n; ++r) {
    const float* row = v + r * kWidth;
    float part[16] = {};
    for (int i = 0; i < kWidth; i += 16) {
      for (int j = 0; j < 16; ++j) part[j] += row[i + j] * q[i + j];
    }
    float dot = 0;
    for (int j = 0; j < 16; ++j) dot += part[j];
    top.offer(dot, r);
  }
  return top;
}

MNEMORA_SCAN_TARGETS TopK scanInt8(const int8_t* v, const float* scale, int64_t n, const int8_t* q) {
  TopK top;
  for (int64_t r = 0; r < n; ++r) {
    const int8_t* row = v + r * kWidth;
    int32_t dot = 0;
    for (int i = 0; i < kWidth; ++i) dot += int32_t(row[i]) * int32_t(q[i]);
    top.offer(float(dot) * scale[r], r);
  }
  return top;
}

void BM_PlainScanF32(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<float>& v = vectorsOf(n);
  int q = 0;
  for (auto _ : state) {
    TopK top = scanF32(v.data(), n, queries().data() + q * kWidth);
    benchmark::DoNotOptimize(top);
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainScanF32)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each vector rounded to int8 with its own scale (largest magnitude to 127).
struct Int8Vectors {
  std::vector<int8_t> values;
  std::vector<float> scale;
};

Int8Vectors quantize(const std::vector<float>& v) {
  const size_t n = v.size() / kWidth;
  Int8Vectors out;
  out.values.resize(v.size());
  out.scale.resize(n);
  for (size_t r = 0; r < n; ++r) {
    const float* row = v.data() + r * kWidth;
    float most = 0;
    for (int i = 0; i < kWidth; ++i) most = std::max(most, std::fabs(row[i]));
    const float s = most > 0 ? most / 127.0f : 1.0f;
    for (int i = 0; i < kWidth; ++i) out.values[r * kWidth + i] = static_cast<int8_t>(std::lround(row[i] / s));
    out.scale[r] = s;
  }
  return out;
}

const Int8Vectors& int8VectorsOf(int64_t n) {
  static std::map<int64_t, Int8Vectors> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, quantize(vectorsOf(n))).first;
  return it->second;
}

void BM_PlainScanInt8(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Int8Vectors& v = int8VectorsOf(n);
  static const Int8Vectors qs = quantize(queries());
  int q = 0;
  for (auto _ : state) {
    // The query's own scale is the same for every row, so it does not change the order.
    TopK top = scanInt8(v.values.data(), v.scale.data(), n, qs.values.data() + q * kWidth);
    benchmark::DoNotOptimize(top);
    q = (q + 1) % kQueries;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainScanInt8)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
