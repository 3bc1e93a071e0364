// Crash safety: real mnemora processes are killed (SIGKILL) at random moments
// while they write, and the store they leave must be whole: every entry file
// parses, no memory is lost or in two places, journals and logs hold whole
// lines, leftover temporary files are never read as entries, and a rebuild
// gives an index of exactly the memories in the tree.
//
// Rounds per operation default to a few; MNEMORA_CRASH_ROUNDS raises them
// for a long manual run, MNEMORA_CRASH_SEED repeats a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using test::CommandSandbox;
using test::KillResult;
using test::ServeSandbox;

constexpr int64_t kDay = 86400;

int roundsPerOperation() {
  const char* v = std::getenv("MNEMORA_CRASH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

uint32_t crashSeed() {
  static const uint32_t seed = [] {
    const char* v = std::getenv("MNEMORA_CRASH_SEED");
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : std::random_device{}();
  }();
  return seed;
}

// Where and how to run the program: the build's binary from a sandbox cwd,
// or serve's own copy beside its models.
struct Runner {
  std::string program;
  std::string cwd;
  std::map<std::string, std::string> env;

  test::RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return test::runMnemora(args, env, input, cwd, program);
  }
  // Runs to the end and returns the wall time it took.
  std::chrono::microseconds timed(const std::vector<std::string>& args, const std::string& input,
                                  test::RunResult& result) const {
    const auto t0 = std::chrono::steady_clock::now();
    result = run(args, input);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }
};

Runner commandRunner(const CommandSandbox& box) { return {MNEMORA_BINARY, box.cwd(), {{"HOME", box.home()}}}; }

Runner serveRunner(const ServeSandbox& box) {
  const std::string dir = fs::path(box.binDir()).parent_path().string();
  return {box.binDir() + "/mnemora", dir, {{"HOME", dir + "/home"}}};
}

// Kill counts of one operation, printed at the end of its test.
struct Tally {
  std::string name;
  int kills = 0;
  int survived = 0;  // kills that landed while the process was still running
  void add(const KillResult& r) {
    ++kills;
    if (r.killed) ++survived;
  }
  void report() const {
    std::cout << "[crash] " << name << ": kills=" << kills << " kills_survived=" << survived
              << " seed=" << crashSeed() << std::endl;
    ::testing::Test::RecordProperty(name + "_kills", kills);
    ::testing::Test::RecordProperty(name + "_kills_survived", survived);
  }
};

// A delay spread over the measured run time (a little past it, so the end of
// the run is covered as well).
std::chrono::microseconds randomDelay(std::mt19937& rng, std::chrono::microseconds runTime) {
  std::uniform_int_distribution<int64_t> d(0, runTime.count() + runTime.count() / 10);
  return std::chrono::microseconds(d(rng));
}

// ---- The store after a kill ----

bool isTemporaryName(const std::string& name) {
  return name.find(".tmp") != std::string::npos || name.find(".moving") != std::string::npos;
}

// Every file under ltm/, archive/ and pending/: ".md" files must parse and
// are recorded by id; anything else must be a leftover of an atomic write.
struct Placement {
  std::map<std::string, std::vector<std::string>> places;  // id -> entry files
  std::set<std::string> entryFiles;
  int leftovers = 0;
};

Placement inspectEntries(const std::string& root) {
  Placement p;
  for (const char* area : {"ltm", "archive", "pending"}) {
    std::error_code ec;
    const std::string dir = root + "/" + area;
    if (!fs::exists(dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      if (it->path().extension() != ".md") {
        EXPECT_TRUE(isTemporaryName(name)) << "stray file " << path;
        ++p.leftovers;
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      MemoryEntry e;
      std::string body;
      EXPECT_TRUE(parseEntryFile(in, e, body)) << "torn entry file " << path << ":\n" << test::readAll(path);
      const std::string bytes = test::readAll(path);
      EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n') << "entry file cut short " << path;
      // A file in the live tree marked archived would be skipped by every
      // query: an interrupted archive must leave the old header instead.
      if (std::string(area) == "ltm") {
        EXPECT_NE(e.state, "archive") << "live file marked archived " << path;
      }
      p.places[e.id].push_back(path);
      p.entryFiles.insert(path);
    }
    EXPECT_FALSE(ec) << dir;
  }
  return p;
}

// Checks that a line-based file holds only whole lines accepted by isLine.
void expectWholeLines(const std::string& path, const std::function<bool(const std::string&)>& isLine) {
  const std::string bytes = test::readAll(path);
  if (bytes.empty()) return;
  EXPECT_EQ(bytes.back(), '\n') << "last line cut short in " << path;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(isLine(line)) << path << ": " << line;
}

void expectWholeJournals(const std::string& root) {
  std::error_code ec;
  if (fs::exists(root + "/stm", ec)) {
    for (auto it = fs::recursive_directory_iterator(root + "/stm", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
      expectWholeLines(it->path().string(), [](const std::string& line) {
        StmItem item;
        return parseStmLine(line, item);
      });
    }
  }
  // "time | id | ..." lines.
  const auto logLine = [](const std::string& line) {
    const size_t bar = line.find(" | ");
    return bar != std::string::npos && bar > 0 && line.find_first_not_of("0123456789") == bar;
  };
  expectWholeLines(root + "/meta/deletions.log", logLine);
  expectWholeLines(root + "/meta/compress.log", logLine);
  // History files are records, not lines: each starts with a record head and
  // the file ends with a line feed.
  if (fs::exists(root + "/history", ec)) {
    for (const auto& f : fs::directory_iterator(root + "/history", ec)) {
      if (isTemporaryName(f.path().filename().string())) continue;  // a staged first record
      const std::string bytes = test::readAll(f.path().string());
      EXPECT_EQ(bytes.rfind("---\n[superseded at ", 0), 0u) << f.path();
      EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n') << "history record cut short in " << f.path();
    }
  }
}

std::set<std::string> idsOf(const std::vector<MemoryEntry>& entries) {
  std::set<std::string> ids;
  for (const MemoryEntry& e : entries) ids.insert(e.id);
  return ids;
}

// All checks after one kill. `before` are the ids that existed when the
// process started; each must still be in exactly one place.
void expectSoundStore(const Runner& runner, const std::string& root, const std::set<std::string>& before,
                      const std::string& what) {
  SCOPED_TRACE(what);
  const Placement p = inspectEntries(root);
  for (const auto& [id, files] : p.places) {
    EXPECT_EQ(files.size(), 1u) << id << " is in " << files.size() << " places: " << files[0] << " "
                                << files.back();
  }
  for (const std::string& id : before) EXPECT_EQ(p.places.count(id), 1u) << "memory " << id << " lost";

  // The scans read exactly the entry files: no leftover counts as an entry.
  std::vector<MemoryEntry> tree, other;
  EXPECT_TRUE(scanLtm(root, tree));
  EXPECT_TRUE(scanEntries(root + "/archive", other));
  EXPECT_TRUE(scanEntries(root + "/pending", other));
  std::set<std::string> scanned;
  for (const auto& list : {&tree, &other}) {
    for (const MemoryEntry& e : *list) scanned.insert(e.path);
  }
  EXPECT_EQ(scanned, p.entryFiles);

  expectWholeJournals(root);

  const test::RunResult r = runner.run({"rebuild", root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "rebuilt entries=" + std::to_string(tree.size()) + "\n");
  std::vector<IndexEntry> rows;
  EXPECT_TRUE(loadEntries(indexPath(root), rows));
  std::set<std::string> indexed;
  for (const IndexEntry& row : rows) indexed.insert(row.id);
  EXPECT_EQ(indexed, idsOf(tree));
}

std::set<std::string> idsInStore(const std::string& root) {
  std::set<std::string> ids;
  for (const auto& [id, files] : inspectEntries(root).places) ids.insert(id);
  return ids;
}

// ---- Stores to work on ----

const char* const kTexts[] = {
    "tom repaired the office printer today. the printer is fixed and tom is happy. i do print again",
    "tom repaired the office printer today",
    "my dog is a puppy and the cat is a pet. the dogs eat and the cat is warm. my puppy is happy",
    "my dog is a puppy",
    "the weather is sunny and warm. rain is how the weather is. i do like sunny weather",
    "rain and warm weather",
    "i eat pasta and pizza. the food is warm. pasta is my food",
    "reset the account password. the login is reset. my account is fine",
    "how do i reset my password",
    "tom fixes the office printer",
};
constexpr size_t kTextCount = sizeof kTexts / sizeof kTexts[0];

void putEntry(const std::string& root, const std::string& id, const std::string& body, int64_t idleSeconds,
              const std::string& type = "fact", int level = 0, bool archived = false) {
  MemoryEntry e;
  e.id = id;
  e.domain = "work";
  e.cluster = "work";
  e.type = type;
  e.level = level;
  e.state = archived ? "archive" : "ltm";
  e.created = nowSeconds() - idleSeconds - 100;
  e.last_read = nowSeconds() - idleSeconds;
  const bool ok = archived ? writeEntryFileAt(archivePath(root, id), e, body) : writeEntryFile(root, e, body);
  ASSERT_TRUE(ok) << id;
}

void resetRoot(const std::string& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
}

// ---- One maintenance pass or import, killed on a prepared store ----

struct PassCase {
  const char* name;
  // Fills a fresh root; `file` is a scratch path for an input file.
  std::function<void(const std::string& root, const std::string& file)> prepare;
  std::function<std::vector<std::string>(const std::string& root, const std::string& file)> args;
  // A full run on the prepared store must print this: the store does give
  // the pass work to be interrupted in.
  std::function<bool(const std::string& out)> didWork;
};

bool lacks(const std::string& out, const std::string& part) {
  return out.find(part) == std::string::npos;
}

const PassCase kPassCases[] = {
    {"forget",
     [](const std::string& root, const std::string&) {
       for (int i = 0; i < 40; ++i) {
         // Long texts compress, short ones and the last level are archived.
         putEntry(root, "f" + std::to_string(i), kTexts[i % kTextCount], 400 * kDay, i % 9 == 4 ? "rule" : "fact",
                  i % 7 == 3 ? 3 : 0);
       }
       putEntry(root, "fresh", "my dog is a puppy", 3600);
     },
     [](const std::string& root, const std::string&) { return std::vector<std::string>{"forget", root}; },
     [](const std::string& out) { return lacks(out, "compressed=0") && lacks(out, "archived=0"); }},
    {"sweep",
     [](const std::string& root, const std::string&) {
       for (int i = 0; i < 40; ++i) {
         putEntry(root, "t" + std::to_string(i), kTexts[i % kTextCount], i % 5 == 0 ? 10 : 120,
                  i % 4 == 0 ? "fact" : "temp");
       }
     },
     [](const std::string& root, const std::string&) { return std::vector<std::string>{"sweep", root}; },
     [](const std::string& out) { return lacks(out, "archived 0 "); }},
    {"cluster",
     [](const std::string& root, const std::string&) {
       for (int i = 0; i < 40; ++i) putEntry(root, "c" + std::to_string(i), kTexts[i % kTextCount], kDay);
     },
     [](const std::string& root, const std::string&) { return std::vector<std::string>{"cluster", root}; },
     [](const std::string& out) { return lacks(out, "moved 0 "); }},
    {"revive",
     [](const std::string& root, const std::string&) {
       for (int i = 0; i < 40; ++i) {
         // Printer texts come back for the query below, the others stay.
         const bool printer = i % 3 == 0;
         putEntry(root, "a" + std::to_string(i), printer ? kTexts[(i / 3) % 2 == 0 ? 1 : 9] : "my dog is a puppy",
                  30 * kDay, "fact", i % 4, true);
       }
       putEntry(root, "live", "rain and warm weather", kDay);
     },
     [](const std::string& root, const std::string&) {
       return std::vector<std::string>{"revive", "tom repaired the office printer", root};
     },
     [](const std::string& out) { return lacks(out, "revived=0"); }},
    {"import",
     [](const std::string& root, const std::string& file) {
       for (int i = 0; i < 8; ++i) putEntry(root, "base" + std::to_string(i), kTexts[i], kDay);
       std::string lines;
       for (int i = 0; i < 60; ++i) {
         // Every fourth record repeats a stored text and merges into it.
         const std::string text = i % 4 == 0 ? std::string(kTexts[(i / 4) % 8])
                                             : std::string(kTexts[i % kTextCount]) + " line " + std::to_string(i);
         lines += "{\"id\":\"i" + std::to_string(i) + "\",\"domain\":\"work\",\"type\":\"fact\",\"text\":\"" + text +
                  "\",\"importance\":0.6,\"age_hours\":2}\n";
       }
       test::writeAll(file, lines);
     },
     [](const std::string& root, const std::string& file) {
       return std::vector<std::string>{"import", file, root};
     },
     [](const std::string& out) { return lacks(out, "imported=0") && lacks(out, "merged=0"); }},
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class CrashPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(CrashPass, KilledAnywhereLeavesASoundStore) {
  const PassCase& c = GetParam();
  CommandSandbox box;
  const Runner runner = commandRunner(box);
  const std::string root = box.root();
  const std::string file = box.cwd() + "/memories.jsonl";
  std::mt19937 rng(crashSeed() ^ std::hash<std::string>{}(c.name));

  // A full run shows how long the pass takes and that it has work to do.
  resetRoot(root);
  c.prepare(root, file);
  ASSERT_EQ(runner.run({"rebuild", root}).status, 0);
  test::RunResult full;
  const auto runTime = runner.timed(c.args(root, file), "", full);
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_TRUE(c.didWork(full.out)) << full.out;
  expectSoundStore(runner, root, idsInStore(root), std::string(c.name) + " full run");

  Tally tally{c.name};
  for (int round = 0; round < roundsPerOperation() && !HasFailure(); ++round) {
    resetRoot(root);
    c.prepare(root, file);
    ASSERT_EQ(runner.run({"rebuild", root}).status, 0);
    const std::set<std::string> before = idsInStore(root);
    const auto delay = randomDelay(rng, runTime);
    tally.add(test::runAndKill(c.args(root, file), runner.env, "", runner.cwd, runner.program, delay));
    expectSoundStore(runner, root, before,
                     std::string(c.name) + " round " + std::to_string(round) + " delay_us=" +
                         std::to_string(delay.count()));
    // The pass run again on what the kill left finishes cleanly too.
    if (round % 3 == 2) {
      const test::RunResult again = runner.run(c.args(root, file));
      EXPECT_EQ(again.status, 0) << again.err;
      expectSoundStore(runner, root, before, std::string(c.name) + " rerun " + std::to_string(round));
    }
  }
  tally.report();
}

INSTANTIATE_TEST_SUITE_P(Passes, CrashPass, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Long-term writes, one process after another into one root ----

TEST(CrashWrite, LtmwriteLoopKilledAnywhere) {
  CommandSandbox box;
  const Runner runner = commandRunner(box);
  const std::string root = box.root();
  std::mt19937 rng(crashSeed() ^ 0x5157u);
  const auto write = [](int n) {
    // Every third write repeats an earlier text and supersedes that memory.
    const std::string text = n % 3 == 2 ? std::string(kTexts[(n / 3) % kTextCount])
                                        : std::string(kTexts[n % kTextCount]) + " line " + std::to_string(n);
    return std::vector<std::string>{"ltmwrite", "w" + std::to_string(n), "work", "fact", "0.6", "0", text};
  };
  test::RunResult full;
  const auto runTime = runner.timed(write(1000), "", full);
  ASSERT_EQ(full.status, 0) << full.err;

  Tally tally{"ltmwrite"};
  const int rounds = roundsPerOperation() * 2;
  for (int n = 0; n < rounds && !HasFailure(); ++n) {
    const std::set<std::string> before = idsInStore(root);
    const auto delay = randomDelay(rng, runTime);
    tally.add(test::runAndKill(write(n), runner.env, "", runner.cwd, runner.program, delay));
    expectSoundStore(runner, root, before, "ltmwrite " + std::to_string(n) + " delay_us=" +
                                               std::to_string(delay.count()));
  }
  EXPECT_FALSE(idsInStore(root).empty());
  tally.report();
}

// ---- Serve mode with a stream of writes and journal appends ----

TEST(CrashWrite, ServeWriteStreamKilledAnywhere) {
  ServeSandbox box;
  const Runner runner = serveRunner(box);
  const std::string root = box.root();
  std::mt19937 rng(crashSeed() ^ 0x5e7eu);
  std::string input;
  for (int i = 0; i < 40; ++i) {
    // New memories, repeated texts that supersede, and short-term appends.
    const std::string text = i % 4 == 3 ? std::string(kTexts[(i / 4) % kTextCount])
                                        : std::string(kTexts[i % kTextCount]) + " line " + std::to_string(i);
    input += "{\"op\":\"write\",\"id\":\"s" + std::to_string(i) + "\",\"domain\":\"work\",\"text\":\"" + text + "\"}\n";
    if (i % 5 == 0) {
      input += "{\"op\":\"stm\",\"domain\":\"work\",\"session\":\"s1\",\"force\":true,\"text\":\"" + text + "\"}\n";
    }
  }
  input += "{\"op\":\"shutdown\"}\n";
  ASSERT_LT(input.size(), 60000u);
  const auto prepare = [&] {
    resetRoot(root);
    for (int i = 0; i < 6; ++i) putEntry(root, "base" + std::to_string(i), kTexts[i], kDay);
    ASSERT_EQ(runner.run({"rebuild", root}).status, 0);
  };
  const std::vector<std::string> args = {"serve", root, box.indexPath(), "1", "0"};

  prepare();
  test::RunResult full;
  const auto runTime = runner.timed(args, input, full);
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_NE(full.out.find("\"result\":2"), std::string::npos) << full.out;  // some writes superseded
  expectSoundStore(runner, root, idsInStore(root), "serve full run");

  Tally tally{"serve"};
  for (int round = 0; round < roundsPerOperation() && !HasFailure(); ++round) {
    prepare();
    const std::set<std::string> before = idsInStore(root);
    const auto delay = randomDelay(rng, runTime);
    tally.add(test::runAndKill(args, runner.env, input, runner.cwd, runner.program, delay));
    expectSoundStore(runner, root, before,
                     "serve round " + std::to_string(round) + " delay_us=" + std::to_string(delay.count()));
  }
  tally.report();
}

}  // namespace
}  // namespace mnemora
