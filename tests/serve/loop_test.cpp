/*
 * Drives the serve loop one request line at a time, with no real models and no waiting, and checks
 * the reply text and when models load, the row cache refills and idle maintenance runs. The
 * fixture puts counting fakes into the context's hooks, so a test sends lines through answerLine
 * or calls ensureLoaded directly, then reads the counters and the context's loaded and stale
 * flags. The fakes' state is static and outlives a test, so SetUp has to reset it before the first
 * request. The last tests need no fixture: they check a new context's defaults and how body texts
 * are matched to rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fakes behind the service's seams; plain function pointers, so the state
// they share lives here.
struct Fake {
  static inline bool loadSucceeds = true;
  static inline bool loadThrows = false;
  static inline bool passesThrow = false;
  static inline int loads = 0;
  static inline int unloads = 0;
  static inline int reloads = 0;
  static inline int passes = 0;
  // Holds the count seen by the most recent load. SetUp does not reset it, so read it only after a
  // load in the same test.
  static inline int32_t threadsAtLoad = 0;
  // Service time in seconds, moved by hand, so a ten-minute idle gap costs no real time.
  static inline int64_t clock = 1000000;

  // Counts the attempt before it can throw or fail, so loads includes failed attempts. It does not
  // touch ctx.loaded; the tests expect the service to set that from the result.
  static bool load(ServeContext& ctx) {
    ++loads;
    threadsAtLoad = ctx.threads;
    if (loadThrows) throw std::runtime_error("disk on fire");
    return loadSucceeds;
  }
  static void unload(ServeContext&) { ++unloads; }
  // Leaves ctx.stale as it is: clearing the flag after a refill is the service's part, and the
  // tests check it.
  static void reload(ServeContext& ctx) {
    ++reloads;
    ctx.rows.assign(1, IndexEntry{});
  }
  static void idle(ServeContext&) {
    ++passes;
    if (passesThrow) throw std::runtime_error("pass broke off");
  }
  static int64_t now() { return clock; }
};

class ServeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake::loadSucceeds = true;
    Fake::loadThrows = false;
    Fake::passesThrow = false;
    Fake::loads = Fake::unloads = Fake::reloads = Fake::passes = 0;
    Fake::clock = 1000000;
    ctx.root = dir / "root";
    ctx.indexPath = dir / "root/meta/index.db";
    ctx.programDir = dir.path();
    ctx.modelsDir = dir / "../models";
    ctx.threads = 2;
    // The hooks are matched by position. Unload, reload and idle have the same signature, so
    // swapping two of them would still compile and only show up as wrong counts.
    ctx.hooks = ServeHooks{Fake::load, Fake::unload, Fake::reload, Fake::idle, Fake::now};
    // Starts the idle clock at the fake time; otherwise the first request could look as if it
    // followed a long idle gap.
    loop.lastRequestTime = Fake::clock;
  }

  // The reply to one line; "" when the line gets none.
  std::string answer(const std::string& line) {
    std::string reply;
    bool stop = false;
    if (!answerLine(ctx, loop, line, reply, stop)) return "";
    // Reached only when the line got a reply; after an unanswered line, stopped keeps its earlier
    // value.
    stopped = stop;
    return reply;
  }

  test::TempDir dir;
  ServeContext ctx;
  ServeLoop loop;
  bool stopped = false;
};

// Whole reply strings are compared, so key order and spacing count too. A scalar seq comes back as
// text, with 1.5 becoming "1.500000", while an empty string, null or array is left out. A missing
// op, or a request that is not an object, gives an empty op.
TEST_F(ServeLoopTest, EnvelopeEchoesOpAndSeqAsText) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"op":"nope"})", R"({"error":"unknown op","op":"nope"})"},
      {R"({"op":"Ping"})", R"({"error":"unknown op","op":"Ping"})"},
      {R"({"seq":7})", R"({"error":"unknown op","op":"","seq":"7"})"},
      {R"({"op":"nope","seq":1.5})", R"({"error":"unknown op","op":"nope","seq":"1.500000"})"},
      {R"({"op":"nope","seq":true})", R"({"error":"unknown op","op":"nope","seq":"true"})"},
      {R"({"op":"nope","seq":"abc"})", R"({"error":"unknown op","op":"nope","seq":"abc"})"},
      {R"({"op":"nope","seq":""})", R"({"error":"unknown op","op":"nope"})"},
      {R"({"op":"nope","seq":null})", R"({"error":"unknown op","op":"nope"})"},
      {R"({"op":"nope","seq":[1]})", R"({"error":"unknown op","op":"nope"})"},
      {R"({"op":5})", R"({"error":"unknown op","op":"5"})"},
      {R"([{"op":"ping"}])", R"({"error":"unknown op","op":""})"},
      {R"("ping")", R"({"error":"unknown op","op":""})"},
      {R"(  {"op":"nope"}  )", R"({"error":"unknown op","op":"nope"})"},
      {"{\"op\":\"nope\"}\r", R"({"error":"unknown op","op":"nope"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.line;
}

// A line holding only a space or a carriage return is not empty, so it gets an error, unlike the
// truly empty line in the next test.
TEST_F(ServeLoopTest, LinesThatAreNotOneJsonValueGetBadJson) {
  const char* lines[] = {
      R"({"op":"ping"} x)", R"({"op":"ping"}{})", R"({"op":"ping"} // c)", R"({"op":)", " ", "\r",
      "{\"op\":\"p\xFFng\"}",  // invalid UTF-8 inside a string
      "\xC3\x28",
  };
  for (const char* l : lines) EXPECT_EQ(answer(l), R"({"error":"bad json"})") << l;
  // The explicit length of 15 covers the 13 characters of the object, the NUL and the x. Without
  // it the string would end at the NUL and the line would be a valid ping.
  EXPECT_EQ(answer(std::string("{\"op\":\"ping\"}\0x", 15)), R"({"error":"bad json"})");
  EXPECT_EQ(Fake::loads, 0);
}

TEST_F(ServeLoopTest, EmptyLineGetsNoReply) { EXPECT_EQ(answer(""), ""); }

TEST_F(ServeLoopTest, PingLoadsOnceAndListsItsKeysInOrder) {
  std::string reply = answer(R"({"op":"ping","seq":42})");
  // An ordered parse keeps the keys as the reply wrote them; plain json sorts them, so the order
  // check below could never fail.
  ordered_json r = ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_load", "dml_err", "gpu", "ok", "op", "provider", "seq", "threads"}));
  EXPECT_EQ(r["seq"], "42");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["threads"], 2);
  EXPECT_EQ(r["provider"], "cpu");
  EXPECT_EQ(r["dml_err"], "");
  EXPECT_GE(r["cpu_load"].get<double>(), 0.0);
  EXPECT_LE(r["cpu_load"].get<double>(), 1.0);

  answer(R"({"op":"ping"})");
  EXPECT_EQ(Fake::loads, 1);
  EXPECT_EQ(Fake::reloads, 1);  // the cache starts stale and is filled once
}

TEST_F(ServeLoopTest, FailedLoadIsRetriedByTheNextRequest) {
  Fake::loadSucceeds = false;
  EXPECT_EQ(answer(R"({"op":"ping"})"), R"({"error":"load failed","op":"ping"})");
  EXPECT_FALSE(ctx.loaded);
  // The cache fills beside the models, so it is ready for the next attempt
  // and not filled again.
  EXPECT_EQ(Fake::reloads, 1);
  Fake::loadSucceeds = true;
  EXPECT_NE(answer(R"({"op":"ping"})").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(Fake::loads, 2);
  EXPECT_EQ(Fake::reloads, 1);
  EXPECT_TRUE(ctx.loaded);
}

// The exception's text ends up in the error field, while op and seq are still echoed so the caller
// can match the reply to its request.
TEST_F(ServeLoopTest, FailureInsideAnOperationBecomesItsErrorAndTheLoopGoesOn) {
  Fake::loadThrows = true;
  std::string reply = answer(R"({"op":"ping","seq":"s1"})");
  json r = json::parse(reply);
  EXPECT_EQ(r["op"], "ping");
  EXPECT_EQ(r["seq"], "s1");
  EXPECT_NE(r["error"].get<std::string>().find("disk on fire"), std::string::npos);
  EXPECT_FALSE(r.contains("ok"));
  Fake::loadThrows = false;
  EXPECT_NE(answer(R"({"op":"ping"})").find(R"("ok":true)"), std::string::npos);
}

TEST_F(ServeLoopTest, ShutdownAnswersOkAndStops) {
  EXPECT_EQ(answer(R"({"op":"shutdown","seq":3})"), R"({"ok":true,"op":"shutdown","seq":"3"})");
  EXPECT_TRUE(stopped);
  // This also shows that a line after shutdown is still answered: stopped could not return to
  // false without a reply. Leaving the loop is up to the caller.
  answer(R"({"op":"gpu"})");
  EXPECT_FALSE(stopped);
}

TEST_F(ServeLoopTest, GpuAndQuotaNeverLoadModels) {
  json g = json::parse(answer(R"({"op":"gpu"})"));
  EXPECT_TRUE(g.contains("gpu"));
  EXPECT_TRUE(g.contains("cpu_load"));
  EXPECT_EQ(g["threads"], 2);
  json q = json::parse(answer(R"({"op":"quota"})"));
  EXPECT_EQ(q["used"], 0);
  // This is 2^31, one more than an int32_t can hold, so the limit has to be carried in a wider
  // type.
  EXPECT_EQ(q["max"], 2147483648);
  EXPECT_EQ(q["over"], false);
  EXPECT_EQ(Fake::loads, 0);
}

// The rows run in order on one context, so each depends on the count left by the row before. From
// 2, the text "6" causes the first load, the number 6 changes nothing, and 4.7 is cut to 4 and
// causes the second.
TEST_F(ServeLoopTest, SetthreadsReloadsOnlyForANewPositiveCount) {
  struct Case {
    const char* line;
    int32_t threads;
    int loads;  // cumulative
  } cases[] = {
      {R"({"op":"setthreads","n":2})", 2, 0},      // unchanged count: no reload
      {R"({"op":"setthreads","n":0})", 2, 0},      {R"({"op":"setthreads","n":-3})", 2, 0},
      {R"({"op":"setthreads","n":"x"})", 2, 0},    {R"({"op":"setthreads"})", 2, 0},
      {R"({"op":"setthreads","n":"6"})", 6, 1},    // numeric text is read
      {R"({"op":"setthreads","n":6})", 6, 1},      {R"({"op":"setthreads","n":4.7})", 4, 2},
  };
  for (const Case& c : cases) {
    json r = json::parse(answer(c.line));
    EXPECT_EQ(r["threads"], c.threads) << c.line;
    EXPECT_EQ(Fake::loads, c.loads) << c.line;
  }
  // The new count must be in the context before the load hook runs, or the models would load with
  // the old one.
  EXPECT_EQ(Fake::threadsAtLoad, 4);
  // One unload for each changed count, even though nothing had been loaded before the first
  // change.
  EXPECT_EQ(Fake::unloads, 2);
}

TEST_F(ServeLoopTest, SetthreadsIgnoresAFailedReloadAndLeavesItForLater) {
  Fake::loadSucceeds = false;
  EXPECT_EQ(answer(R"({"op":"setthreads","n":3})"), R"({"op":"setthreads","threads":3})");
  EXPECT_FALSE(ctx.loaded);
  Fake::loadSucceeds = true;
  answer(R"({"op":"ping"})");
  EXPECT_TRUE(ctx.loaded);
  EXPECT_EQ(Fake::threadsAtLoad, 3);
}

TEST_F(ServeLoopTest, IdleMaintenanceRunsOnlyAfterMoreThanTheIdleTime) {
  loop.idleSeconds = 600;
  // Exactly 600 seconds is not yet more than the limit. The answered request then restarts the
  // idle clock, so the next step needs a full 601 of its own.
  Fake::clock += 600;
  answer(R"({"op":"gpu"})");
  EXPECT_EQ(Fake::passes, 0);

  Fake::clock += 601;
  std::string reply = answer(R"({"op":"gpu","seq":1})");
  EXPECT_EQ(Fake::passes, 1);
  EXPECT_TRUE(ctx.stale);  // the passes changed the store behind the cache
  EXPECT_EQ(reply.find("error"), std::string::npos);

  // Lines that fail to parse do not reset the idle clock.
  Fake::clock += 400;
  answer("not json");
  // 800 seconds have now passed since the last parsed request. Had the bad line reset the clock,
  // only 400 would count and no pass would run.
  Fake::clock += 400;
  answer(R"({"op":"gpu"})");
  EXPECT_EQ(Fake::passes, 2);
  EXPECT_EQ(loop.lastRequestTime, Fake::clock);
}

// A gpu request needs no models itself, so the single load here comes from the maintenance
// attempt, which skips its passes when that load fails. An idle time of 0 turns maintenance off,
// so even a very long gap brings no further load.
TEST_F(ServeLoopTest, IdleMaintenanceNeedsLoadedModelsAndCanBeOff) {
  loop.idleSeconds = 10;
  Fake::loadSucceeds = false;
  Fake::clock += 11;
  answer(R"({"op":"gpu"})");
  EXPECT_EQ(Fake::passes, 0);
  EXPECT_EQ(Fake::loads, 1);

  loop.idleSeconds = 0;
  Fake::loadSucceeds = true;
  Fake::clock += 100000;
  answer(R"({"op":"gpu"})");
  EXPECT_EQ(Fake::passes, 0);
  EXPECT_EQ(Fake::loads, 1);
}

TEST_F(ServeLoopTest, BrokenIdleMaintenanceStillAnswersTheRequestAndDropsTheCache) {
  loop.idleSeconds = 10;
  // Loading first clears the stale flag, so finding it set at the end can only come from the
  // broken pass.
  ASSERT_TRUE(ensureLoaded(ctx));
  ASSERT_FALSE(ctx.stale);
  Fake::passesThrow = true;
  Fake::clock += 11;
  json r = json::parse(answer(R"({"op":"gpu","seq":1})"));
  EXPECT_EQ(Fake::passes, 1);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["seq"], "1");
  EXPECT_TRUE(ctx.stale);
}

TEST_F(ServeLoopTest, CacheRefreshFollowsTheIndexFileWriteTime) {
  ASSERT_TRUE(ensureLoaded(ctx));  // no index file yet: stale cache filled once
  EXPECT_EQ(Fake::reloads, 1);
  EXPECT_FALSE(ctx.indexWriteTime);

  test::writeAll(ctx.indexPath, "v1");
  ASSERT_TRUE(ensureLoaded(ctx));  // first sighting only records the time
  EXPECT_EQ(Fake::reloads, 1);
  ASSERT_TRUE(ctx.indexWriteTime);

  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(Fake::reloads, 1);

  // The time is moved forward explicitly, since a second write could fall within the same
  // file-system tick and look unchanged.
  auto later = *ctx.indexWriteTime + std::chrono::seconds(5);
  std::filesystem::last_write_time(ctx.indexPath, later);
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(Fake::reloads, 2);
  EXPECT_FALSE(ctx.stale);

  ctx.stale = true;  // an operation changed the store
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(Fake::reloads, 3);

  std::filesystem::remove(ctx.indexPath);  // unreadable time: cache unchanged
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(Fake::reloads, 3);
  // The last known time is kept when the file cannot be read, not cleared.
  EXPECT_EQ(*ctx.indexWriteTime, later);
}

// Another process's commit goes to the write-ahead log and leaves the index
// file's time alone until a checkpoint; the log's growth must still count.
TEST_F(ServeLoopTest, CacheRefreshFollowsTheWriteAheadLog) {
  test::writeAll(ctx.indexPath, "v1");
  ASSERT_TRUE(ensureLoaded(ctx));
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(Fake::reloads, 1);
  const auto indexTime = std::filesystem::last_write_time(ctx.indexPath);

  const std::string wal = ctx.indexPath + "-wal";
  struct Step {
    const char* what;
    std::string walBytes;  // "" removes the log
    int reloads;
  } steps[] = {
      {"log appears", "frame1", 2},
      {"nothing changed", "frame1", 2},
      {"log grows within the same tick", "frame1frame2", 3},
      {"log removed at a checkpoint", "", 4},
      {"still nothing", "", 4},
  };
  for (const Step& s : steps) {
    if (s.walBytes.empty()) {
      // Removing a file that does not exist is no error, which the last step relies on.
      std::filesystem::remove(wal);
    } else {
      test::writeAll(wal, s.walBytes);
      // With the time pinned, only the size tells the steps apart: 6 bytes for "frame1" and 12 for
      // "frame1frame2".
      std::filesystem::last_write_time(wal, indexTime);  // the same coarse tick every time
    }
    ASSERT_TRUE(ensureLoaded(ctx)) << s.what;
    EXPECT_EQ(Fake::reloads, s.reloads) << s.what;
    // Confirms that the index file's own time never moved, so the refills came from the log alone.
    EXPECT_EQ(std::filesystem::last_write_time(ctx.indexPath), indexTime);
  }
}

TEST(ServeContext, StartsUnloadedAndStaleWithModelsBesideTheProgram) {
  ServeContext ctx = makeServeContext("/r", "/r/meta/index.db", 3);
  EXPECT_EQ(ctx.root, "/r");
  EXPECT_EQ(ctx.indexPath, "/r/meta/index.db");
  EXPECT_EQ(ctx.threads, 3);
  EXPECT_FALSE(ctx.loaded);
  EXPECT_TRUE(ctx.stale);
  EXPECT_FALSE(ctx.indexWriteTime);
  EXPECT_EQ(ctx.programDir, executableDir());
  EXPECT_EQ(ctx.modelsDir, ctx.programDir + "/../models");
  EXPECT_EQ(serveTokenizerPath(ctx), ctx.programDir + "/../models/tokenizer.json");
  EXPECT_EQ(serveModelPath(ctx), ctx.programDir + "/../models/model_quantized.onnx");
  EXPECT_EQ(serveRuntimePath(ctx), ctx.programDir + "/libonnxruntime.so.1");

  // Zero or a negative count asks for an automatic choice, which must lie between 1 and the
  // hardware's thread count.
  for (int32_t t : {0, -5}) {
    ServeContext automatic = makeServeContext("/r", "/r/i.db", t);
    EXPECT_GE(automatic.threads, 1);
    EXPECT_LE(automatic.threads, std::max(1, hardwareThreads()));
  }
}

// The result has one text per row. Both "b" rows get the same body, the row without an entry gets
// an empty text, and of the two "a" entries the second one is used.
TEST(ServeCache, BodyTextsFollowRowOrderAndLaterEntriesWin) {
  std::vector<IndexEntry> rows(4);
  rows[0].id = "b";
  rows[1].id = "a";
  rows[2].id = "missing";
  rows[3].id = "b";
  std::vector<MemoryEntry> entries(3);
  entries[0].id = "a";
  entries[0].body = "first a";
  entries[1].id = "b";
  entries[1].body = "only b";
  entries[2].id = "a";
  entries[2].body = "second a";
  EXPECT_EQ(bodyTextsForRows(rows, entries), (std::vector<std::string>{"only b", "second a", "", "only b"}));
}

}  // namespace
}  // namespace mnemora
