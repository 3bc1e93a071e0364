// Synthetic memory stores on disk for the serve and evaluation benchmarks:
// entry files with sentences drawn from a small Zipf-weighted vocabulary, and
// an index written directly with topic-clustered unit vectors and edges (no
// embedding of the stored texts and no quadratic similarity pass, so 100k
// memories build in seconds). Also the default model, loaded once.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "embed/embed.h"
#include "index/index.h"
#include "platform/platform.h"
#include "store/store.h"

namespace mnemora {
namespace synthetic {

// A scratch directory removed when the program ends, unless
// MNEMORA_BENCH_KEEP is set (the stores stay for a look with other tools;
// the directory is named on stderr).
struct Scratch {
  std::string dir;
  bool keep = std::getenv("MNEMORA_BENCH_KEEP") != nullptr;
  Scratch() {
    std::string tmpl = tempDir() + "/mnemora-bench-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    dir = p ? p : tempDir() + "/mnemora-bench";
    if (keep) std::fprintf(stderr, "bench stores kept in %s\n", dir.c_str());
  }
  ~Scratch() {
    if (keep) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline Scratch& scratch() {
  static Scratch s;
  return s;
}

inline std::string sourcePath(const std::string& rel) { return std::string(MNEMORA_SOURCE_DIR) + "/" + rel; }
inline std::string modelsDir() { return sourcePath("models"); }
inline std::string runtimeDir() { return sourcePath("deps/onnxruntime/lib"); }
// Threads the commands use by default.
inline int benchThreads() { return std::max(1, hardwareThreads() / 2); }

inline bool modelFilesPresent() {
  std::error_code ec;
  return std::filesystem::exists(modelsDir() + "/tokenizer.json", ec) &&
         std::filesystem::exists(modelsDir() + "/model_quantized.onnx", ec) &&
         std::filesystem::exists(runtimeDir() + "/libonnxruntime.so.1", ec);
}

// The default model, loaded once; ok false when it is missing or fails.
struct Models {
  Tokenizer tokenizer;
  Embedder embedder;
  bool ok = false;
  int width = kDefaultVectorWidth;
};

inline Models& defaultModels() {
  static Models m = [] {
    Models out;
    if (!modelFilesPresent()) return out;
    out.ok = loadModels(out.tokenizer, out.embedder, modelsDir() + "/tokenizer.json",
                        runtimeDir() + "/libonnxruntime.so.1", modelsDir() + "/model_quantized.onnx",
                        benchThreads()) == 0;
    if (out.ok) {
      const std::vector<float> probe = embedText(out.tokenizer, out.embedder, "width probe");
      if (!probe.empty()) out.width = static_cast<int>(probe.size());
    }
    return out;
  }();
  return m;
}

// Common English words so the real model sees ordinary text; Zipf weights
// give BM25 both frequent and rare terms.
struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<int> zipf;
  Vocabulary() {
    const char* base[] = {
        "the",     "meeting", "project",  "budget",   "printer",  "office",   "coffee",  "weather",  "garden",
        "train",   "doctor",  "music",    "report",   "kitchen",  "holiday",  "server",  "database", "login",
        "password", "reset",  "invoice",  "customer", "release",  "deadline", "team",    "review",   "design",
        "camera",  "phone",   "laptop",   "battery",  "network",  "router",   "backup",  "disk",     "memory",
        "cache",   "query",   "index",    "vector",   "model",    "tokenizer", "python", "rust",     "compiler",
        "build",   "test",    "bug",      "crash",    "fix",      "patch",    "deploy",  "cluster",  "node",
        "queue",   "message", "email",    "calendar", "friday",   "monday",   "morning", "evening",  "lunch",
        "dinner",  "pasta",   "pizza",    "salad",    "bread",    "cheese",   "apple",   "orange",   "tea",
        "book",    "novel",   "movie",    "song",     "guitar",   "piano",    "school",  "teacher",  "student",
        "exam",    "paper",   "library",  "museum",   "city",     "river",    "mountain", "beach",   "hotel",
        "flight",  "airport", "ticket",   "car",      "bike",     "bus",      "station", "street",   "house",
        "rent",    "bank",    "loan",     "tax",      "salary",   "contract", "lawyer",  "dentist",  "gym",
        "running", "yoga",    "sleep",    "dream",    "child",    "mother",   "father",  "sister",   "brother",
        "friend",  "dog",     "cat",      "puppy",    "bird",     "plant",    "flower",  "rain",     "snow",
        "winter",  "summer",  "spring",   "autumn",   "prefers",  "likes",    "hates",   "needs",    "wants",
        "remember", "forgot", "allergic", "vegetarian", "birthday", "anniversary", "config", "setting", "theme",
        "dark",    "light",   "font",     "editor",   "vim",      "emacs",    "terminal", "shell",   "script"};
    std::vector<double> weight;
    for (const char* w : base) {
      words.emplace_back(w);
      weight.push_back(1.0 / static_cast<double>(words.size()));
    }
    zipf = std::discrete_distribution<int>(weight.begin(), weight.end());
  }
  std::string sentence(std::mt19937& rng, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i) s += i % 9 == 0 ? ". " : " ";
      s += words[zipf(rng)];
    }
    return s;
  }
};

inline std::vector<float> unitVector(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
  for (float& x : v) x *= inv;
  return v;
}

inline std::vector<float> nearCentre(std::mt19937& rng, const std::vector<float>& centre, float spread) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v = centre;
  for (float& x : v) x += spread * g(rng) / std::sqrt(static_cast<float>(v.size()));
  return unitVector(v);
}

constexpr const char* kDomains[] = {"work", "home", "health", "travel", "code"};

struct DiskStore {
  std::string root;
  std::string db;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::string> domains;
  std::vector<float> importance;
  std::vector<int64_t> lastRead;
  std::vector<std::vector<float>> vectors;
  double buildSeconds = 0;
};

// A store of n memories under the scratch directory, built once per name.
// Entry files are written without the per-file sync of the product's writer
// (the figures are about reading them); everything else is in the product's
// formats.
inline const DiskStore& diskStore(const std::string& name, int n, int width) {
  static std::map<std::string, std::unique_ptr<DiskStore>> built;
  auto& slot = built[name];
  if (slot) return *slot;
  slot = std::make_unique<DiskStore>();
  DiskStore& s = *slot;
  const auto started = std::chrono::steady_clock::now();
  s.root = scratch().dir + "/" + name;
  s.db = indexPath(s.root);
  makeDirectories(s.root + "/meta");

  std::mt19937 rng(42);
  Vocabulary vocab;
  const int topics = std::max(1, n / 50);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres;
  for (int t = 0; t < topics; ++t) {
    std::vector<float> c(width);
    for (float& x : c) x = g(rng);
    centres.push_back(unitVector(c));
  }
  const int64_t now = nowSeconds();
  std::vector<std::vector<int>> members(topics);
  std::vector<MemoryEntry> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int t = std::uniform_int_distribution<int>(0, topics - 1)(rng);
    members[t].push_back(i);
    MemoryEntry e;
    e.id = "m" + std::to_string(i);
    e.domain = kDomains[t % 5];
    e.cluster = "t" + std::to_string(t % 40) + "/s" + std::to_string(t % 3);
    e.type = i % 4 == 0 ? "preference" : "fact";
    e.importance = static_cast<float>(std::uniform_int_distribution<int>(1, 10)(rng)) / 10.0f;
    e.created = now - 120 * 86400;
    e.last_read = now - std::uniform_int_distribution<int64_t>(0, 90 * 86400)(rng);
    e.path = entryPath(s.root, e);
    // The number keeps every text distinct.
    const std::string body =
        "note " + std::to_string(i) + ": " + vocab.sentence(rng, std::uniform_int_distribution<int>(10, 40)(rng));
    makeDirectories(entryDir(s.root, e));
    if (std::FILE* f = std::fopen(e.path.c_str(), "wb")) {
      const std::string bytes = formatEntryFile(e, body);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    s.ids.push_back(e.id);
    s.texts.push_back(body);
    s.domains.push_back(e.domain);
    s.importance.push_back(e.importance);
    s.lastRead.push_back(e.last_read);
    s.vectors.push_back(nearCentre(rng, centres[t], 0.9f));
    entries.push_back(std::move(e));
  }

  IndexDb db;
  db.open(s.db);
  db.exec(kCreateEventsIfMissing);
  for (const char* sql : {kCreateEntries, kCreateVectors, kCreateStats, kCreateEdges, kCreateAliases}) db.exec(sql);
  db.exec("BEGIN;");
  for (int i = 0; i < n; ++i) {
    const MemoryEntry& e = entries[i];
    db.run("INSERT INTO entries VALUES (?1,?2,?3,?4,?5,?6,CAST(?7 AS REAL),?8,?9,?10,?11);",
           {sqlText(e.id), sqlText(e.path), sqlText(e.domain), sqlText(e.type), sqlText(e.cluster), sqlText(e.state),
            sqlReal(e.importance), sqlInteger(e.created), sqlInteger(e.last_read), sqlInteger(e.reads),
            sqlInteger(e.level)});
    const std::string blob = encodeVector(s.vectors[i]);
    db.run("INSERT INTO vectors VALUES (?1,?2,?3);",
           {sqlText(e.id), sqlInteger(static_cast<int64_t>(s.vectors[i].size())), sqlBlob(blob)});
  }
  // Up to three links per memory inside its topic, stored as (smaller id,
  // larger id) the way the index keeps pairs; a repeated pair fails its
  // insert and is simply skipped.
  for (const std::vector<int>& m : members) {
    for (size_t k = 0; k < m.size(); ++k) {
      for (int e = 0; e < 3 && m.size() > 1; ++e) {
        const int other = m[std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng)];
        if (other == m[k]) continue;
        const std::string& a = std::min(s.ids[m[k]], s.ids[other]);
        const std::string& b = std::max(s.ids[m[k]], s.ids[other]);
        db.run("INSERT INTO edges VALUES (?1,?2,CAST(?3 AS REAL),0);",
               {sqlText(a), sqlText(b), sqlReal(std::uniform_real_distribution<float>(0.45f, 1.0f)(rng))});
      }
    }
  }
  db.exec("COMMIT;");
  db.close();
  s.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return s;
}

// Nearest-rank percentile of samples (sorted in place).
inline double percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace synthetic
}  // namespace mnemora
