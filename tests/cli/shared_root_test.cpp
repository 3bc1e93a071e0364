// Several processes on one memory root, as a host runs them: commands from
// scripts and schedulers beside one or two services. Every acknowledged
// update must survive: each text stored somewhere (an entry, a history
// record or a version), each read counted, each journal item consolidated or
// still in its journal, each acknowledged write in the index. One writer at
// a time holds the root's lock; a writer that cannot get it says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Loaded on first use and shared by all tests in this process, since the helpers below embed
// hundreds of texts.
test::FixtureModels& models() {
  static test::FixtureModels m;
  return m;
}

// Measured in the test process with the fixture model, so texts can be picked by similarity before
// any command runs.
double sim(const std::string& a, const std::string& b) {
  return similarity(embedText(*models().tokenizer, *models().embedder, a),
                    embedText(*models().tokenizer, *models().embedder, b));
}

// Texts the tiny model keeps apart (every pair below 0.85) that the gate
// accepts (adjacent letters and a digit): topic words and pairs of them,
// each with a number.
std::vector<std::string> distinctTexts() {
  const char* words[] = {"printer", "office", "fix",    "repair",   "tom",   "dog",     "puppy",
                         "cat",     "pet",    "weather", "sunny",   "rain",  "food",    "pasta",
                         "pizza",   "eat",    "password", "reset",  "login", "account", "warm"};
  std::vector<std::string> candidates;
  // The single words come first, so they are preferred: a pair is taken only if it stays apart
  // from every text chosen before it. The 21 words give 21 singles and 210 pairs, 231 candidates
  // in all.
  for (size_t i = 0; i < std::size(words); ++i) candidates.push_back(std::string(words[i]) + " 7");
  for (size_t i = 0; i < std::size(words); ++i) {
    for (size_t j = i + 1; j < std::size(words); ++j) {
      candidates.push_back(std::string(words[i]) + " " + words[j] + " 7");
    }
  }
  std::vector<std::string> chosen;
  std::vector<std::vector<float>> vectors;
  for (const std::string& text : candidates) {
    std::vector<float> v = embedText(*models().tokenizer, *models().embedder, text);
    // An empty vector means that embedding failed. Such texts are dropped, so without a working
    // model the list comes back empty and the size checks in the tests report it.
    bool apart = !v.empty() && gateScore(text) >= kGateAccept;
    // Comparing with every text chosen so far is enough to keep all pairs below 0.85, as each pair
    // is checked when its later member arrives.
    for (const auto& u : vectors) apart = apart && similarity(v, u) < 0.85;
    if (!apart) continue;
    chosen.push_back(text);
    vectors.push_back(std::move(v));
  }
  return chosen;
}

// Variants of one sentence that the tiny model puts above 0.9 from each
// other: a long-term write of any of them supersedes another.
std::vector<std::string> nearDuplicates(size_t n) {
  // n includes this sentence and must be at least 2, because the size is first checked after an
  // extra has been tried. With eight extras at most 9 texts can come back, and fewer if some are
  // not close enough, so callers check the size.
  const std::string base = "tom repaired the office printer";
  std::vector<std::string> chosen{base};
  // Restatements only (function words, punctuation): a text that adds a
  // fact ("today", "twice") is kept beside the others, not merged.
  for (const char* extra : {".", "!", " then", " too", " just then", " so", " then too", " too then"}) {
    const std::string text = base + extra;
    bool close = true;
    // The bar of 0.92 leaves a margin over the 0.9 promised above. Each text is compared with all
    // the chosen ones, because in a parallel run any of them may be the one stored when another
    // arrives.
    for (const std::string& c : chosen) close = close && sim(text, c) > 0.92;
    if (close) chosen.push_back(text);
    if (chosen.size() == n) break;
  }
  return chosen;
}

class SharedRoot : public ::testing::Test {
 protected:
  // Commands started at once, each beside all the others; returns when all
  // have ended. Output and status per command.
  struct Finished {
    // Stays -1 until the process has been waited for.
    int status = -1;
    std::string out;
    std::string err;
  };
  // All processes are started in the first loop and none is waited for until the second; joining
  // the loops would run the commands one after another and test nothing. Results keep the order of
  // the commands, whichever ends first.
  std::vector<Finished> runTogether(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::unique_ptr<test::LiveProcess>> procs;
    std::vector<std::string> errs;
    for (const auto& args : commands) {
      // Held by pointer so that a growing vector does not move a running process.
      procs.push_back(std::make_unique<test::LiveProcess>());
      // The counter gives each process its own error file, also across several calls in one test.
      errs.push_back(logs / ("cmd" + std::to_string(counter_++) + ".err"));
      EXPECT_TRUE(box.startCommand(*procs.back(), args, errs.back()));
    }
    std::vector<Finished> done(commands.size());
    for (size_t i = 0; i < procs.size(); ++i) {
      done[i].status = procs[i]->wait(&done[i].out);
      done[i].err = test::readAll(errs[i]);
    }
    return done;
  }
  // Returns a copy, so the result outlives the temporary list.
  Finished runOne(const std::vector<std::string>& args) { return runTogether({args})[0]; }

  // Everything a text may be kept in: entry bodies of the live tree, history
  // records, versions and journals, as one searchable text.
  std::string everythingKept() const {
    // A snapshot for substring searches, meant to be taken once the writers have ended. It
    // includes the journals, so finding a text here does not show that it was consolidated;
    // journalsText tells the two apart.
    std::string all;
    for (const char* area : {"ltm", "history", "meta/versions", "stm"}) {
      std::error_code ec;
      const std::string dir = box.root() + "/" + area;
      if (!fs::exists(dir, ec)) continue;
      // With the error code passed, a file or directory that vanishes during the walk ends the
      // loop instead of throwing.
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file()) all += test::readAll(it->path().string()) + "\n";
      }
    }
    return all;
  }
  std::string journalsText() const {
    std::string all;
    std::error_code ec;
    const std::string dir = box.root() + "/stm";
    if (!fs::exists(dir, ec)) return all;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) all += test::readAll(it->path().string());
    }
    return all;
  }
  // Read from the entry files, not from the index, so the tests see what is really on disk.
  std::vector<MemoryEntry> live() const {
    std::vector<MemoryEntry> entries;
    EXPECT_TRUE(scanLtm(box.root(), entries));
    return entries;
  }
  MemoryEntry liveEntry(const std::string& id) const {
    for (const MemoryEntry& e : live()) {
      if (e.id == id) return e;
    }
    // The test is marked as failed, but the caller goes on with a default entry.
    ADD_FAILURE() << "no entry file for " << id;
    return MemoryEntry{};
  }
  // Reads the journal and writes it back whole, so a line added by another process in between
  // would be lost. Call it only before the commands or services start.
  void appendJournal(const std::string& session, const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& t : texts) bytes += formatStmLine(nowSeconds(), 1.5f, t);
    const std::string path = stmPath(box.root(), "work", session);
    test::writeAll(path, test::exists(path) ? test::readAll(path) + bytes : bytes);
  }

  // A service on the same root, answering requests one line at a time.
  struct Service {
    test::LiveProcess process;
    int seq = 0;
    // Sends one request and takes the next reply as its answer, without comparing seq. Requests
    // sent directly with writeLine must therefore have their replies read before this is used
    // again.
    json call(json request) {
      request["seq"] = std::to_string(++seq);
      EXPECT_TRUE(process.writeLine(request.dump()));
      return reply();
    }
    json reply() {
      std::string line;
      do {
        // A service that has ended or hangs gives a failure and an empty object instead of
        // blocking the test for good.
        if (!process.readLine(line, 120000)) {
          ADD_FAILURE() << "no reply";
          return json::object();
        }
      } while (!line.empty() && line[0] == '[');  // progress lines of the passes
      // Parsing without exceptions: bad JSON gives a discarded value, which is not an object and
      // so fails the next check with the line shown.
      json r = json::parse(line, nullptr, false);
      EXPECT_TRUE(r.is_object()) << line;
      return r.is_object() ? r : json::object();
    }
  };
  void startService(Service& s) {
    // A fatal failure here leaves only this helper; the calling test continues with a service that
    // did not start.
    ASSERT_TRUE(box.startServe(s.process, logs / ("serve" + std::to_string(counter_++) + ".err")));
  }

  test::ServeSandbox box{true, true};
  test::TempDir logs;
  int counter_ = 0;
};

TEST_F(SharedRoot, ConsolidationsInTheSameSecondKeepEverySession) {
  const std::vector<std::string> texts = distinctTexts();
  // Must come before the slices below, which would run past the end of a shorter list.
  ASSERT_GE(texts.size(), 12u) << "fixture model did not load";
  std::vector<std::string> s1(texts.begin(), texts.begin() + 6), s2(texts.begin() + 6, texts.begin() + 12);
  appendJournal("s1", s1);
  appendJournal("s2", s2);
  // Both sessions belong to one domain and are merged at the same moment, so the two runs compete
  // for the same new ids and files.
  const auto done = runTogether({{"stmmerge", "work", "s1", box.root()}, {"stmmerge", "work", "s2", box.root()}});
  for (const auto& d : done) EXPECT_EQ(d.status, 0) << d.out << d.err;
  const std::string kept = everythingKept();
  const std::string journals = journalsText();
  for (size_t i = 0; i < 12; ++i) {
    // Together the two checks prove the move: the text is kept somewhere, and that place is not
    // the journal.
    EXPECT_NE(kept.find(texts[i]), std::string::npos) << texts[i];
    // A consolidated item leaves its journal.
    EXPECT_EQ(journals.find(texts[i]), std::string::npos) << texts[i];
  }
  // Two runs in one second never share an id, so no group was skipped.
  std::set<std::string> ids;
  // insert gives second = false for an id seen before, so two files with the same id fail here.
  for (const MemoryEntry& e : live()) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
  for (const std::string& id : ids) {
    std::vector<Event> events;
    listEvents(box.indexPath(), id, 0, events);
    for (const Event& e : events) EXPECT_NE(e.type, "skipped") << id;
  }
}

TEST_F(SharedRoot, ParallelSupersessionsOfOneMemoryKeepEveryText) {
  const std::vector<std::string> variants = nearDuplicates(5);
  ASSERT_EQ(variants.size(), 5u) << "fixture model has no five near-duplicates";
  ASSERT_EQ(runOne({"ltmwrite", "base", "work", "fact", "0.5", "0", variants[0]}).status, 0);
  std::vector<std::vector<std::string>> writes;
  // Starts at 1 because variant 0 is already stored as "base"; the other four race to replace it.
  for (size_t i = 1; i < variants.size(); ++i) {
    writes.push_back({"ltmwrite", "v" + std::to_string(i), "work", "fact", "0.5", "0", variants[i]});
  }
  for (const auto& d : runTogether(writes)) {
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out.rfind("[supersede] ", 0), 0u) << d.out;
  }
  const std::vector<MemoryEntry> entries = live();
  ASSERT_EQ(entries.size(), 1u);
  // A supersession keeps the older memory's id, so v1 to v4 never become entries, whatever order
  // the writers get the lock in.
  EXPECT_EQ(entries[0].id, "base");
  EXPECT_EQ(entries[0].reads, 4);  // one per supersession
  const std::string history = test::readAll(historyPath(box.root(), "base"));
  for (const std::string& text : variants) {
    const bool inEntry = entries[0].body == text;
    // Both ends are needed: the sentence itself is the beginning of every other variant, so a
    // plain search for it would also match "printer." or "printer too".
    const bool inHistory = history.find("]\n" + text + "\n") != std::string::npos;
    // On two bools != means exactly one: the last text written is the body and the others are in
    // the history. A text in neither was lost, and one in both was recorded twice.
    EXPECT_TRUE(inEntry != inHistory) << text << "\n" << history;
  }
}

TEST_F(SharedRoot, ParallelNearIdenticalNewWritesMakeOneMemory) {
  const std::vector<std::string> variants = nearDuplicates(4);
  ASSERT_EQ(variants.size(), 4u);
  std::vector<std::vector<std::string>> writes;
  for (size_t i = 0; i < variants.size(); ++i) {
    writes.push_back({"ltmwrite", "n" + std::to_string(i), "work", "fact", "0.5", "0", variants[i]});
  }
  int superseded = 0;
  for (const auto& d : runTogether(writes)) {
    EXPECT_EQ(d.status, 0) << d.err;
    // Adds 1 for an output that starts with the marker and 0 otherwise.
    superseded += d.out.rfind("[supersede] ", 0) == 0;
  }
  // Whichever of the four gets the lock first creates the memory, and the other three must find it
  // and supersede it. A search for similar texts made before taking the lock could let two writers
  // both create one.
  EXPECT_EQ(superseded, 3);
  const std::vector<MemoryEntry> entries = live();
  ASSERT_EQ(entries.size(), 1u);
  const std::string kept = everythingKept();
  // The newline keeps the bare sentence from matching inside a longer variant.
  for (const std::string& text : variants) EXPECT_NE(kept.find(text + "\n"), std::string::npos) << text;
}

TEST_F(SharedRoot, EveryTouchCountsFromCommandsAndServices) {
  ASSERT_EQ(runOne({"ltmwrite", "t1", "work", "fact", "0.5", "0", "tom repaired the office printer"}).status, 0);
  // Forty separate processes raise the same counter; a read and write back outside the lock would
  // lose some of the counts.
  std::vector<std::vector<std::string>> touches(40, std::vector<std::string>{"touch", "t1", box.root()});
  // Every acknowledged touch counts. Under a heavy load (a sanitizer build
  // on two cores) a command may wait past the lock's limit: it then fails
  // clearly and changes nothing.
  int acknowledged = 0;
  for (const auto& d : runTogether(touches)) {
    if (d.status == 0) {
      ++acknowledged;
    } else {
      EXPECT_EQ(d.err.rfind("[fail] root busy: ", 0), 0u) << d.err;
    }
  }
  EXPECT_GT(acknowledged, 0);
  // The file must agree with the successes exactly: a lower count means a lost update, a higher
  // one a touch that failed but still counted.
  EXPECT_EQ(liveEntry("t1").reads, acknowledged);

  // Two services, each sent its touches in one go, answering side by side.
  Service a, b;
  startService(a);
  startService(b);
  const int perService = 60;
  for (Service* s : {&a, &b}) {
    for (int i = 0; i < perService; ++i) {
      // Written directly, since call() would wait for each answer. Both services get all 60
      // requests before any reply is read, so they work at the same time.
      ASSERT_TRUE(s->process.writeLine(json{{"op", "touch"}, {"id", "t1"}, {"seq", std::to_string(i)}}.dump()));
    }
  }
  for (Service* s : {&a, &b}) {
    for (int i = 0; i < perService; ++i) {
      const json r = s->reply();
      if (r.value("ok", false)) {
        ++acknowledged;
      } else {
        // Being refused the lock is the only failure allowed, and it is not counted.
        EXPECT_EQ(r.value("error", ""), "root busy") << r;
      }
    }
    s->process.writeLine(R"({"op":"shutdown"})");
    // Takes the reply to the shutdown request before waiting for the process to end.
    s->reply();
    EXPECT_EQ(s->process.wait(), 0);
  }
  // The count goes on from the commands: if no touch was refused it is 40 + 2 * 60 = 160.
  EXPECT_EQ(liveEntry("t1").reads, acknowledged);
  std::vector<Event> events;
  ASSERT_TRUE(listEvents(box.indexPath(), "t1", 0, events));
  std::set<std::string> details;
  for (const Event& e : events) {
    if (e.type != "read") continue;
    // Two writers starting from the same count would both record the same new one, so a repeated
    // detail reveals a lost update even where the total looks right.
    EXPECT_TRUE(details.insert(e.detail).second) << "two reads counted as " << e.detail;
  }
  // Each acknowledged touch also has its own event, so the event log and the entry file agree.
  EXPECT_EQ(details.size(), static_cast<size_t>(acknowledged));
}

TEST_F(SharedRoot, ConsolidationBesideAppendsLosesNoItem) {
  const std::vector<std::string> texts = distinctTexts();
  ASSERT_GE(texts.size(), 30u);
  // Five items are there from the start, so even the earliest merge has something to take.
  appendJournal("live", std::vector<std::string>(texts.begin(), texts.begin() + 5));
  std::vector<std::vector<std::string>> commands;
  for (size_t i = 5; i < 30; ++i) {
    commands.push_back({"stmadd", "work", "live", texts[i]});
    // True for i = 8, 16 and 24, so 3 merges run among the 25 appends.
    if (i % 8 == 0) commands.push_back({"stmmerge", "work", "live", box.root()});
  }
  const auto done = runTogether(commands);
  for (size_t i = 0; i < done.size(); ++i) {
    if (commands[i][0] == "stmadd") {
      EXPECT_EQ(done[i].status, 0) << done[i].err;
      EXPECT_EQ(done[i].out.rfind("[gate] accepted", 0), 0u) << done[i].out;
    } else {
      // A merge may end without success in this crowd, so only status 2 is ruled out; the texts
      // are what must survive.
      EXPECT_NE(done[i].status, 2);
    }
  }
  // Runs alone after the others have ended, to take up what is left in the journal.
  runOne({"stmmerge", "work", "live", box.root()});
  const std::string kept = everythingKept();
  // The search covers journals as well as entries: an item may be in either place, but not gone.
  for (size_t i = 0; i < 30; ++i) EXPECT_NE(kept.find(texts[i]), std::string::npos) << texts[i];
}

TEST_F(SharedRoot, AppendAfterATornLastLineStandsAlone) {
  const std::vector<std::string> texts = distinctTexts();
  ASSERT_GE(texts.size(), 6u);
  appendJournal("torn", std::vector<std::string>(texts.begin(), texts.begin() + 5));
  const std::string path = stmPath(box.root(), "work", "torn");
  // A record cut off inside its text, with no closing quote or newline, as an interrupted write
  // leaves it.
  const std::string torn = "{\"ts\":1,\"imp\":1.5,\"text\":\"cut sh";
  test::writeAll(path, test::readAll(path) + torn);
  auto r = runOne({"stmadd", "work", "torn", texts[5]});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = test::readAll(path);
  // The append has to end the torn line first. Put straight after it, the new record would become
  // part of the broken line and be unreadable too.
  EXPECT_NE(bytes.find(torn + "\n{\"ts\":"), std::string::npos) << bytes;
  std::vector<StmItem> items;
  ASSERT_TRUE(stmRead(box.root(), "work", "torn", items));
  // Five old items and the new one; the torn line is passed over without failing the read.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items.back().text, texts[5]);

  r = runOne({"stmmerge", "work", "torn", box.root()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only live entries are searched here, which is stricter than everythingKept(): an item still in
  // the journal would fail.
  std::string bodies;
  for (const MemoryEntry& e : live()) bodies += e.body + "\n";
  for (size_t i = 0; i < 6; ++i) EXPECT_NE(bodies.find(texts[i]), std::string::npos) << texts[i];
  // The torn line is not an item; it stays for whoever can repair it.
  EXPECT_EQ(test::readAll(path), torn + "\n");
}

TEST_F(SharedRoot, ShortJournalWriteFailsAndLeavesTheJournalAsItWas) {
  // A file size limit makes the append run out of room part way, as a full
  // disk does; with the signal ignored the write comes back short.
  const std::vector<std::string> texts = distinctTexts();
  ASSERT_GE(texts.size(), 1u);
  std::string bytes;
  while (bytes.size() < 440) bytes += formatStmLine(nowSeconds(), 1.5f, texts[0]);
  const std::string path = stmPath(box.root(), "work", "full");
  test::writeAll(path, bytes);
  // The file now holds 440 to 511 bytes. It must stay below the 512-byte block to which the shell
  // limits it, so that the append can begin and then run out of room.
  ASSERT_LT(bytes.size(), 512u);
  // 15 characters and 700 more, so the record is sure to cross the limit. The readable beginning
  // lets it past the gate, and the failure then comes from the write.
  const std::string text = "fix printer 42 " + std::string(700, 'x');
  // An ignored signal stays ignored across exec; otherwise XFSZ would kill the program before it
  // could report the short write. With sh -c the first argument after the script is $0, here the
  // program, and exec makes the status waited for the program's own.
  const std::string script = "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"";
  test::LiveProcess p;
  ASSERT_TRUE(p.start("/bin/sh", {"-c", script, box.binDir() + "/mnemora", "stmadd", "work", "full", text},
                      {{"HOME", box.home()}}, fs::path(box.binDir()).parent_path().string(), logs / "full.err"));
  std::string out;
  EXPECT_EQ(p.wait(&out), 1) << out;
  EXPECT_EQ(out, "");
  EXPECT_NE(test::readAll(logs / "full.err").find("[fail] journal write"), std::string::npos);
  // Byte for byte the same: the part that did fit has been taken away again, so no torn line
  // remains.
  EXPECT_EQ(test::readAll(path), bytes);

  // The service's stm operation says so too.
  Service s;
  test::LiveProcess& sp = s.process;
  // Started through the shell instead of startService(), because the limit has to be set in the
  // process that becomes the service.
  ASSERT_TRUE(sp.start("/bin/sh", {"-c", script, box.binDir() + "/mnemora", "serve", box.root(), box.indexPath(), "1"},
                       {{"HOME", box.home()}}, fs::path(box.binDir()).parent_path().string(), logs / "sfull.err"));
  json r = s.call({{"op", "stm"}, {"domain", "work"}, {"session", "full"}, {"text", text}});
  // The default is true, so a reply without the field fails as well.
  EXPECT_EQ(r.value("accepted", true), false) << r.dump();
  EXPECT_EQ(r.value("error", ""), "journal write failed") << r.dump();
  EXPECT_EQ(test::readAll(path), bytes);
  s.call({{"op", "shutdown"}});
  sp.wait();
}

TEST_F(SharedRoot, ImportBesideServiceWritesKeepsEveryAcknowledgedWrite) {
  const std::vector<std::string> texts = distinctTexts();
  // The first 18 texts go to the import and the next 18 to the service. All differ enough that
  // nothing is merged, so each write should make its own row.
  ASSERT_GE(texts.size(), 36u);
  std::string file;
  for (size_t i = 0; i < 18; ++i) {
    file += json{{"id", "im" + std::to_string(i)}, {"domain", "work"}, {"text", texts[i]}}.dump() + "\n";
  }
  test::writeAll(box.home() + "/mem.jsonl", file);

  Service s;
  startService(s);
  test::LiveProcess import;
  // Not waited for yet: the import runs while the loop below writes through the service.
  ASSERT_TRUE(box.startCommand(import, {"import", box.home() + "/mem.jsonl", box.root()}, logs / "import.err"));
  std::vector<std::string> acknowledged;
  for (size_t i = 18; i < 36; ++i) {
    const std::string id = "sv" + std::to_string(i);
    json r = s.call({{"op", "write"}, {"id", id}, {"domain", "work"}, {"text", texts[i]}});
    EXPECT_FALSE(r.contains("error")) << r.dump();
    // Only writes confirmed with result 1 are held against the index later; the check below asks
    // for all 18.
    if (r.value("result", 0) == 1) acknowledged.push_back(id);
  }
  std::string out;
  EXPECT_EQ(import.wait(&out), 0) << out << test::readAll(logs / "import.err");
  EXPECT_NE(out.find("imported=18 merged=0 failed=0\n"), std::string::npos) << out;
  s.call({{"op", "shutdown"}});
  s.process.wait();

  EXPECT_EQ(acknowledged.size(), 18u);
  std::vector<IndexEntry> rows;
  ASSERT_TRUE(loadEntries(box.indexPath(), rows));
  std::set<std::string> indexed;
  for (const IndexEntry& r : rows) indexed.insert(r.id);
  // A writer that saved the index from an older view would drop rows the other had added
  // meanwhile.
  for (const std::string& id : acknowledged) EXPECT_TRUE(indexed.count(id)) << id << " lost from the index";
  for (size_t i = 0; i < 18; ++i) EXPECT_TRUE(indexed.count("im" + std::to_string(i))) << i;
}

TEST_F(SharedRoot, HeaderRewritesStartFromTheEntryFile) {
  Service s;
  startService(s);
  ASSERT_EQ(s.call({{"op", "write"}, {"id", "h1"}, {"domain", "work"}, {"text", "tom repaired the office printer"}})
                .value("result", 0),
            1);
  ASSERT_EQ(s.call({{"op", "write"}, {"id", "h2"}, {"domain", "work"}, {"text", "my dog is a puppy"}})
                .value("result", 0),
            1);
  for (int i = 0; i < 3; ++i) {
    // Made by other processes, so the files change without the service having handled the touches.
    ASSERT_EQ(runOne({"touch", "h1", box.root()}).status, 0);
    ASSERT_EQ(runOne({"touch", "h2", box.root()}).status, 0);
  }
  json r = s.call({{"op", "correct"}, {"id", "h1"}, {"text", "tom repaired the office printer and the fax"}});
  EXPECT_EQ(r.value("corrected", ""), "h1") << r.dump();
  // The correction rewrites the header along with the text. Built from what the service knew at
  // the write, it would set the count back to 0.
  EXPECT_EQ(liveEntry("h1").reads, 3);
  r = s.call({{"op", "pin"}, {"id", "h2"}, {"importance", 0.8}});
  EXPECT_EQ(r.value("pinned", ""), "h2") << r.dump();
  EXPECT_EQ(liveEntry("h2").reads, 3);

  // Delete then restore gives the memory back as it was.
  const MemoryEntry before = liveEntry("h2");
  r = s.call({{"op", "delete"}, {"id", "h2"}});
  ASSERT_EQ(r.value("deleted", ""), "h2") << r.dump();
  // The delete has just saved a version, and its ts is what restore needs to find it.
  r = s.call({{"op", "versions"}, {"id", "h2"}, {"limit", 1}});
  ASSERT_EQ(r["versions"].size(), 1u) << r.dump();
  r = s.call({{"op", "restore"}, {"id", "h2"}, {"ts", r["versions"][0]["ts"]}});
  EXPECT_EQ(r.value("undeleted", false), true) << r.dump();
  const MemoryEntry after = liveEntry("h2");
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(after.reads, before.reads);
  EXPECT_EQ(after.level, before.level);
  EXPECT_EQ(after.importance, before.importance);
  EXPECT_EQ(after.cluster, before.cluster);
  s.call({{"op", "shutdown"}});
  s.process.wait();
}

TEST_F(SharedRoot, ImportMergeKeepsTheReplacedText) {
  const std::vector<std::string> variants = nearDuplicates(3);
  ASSERT_EQ(variants.size(), 3u);
  ASSERT_EQ(runOne({"ltmwrite", "m1", "work", "fact", "0.5", "0", variants[0]}).status, 0);
  // Both records are near-duplicates of m1 and are taken in file order, so m1 goes from variant 0
  // to 1 and then to 2.
  test::writeAll(box.home() + "/merge.jsonl", json{{"id", "r1"}, {"text", variants[1]}}.dump() + "\n" +
                                                  json{{"id", "r2"}, {"text", variants[2]}}.dump() + "\n");
  auto r = runOne({"import", box.home() + "/merge.jsonl", box.root()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each "[kept]" line follows the merge that replaced the text, and the
  // summary is the last line.
  const std::string kept =
      "[kept] m1 replaced text: " + historyPath(box.root(), "m1") + ", " + versionsDir(box.root(), "m1") + "\n";
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1) {
    // The newline is kept in each line, since the expected strings end with one.
    lines.push_back(r.out.substr(p, q + 1 - p));
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].rfind("[merge] r1 -> m1 (sim=", 0), 0u) << r.out;
  EXPECT_EQ(lines[1], kept);
  EXPECT_EQ(lines[2].rfind("[merge] r2 -> m1 (sim=", 0), 0u) << r.out;
  EXPECT_EQ(lines[3], kept);
  EXPECT_EQ(lines[4], "imported=0 merged=2 failed=0\n");
  EXPECT_EQ(liveEntry("m1").body, variants[2]);
  const std::string history = test::readAll(historyPath(box.root(), "m1"));
  EXPECT_NE(history.find("]\n" + variants[0] + "\n"), std::string::npos);
  EXPECT_NE(history.find("]\n" + variants[1] + "\n"), std::string::npos);
  // Asks for 3 where 2 are expected, so that a surplus version would show.
  std::vector<VersionFile> versions = readVersions(box.root(), "m1", 3);
  ASSERT_EQ(versions.size(), 2u);
  // Newest first: variant 1 was replaced last, by r2, and variant 0 before it, by r1.
  EXPECT_EQ(versions[0].content, variants[1]);
  EXPECT_EQ(versions[1].content, variants[0]);
}

TEST_F(SharedRoot, WriterThatCannotGetTheLockFailsClearly) {
  ASSERT_EQ(runOne({"ltmwrite", "b1", "work", "fact", "0.5", "0", "tom repaired the office printer"}).status, 0);
  Service s;
  startService(s);
  // The answer shows that the service is up before the lock is taken, so its later failure comes
  // from the lock and not from its start.
  ASSERT_TRUE(s.call({{"op", "ping"}}).value("ok", false));
  FileLock held;
  // The test process itself is the competing writer and keeps the lock until release() below.
  ASSERT_EQ(lockRoot(box.root(), held), LockStatus::kHeld);
  const std::string line = "[fail] root busy: " + writerLockPath(box.root()) + "\n";
  // Both wait their few seconds side by side.
  test::LiveProcess touch;
  ASSERT_TRUE(box.startCommand(touch, {"touch", "b1", box.root()}, logs / "busy.err"));
  // This call blocks until the service gives up, while the touch started above waits in its own
  // process.
  json r = s.call({{"op", "write"}, {"id", "b2"}, {"domain", "work"}, {"text", "my dog is a puppy"}});
  EXPECT_EQ(r.value("error", ""), "root busy") << r.dump();
  EXPECT_FALSE(r.contains("result"));
  EXPECT_EQ(touch.wait(), 1);
  // The whole error output is compared, so the failure is this one line and nothing more.
  EXPECT_EQ(test::readAll(logs / "busy.err"), line);
  // The refused touch changed nothing; the same two requests succeed below once the lock is free.
  EXPECT_EQ(liveEntry("b1").reads, 0);
  held.release();
  EXPECT_EQ(runOne({"touch", "b1", box.root()}).status, 0);
  r = s.call({{"op", "write"}, {"id", "b2"}, {"domain", "work"}, {"text", "my dog is a puppy"}});
  EXPECT_EQ(r.value("result", 0), 1) << r.dump();
  s.call({{"op", "shutdown"}});
  s.process.wait();
}

TEST_F(SharedRoot, ClusterReachesAFixedPointInOneRun) {
  const char* words[] = {"printer", "office", "fix", "repair", "tom", "dog", "puppy", "cat", "pet", "weather",
                         "sunny", "rain", "food", "pasta", "pizza", "eat"};
  std::string file;
  int n = 0;
  for (size_t i = 0; i < std::size(words); ++i) {
    // Steps of two keep the set moderate: 64 texts, c0 to c63. Each word is shared by several of
    // them, so the groups overlap and moving one file can change where another belongs.
    for (size_t j = i + 1; j < std::size(words); j += 2) {
      file += json{{"id", "c" + std::to_string(n++)}, {"domain", "work"},
                   {"text", std::string(words[i]) + " and " + words[j]}}
                  .dump() +
              "\n";
    }
  }
  test::writeAll(box.home() + "/cl.jsonl", file);
  ASSERT_EQ(runOne({"import", box.home() + "/cl.jsonl", box.root(), box.indexPath(), "1", "2"}).status, 0);
  auto first = runOne({"cluster", box.root()});
  ASSERT_EQ(first.status, 0) << first.err;
  // The first run has to move something, or the second finding nothing to move would prove little.
  EXPECT_NE(first.out, "[cluster] moved 0 files\n");
  auto second = runOne({"cluster", box.root()});
  // No move is left over: a single pass that did not settle would show further moves here.
  EXPECT_EQ(second.out, "[cluster] moved 0 files\n");
}

}  // namespace
}  // namespace mnemora
