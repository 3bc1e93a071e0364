// The service and command-line commands on one memory root at the same time,
// as a host runs them: serve answers a steady stream of requests while
// ltmwrite, touch, hebb and stmadd run beside it in other processes. Nothing
// may be lost (events, edges, journal lines, memory files), every request
// gets its one reply, and a memory a command wrote shows up in the service.
//
// MNEMORA_CONCURRENCY_ROUNDS raises the load for a long manual run (default
// 6 rounds; each round is 5 commands and 5+ requests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

int rounds() {
  const char* v = std::getenv("MNEMORA_CONCURRENCY_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 6;
}

// Texts the tiny model keeps apart (every pair below 0.85, so no write
// supersedes another): single topic words, then pairs of them. Past the end
// the list repeats, and a repeated text supersedes its earlier twin.
std::vector<std::string> distinctTexts() {
  const char* words[] = {"printer", "print", "office", "fix",     "fixes",    "repair", "repaired", "tom",   "dog",
                         "dogs",    "puppy", "cat",    "pet",     "weather",  "sunny",  "rain",     "warm",  "food",
                         "pasta",   "pizza", "eat",    "password", "reset",   "account", "login"};
  std::vector<std::string> candidates(std::begin(words), std::end(words));
  for (size_t i = 0; i < std::size(words); ++i) {
    for (size_t j = i + 1; j < std::size(words); ++j) candidates.push_back(std::string(words[i]) + " " + words[j]);
  }
  test::FixtureModels models;
  if (!models.ok) return {};
  std::vector<std::string> chosen;
  std::vector<std::vector<float>> vectors;
  for (const std::string& text : candidates) {
    std::vector<float> v = embedText(*models.tokenizer, *models.embedder, text);
    bool apart = !v.empty();
    for (const auto& u : vectors) apart = apart && similarity(v, u) < 0.85;
    if (!apart) continue;
    chosen.push_back(text);
    vectors.push_back(std::move(v));
  }
  return chosen;
}

struct CliJob {
  std::vector<std::string> args;
  std::string writtenId;  // set for ltmwrite
};

struct RunningJob {
  CliJob job;
  test::LiveProcess process;
  std::string errPath;
};

class ServeBesideCommands : public ::testing::Test {
 protected:
  // Sends one request and checks its reply: the next line, the same op and
  // seq, and no error. Returns the reply (empty on failure).
  json call(json request, const std::string& allowedError = "") {
    request["seq"] = std::to_string(seq_);
    const std::string op = request["op"];
    ++seq_;
    ++requests_;
    if (!serve_.writeLine(request.dump())) {
      ADD_FAILURE() << "serve input closed at " << request.dump();
      return json::object();
    }
    // Passes print their progress lines ("[...") ahead of the reply.
    std::string line;
    do {
      if (!serve_.readLine(line, 120000)) {
        ADD_FAILURE() << "no reply to " << request.dump();
        return json::object();
      }
      if (!line.empty() && line[0] == '[') ++progressLines_;
    } while (!line.empty() && line[0] == '[');
    json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
      ADD_FAILURE() << "bad reply line " << line;
      return json::object();
    }
    EXPECT_EQ(reply.value("seq", ""), request["seq"]) << line;
    EXPECT_EQ(reply.value("op", ""), op) << line;
    if (reply.value("error", allowedError) != allowedError) ADD_FAILURE() << request.dump() << " -> " << line;
    return reply;
  }

  test::ServeSandbox box{true, true};
  test::TempDir logs;
  test::LiveProcess serve_;
  int seq_ = 1;
  int requests_ = 0;
  int progressLines_ = 0;
};

TEST_F(ServeBesideCommands, NothingIsLostAndEveryRequestIsAnswered) {
  const int n = rounds();
  const std::vector<std::string> texts = distinctTexts();
  ASSERT_GT(texts.size(), 40u) << "fixture model did not load";
  size_t nextText = 0;
  auto takeText = [&] { return texts[nextText++ % texts.size()]; };
  const bool textsRepeat = static_cast<size_t>(3 + 2 * n) > texts.size();

  ASSERT_TRUE(box.startServe(serve_, logs / "serve.err"));
  const std::string db = box.indexPath();
  const std::vector<std::string> seeds = {"seed0", "seed1", "seed2"};
  for (const std::string& id : seeds) {
    json r = call({{"op", "write"}, {"id", id}, {"domain", "work"}, {"text", takeText()}});
    ASSERT_EQ(r.value("result", 0), 1) << r.dump();
  }

  // A rebuild creates the tables the edge writers need.
  {
    test::LiveProcess rebuild;
    ASSERT_TRUE(box.startCommand(rebuild, {"rebuild", box.root(), db, "1"}, logs / "rebuild.err"));
    ASSERT_EQ(rebuild.wait(), 0) << test::readAll(logs / "rebuild.err");
  }

  // What must be on record afterwards.
  std::map<std::string, int> touches;          // seed id -> touches from either side
  std::vector<std::string> writtenIds;         // every ltmwrite and serve write
  std::multiset<std::string> journalTexts;     // every line appended to stm/global/shared
  std::map<std::pair<std::string, std::string>, int> hebbSteps;

  // The commands: five per round, at most four running at once.
  std::deque<CliJob> jobs;
  for (int r = 0; r < n; ++r) {
    const std::string id = "cli" + std::to_string(r);
    jobs.push_back({{"ltmwrite", id, "work", "fact", "0.6", "0", takeText()}, id});
    const std::string& seed = seeds[static_cast<size_t>(r) % seeds.size()];
    jobs.push_back({{"touch", seed, box.root()}, ""});
    ++touches[seed];
    jobs.push_back({{"hebb", db, "ha", "hb", "2"}, ""});
    hebbSteps[{"ha", "hb"}] += 2;
    const std::string pa = "p" + std::to_string(r), pb = "q" + std::to_string(r);
    const int times = 1 + r % 3;
    jobs.push_back({{"hebb", db, pa, pb, std::to_string(times)}, ""});
    hebbSteps[{pa, pb}] += times;
    const std::string line = "cli " + std::to_string(r) + " 改 config/path";
    jobs.push_back({{"stmadd", "global", "shared", line}, ""});
    journalTexts.insert(line);
  }
  const size_t commandCount = jobs.size();

  // The requests: five per round; a command's memory is fetched by the
  // request after the command ended.
  std::deque<json> requests;
  for (int r = 0; r < n; ++r) {
    const std::string id = "sv" + std::to_string(r);
    requests.push_back({{"op", "write"}, {"id", id}, {"domain", "work"}, {"text", takeText()}});
    writtenIds.push_back(id);
    requests.push_back({{"op", "query"}, {"text", texts[static_cast<size_t>(r) % texts.size()]}});
    const std::string& seed = seeds[static_cast<size_t>(r + 1) % seeds.size()];
    requests.push_back({{"op", "touch"}, {"id", seed}});
    ++touches[seed];
    const std::string line = "serve " + std::to_string(r) + " 改 config/path";
    requests.push_back({{"op", "stm"}, {"domain", "global"}, {"session", "shared"}, {"text", line}});
    journalTexts.insert(line);
    requests.push_back({{"op", "list"}});
  }
  for (const CliJob& j : jobs) {
    if (!j.writtenId.empty()) writtenIds.push_back(j.writtenId);
  }

  std::vector<std::unique_ptr<RunningJob>> running;
  std::deque<std::pair<std::string, int>> toFetch;
  int staleGets = 0;
  int jobNumber = 0, commandsOk = 0, concurrentRequests = 0;
  auto reap = [&] {
    for (size_t i = 0; i < running.size();) {
      RunningJob& rj = *running[i];
      if (!rj.process.finished()) {
        ++i;
        continue;
      }
      std::string out;
      const int status = rj.process.wait(&out);
      EXPECT_EQ(status, 0) << rj.job.args[0] << " " << rj.job.args[1] << "\n" << out << test::readAll(rj.errPath);
      if (status == 0) ++commandsOk;
      EXPECT_EQ(test::readAll(rj.errPath).find("locked"), std::string::npos) << test::readAll(rj.errPath);
      if (status == 0 && !rj.job.writtenId.empty()) toFetch.push_back({rj.job.writtenId, 0});
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  while (!jobs.empty() || !running.empty() || !requests.empty() || !toFetch.empty()) {
    while (!jobs.empty() && running.size() < 4) {
      auto rj = std::make_unique<RunningJob>();
      rj->job = jobs.front();
      jobs.pop_front();
      rj->errPath = logs / ("cmd" + std::to_string(jobNumber++) + ".err");
      ASSERT_TRUE(box.startCommand(rj->process, rj->job.args, rj->errPath));
      running.push_back(std::move(rj));
    }
    const bool besideCommands = !running.empty();
    json reply;
    if (!toFetch.empty()) {
      // The command has ended: its memory must show up in the service. The
      // cache notices other writers by the index file and its write-ahead
      // log; a checkpoint within the same tick of the file clock as the
      // previous check, leaving the index file's size as it was, can still
      // hide a write until the next change. So a miss is counted and asked
      // again, and must clear within a few requests.
      auto [id, tries] = toFetch.front();
      toFetch.pop_front();
      reply = call({{"op", "get"}, {"id", id}}, "not found");
      if (reply.contains("error")) {
        ++staleGets;
        if (tries < 20) {
          toFetch.push_back({id, tries + 1});
        } else {
          ADD_FAILURE() << id << " never showed up in the service";
        }
      } else {
        EXPECT_EQ(reply.value("id", ""), id);
      }
    } else if (!requests.empty()) {
      json request = requests.front();
      requests.pop_front();
      reply = call(request);
      const std::string op = request["op"];
      if (op == "write") {
        const int result = reply.value("result", 0);
        EXPECT_TRUE(result == 1 || (textsRepeat && result == 2)) << reply.dump();
      } else if (op == "touch") {
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
      } else if (op == "stm") {
        EXPECT_EQ(reply.value("accepted", false), true) << reply.dump();
      } else if (op == "query") {
        EXPECT_TRUE(reply.contains("matches")) << reply.dump();
      } else if (op == "list") {
        EXPECT_TRUE(reply.contains("entries")) << reply.dump();
      }
    } else if (besideCommands) {
      // Nothing planned is left: keep the service busy until the commands end.
      reply = call({{"op", "query"}, {"text", texts[static_cast<size_t>(requests_) % texts.size()]}});
      usleep(1000);
    }
    if (besideCommands) ++concurrentRequests;
    reap();
    if (requests.empty() && toFetch.empty() && jobs.empty() && !running.empty()) usleep(2000);
  }
  json bye = call({{"op", "shutdown"}});
  EXPECT_EQ(serve_.wait(), 0);
  std::string line;
  EXPECT_FALSE(serve_.readLine(line, 0)) << "output after the last reply: " << line;
  const std::string serveErr = test::readAll(logs / "serve.err");
  EXPECT_EQ(serveErr.find("locked"), std::string::npos) << serveErr;

  // Every memory is on disk and in the index, with exactly one write event.
  std::vector<MemoryEntry> entries;
  ASSERT_TRUE(scanLtm(box.root(), entries));
  std::set<std::string> onDisk;
  for (const MemoryEntry& e : entries) onDisk.insert(e.id);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(db, rows));
  std::set<std::string> indexed;
  for (const IndexEntry& r : rows) indexed.insert(r.id);
  size_t expectedEvents = seeds.size();
  for (const std::string& id : writtenIds) {
    std::vector<Event> events;
    ASSERT_TRUE(listEvents(db, id, 0, events));
    ASSERT_EQ(events.size(), 1u) << id;
    ++expectedEvents;
    if (events[0].type == "created") {
      EXPECT_TRUE(onDisk.count(id)) << id;
      EXPECT_TRUE(indexed.count(id)) << id;
    } else {
      // Only a repeated text may merge into its twin, which stays.
      EXPECT_TRUE(textsRepeat) << id << " " << events[0].type << " " << events[0].detail;
      EXPECT_EQ(events[0].type, "superseded");
      const std::string target = events[0].detail.substr(12, events[0].detail.find(' ', 12) - 12);
      EXPECT_TRUE(onDisk.count(target)) << events[0].detail;
    }
  }
  // Every touch logged its read.
  for (const auto& [seed, count] : touches) {
    std::vector<Event> events;
    ASSERT_TRUE(listEvents(db, seed, 0, events));
    int reads = 0;
    for (const Event& e : events) reads += e.type == "read";
    EXPECT_EQ(reads, count) << seed;
    expectedEvents += static_cast<size_t>(count);
  }
  std::vector<Event> all;
  ASSERT_TRUE(listEvents(db, "", 0, all));
  EXPECT_EQ(all.size(), expectedEvents);

  // Every Hebbian step landed: the first makes 0.5, each further one adds
  // a tenth of the gap to 1.
  std::vector<Edge> edges;
  ASSERT_TRUE(loadEdges(db, edges));
  for (const auto& [pair, steps] : hebbSteps) {
    const Edge* found = nullptr;
    for (const Edge& e : edges) {
      if (e.a == pair.first && e.b == pair.second) found = &e;
    }
    ASSERT_NE(found, nullptr) << pair.first << "-" << pair.second;
    EXPECT_NEAR(found->w, 1.0 - 0.5 * std::pow(1.0 - kHebbRate, steps - 1), 1e-5) << pair.first << " " << steps;
  }

  // Every journal line is there once, whole.
  std::istringstream journal(test::readAll(stmPath(box.root(), "global", "shared")));
  std::multiset<std::string> found;
  for (std::string l; std::getline(journal, l);) {
    StmItem item;
    ASSERT_TRUE(parseStmLine(l, item)) << "torn line: " << l;
    found.insert(item.text);
  }
  EXPECT_EQ(found, journalTexts);

  std::printf("[concurrency] rounds=%d commands=%zu (ok %d) requests=%d (%d beside running commands)\n", n,
              commandCount, commandsOk, requests_, concurrentRequests);
  // One "[touch]" line per touch request; a repeated text adds "[supersede]" lines.
  if (!textsRepeat) {
    EXPECT_EQ(progressLines_, n);
  }
  std::printf("[concurrency] events=%zu memories=%zu edges=%zu journal_lines=%zu stale_gets=%d\n", all.size(),
              onDisk.size(), edges.size(), found.size(), staleGets);
}

}  // namespace
}  // namespace mnemora
