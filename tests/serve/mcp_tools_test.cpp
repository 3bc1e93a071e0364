// The MCP tools run for real on the service, with the tiny fixture model laid
// out the way serve mode finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "serve/mcp.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

// The time is static because the service takes its clock as a plain function, which cannot carry
// an object. It therefore outlives a fixture, and SetUp has to reset it or the 61 seconds added by
// one test would leak into the next.
struct Clock {
  static inline int64_t now = 1700000000;
  static int64_t read() { return now; }
};

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::now = 1700000000;
    ctx = makeServeContext(box.root(), box.indexPath(), 1);
    ctx.programDir = box.binDir();
    ctx.modelsDir = box.binDir() + "/../models";
    ctx.hooks.now = Clock::read;
    // The idle period starts at the fake time, so no idle time has passed until a test moves the
    // clock.
    loop.lastRequestTime = Clock::now;
    // This must come before the first tool call. A version from 2025-06-18 on is needed because
    // ok() reads structuredContent, which older versions do not get.
    initialize("2025-11-25");
  }

  // The version is pasted unescaped into the JSON, so it must hold no quote or backslash. A test
  // may call this again to change the version of the same session.
  void initialize(const std::string& version) {
    std::string reply;
    answerMcpLine(ctx, loop, session, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                                          version + R"("}})",
                  reply);
  }
  // The tools/call result; the passes' progress lines are kept in `printed`.
  json call(const std::string& tool, const json& arguments) {
    json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    std::string reply;
    // GoogleTest allows one stdout capture at a time, so it opens and closes around this single
    // request. Each call replaces `printed`, so check it before making the next one.
    testing::internal::CaptureStdout();
    answerMcpLine(ctx, loop, session, request.dump(), reply);
    printed = testing::internal::GetCapturedStdout();
    json r = json::parse(reply);
    // ASSERT macros need a void function, so a missing result is only recorded here and the caller
    // goes on with a null value.
    EXPECT_TRUE(r.contains("result")) << reply;
    return r["result"];
  }
  // The structured result of a call that must succeed.
  json ok(const std::string& tool, const json& arguments) {
    json r = call(tool, arguments);
    EXPECT_EQ(r["isError"], false) << tool << " " << arguments.dump() << " -> " << r.dump();
    return r.value("structuredContent", json::object());
  }
  std::string errorText(const std::string& tool, const json& arguments) {
    json r = call(tool, arguments);
    EXPECT_EQ(r["isError"], true) << r.dump();
    return r["content"][0]["text"];
  }
  // Keeps the order of the list, so comparing the result also checks ranking or paging order.
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> v;
    for (const json& m : list) v.push_back(m["id"]);
    return v;
  }

  test::ServeSandbox box{false};
  ServeContext ctx;
  ServeLoop loop;
  McpSession session;
  std::string printed;
};

TEST_F(McpToolsTest, WriteThenSearchFindsItAndGetReadsItInFull) {
  // Searching an empty store is a success with an empty array, not a tool error.
  json empty = call("memory_search", {{"query", "printer"}});
  EXPECT_EQ(empty["isError"], false);
  EXPECT_EQ(empty["structuredContent"]["matches"], json::array());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(empty["content"][0]["text"].get<std::string>().rfind("No memories matched \"printer\"", 0), 0u);

  // 33 + 3000 = 3033 bytes, far over the 603 allowed in a search result, so shortening must show
  // there while memory_get still returns everything.
  const std::string longText = "tom repaired the office printer. " + std::string(3000, 'x');
  EXPECT_EQ(ok("memory_write", {{"id", "p1"}, {"domain", "work"}, {"text", longText}, {"importance", 0.7}}),
            json::parse(R"({"status":"created","id":"p1","similar":[]})"));
  ok("memory_write", {{"id", "d1"}, {"domain", "home"}, {"text", "my dog is a puppy"}});

  json found = ok("memory_search", {{"query", "who fixes the printer"}, {"k", 1}});
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["count"], 1);
  const json& m = found["matches"][0];
  EXPECT_EQ(m["id"], "p1");
  EXPECT_EQ(m["domain"], "work");
  EXPECT_EQ(m["type"], "fact");
  EXPECT_LE(m["text"].get<std::string>().size(), 603u);  // shortened: memory_get has the rest

  // The better match p1 is in another domain and stays out. d1 comes back although it shares no
  // word with the query, so a weak match alone does not drop it.
  EXPECT_EQ(ids(ok("memory_search", {{"query", "who fixes the printer"}, {"domain", "home"}})["matches"]),
            std::vector<std::string>{"d1"});

  json got = ok("memory_get", {{"id", "p1"}});
  EXPECT_EQ(got["text"], longText);
  // The comparison is exact in double precision: a float 0.7 merely widened would read 0.69999999
  // and fail.
  EXPECT_EQ(got["importance"], 0.7);
  EXPECT_FALSE(got.contains("versions"));
  // The get was recorded as a read, in the entry file.
  std::vector<MemoryEntry> entries;
  scanLtm(box.root(), entries);
  auto p1 = std::find_if(entries.begin(), entries.end(), [](const MemoryEntry& e) { return e.id == "p1"; });
  ASSERT_NE(p1, entries.end());
  // Exactly 1, because the earlier search that returned p1 does not count as a read.
  EXPECT_EQ(p1->reads, 1);

  EXPECT_NE(errorText("memory_get", {{"id", "nope"}}).find("No memory has the id \"nope\""), std::string::npos);
}

TEST_F(McpToolsTest, WriteReportsCreatedMergedAndExists) {
  ok("memory_write", {{"id", "c1"}, {"text", "the CI server listens on port 8080"}});
  json merged = ok("memory_write", {{"id", "c2"}, {"text", "the CI server listens on port 8080"}});
  EXPECT_EQ(merged["status"], "merged");
  // The reply repeats the id that was asked for, while the memory that remains is the one in
  // merged_into. Callers that keep ids must follow the latter.
  EXPECT_EQ(merged["id"], "c2");
  EXPECT_EQ(merged["merged_into"], "c1");
  EXPECT_GT(merged["similarity"].get<double>(), 0.9);
  EXPECT_NE(printed.find("[supersede] c2 -> c1"), std::string::npos);  // in mcp mode this goes to stderr
  EXPECT_EQ(merged["previous_text"], "the CI server listens on port 8080");

  // An id already in use is not overwritten: the reply is a success with its own status, and the
  // read below shows the old text still in place.
  EXPECT_EQ(ok("memory_write", {{"id", "c1"}, {"text", "something else entirely about cats"}}),
            json::parse(R"({"status":"exists","id":"c1"})"));
  EXPECT_EQ(ok("memory_get", {{"id", "c1"}})["text"], "the CI server listens on port 8080");

  // Without an id one is made up, and it names a memory like any other.
  json fresh = ok("memory_write", {{"text", "my dog is a puppy"}, {"domain", "home"}, {"type", "user"}});
  EXPECT_EQ(fresh["status"], "created");
  const std::string id = fresh["id"];
  EXPECT_TRUE(isSafeName(id)) << id;
  json got = ok("memory_get", {{"id", id}});
  EXPECT_EQ(got["domain"], "home");
  EXPECT_EQ(got["type"], "user");
  // The fake clock stands still between the two writes, so made-up ids must differ by more than
  // the hooked time.
  EXPECT_NE(ok("memory_write", {{"text", "tom repaired the office printer"}})["id"], id);
}

TEST_F(McpToolsTest, UpdateKeepsTheOldTextAmongTheVersions) {
  ok("memory_write", {{"id", "u1"}, {"text", "the CI server listens on port 8080"}});
  EXPECT_EQ(ok("memory_update", {{"id", "u1"}, {"text", "the CI server listens on port 9090"}}),
            json::parse(R"({"id":"u1","action":"corrected"})"));
  json got = ok("memory_get", {{"id", "u1"}, {"versions", true}});
  EXPECT_EQ(got["text"], "the CI server listens on port 9090");
  // One correction leaves one version, holding the replaced text rather than the current one.
  ASSERT_EQ(got["versions"].size(), 1u);
  EXPECT_EQ(got["versions"][0]["text"], "the CI server listens on port 8080");
  // The version's ts is the key restore_version expects. It is taken before the pin changes and
  // must still work after them.
  const std::string ts = got["versions"][0]["ts"];

  // Pinning is expressed through importance: 0.9 when pinned, 0.5 after unpinning. The read that
  // follows proves the value is stored and not just reported.
  EXPECT_EQ(ok("memory_update", {{"id", "u1"}, {"pin", true}})["importance"], 0.9);
  EXPECT_EQ(ok("memory_get", {{"id", "u1"}})["importance"], 0.9);
  EXPECT_EQ(ok("memory_update", {{"id", "u1"}, {"pin", false}}),
            json::parse(R"({"id":"u1","action":"unpinned","importance":0.5})"));

  EXPECT_EQ(ok("memory_update", {{"id", "u1"}, {"restore_version", ts}}),
            json::parse(R"({"id":"u1","action":"restored"})"));
  EXPECT_EQ(ok("memory_get", {{"id", "u1"}})["text"], "the CI server listens on port 8080");

  EXPECT_NE(errorText("memory_update", {{"id", "u1"}, {"restore_version", "123_456"}}).find("no stored version"),
            std::string::npos);
  EXPECT_NE(errorText("memory_update", {{"id", "zz"}, {"text", "x y z"}}).find("No memory has the id \"zz\""),
            std::string::npos);
  EXPECT_NE(errorText("memory_update", {{"id", "zz"}, {"pin", true}}).find("No memory has the id"),
            std::string::npos);
  // One byte over the limit that the message names.
  EXPECT_NE(errorText("memory_update", {{"id", "u1"}, {"text", std::string(20001, 'a')}}).find("20000 bytes"),
            std::string::npos);
}

TEST_F(McpToolsTest, DeleteIsIdempotentAndTheSnapshotBringsTheMemoryBack) {
  ok("memory_write", {{"id", "x1"}, {"text", "my dog is a puppy"}});
  EXPECT_EQ(ok("memory_delete", {{"id", "x1"}}), json::parse(R"({"id":"x1","deleted":true})"));
  // Repeating a delete still succeeds, and only the flag tells that nothing was there to remove.
  EXPECT_EQ(ok("memory_delete", {{"id", "x1"}}), json::parse(R"({"id":"x1","deleted":false})"));
  EXPECT_EQ(ok("memory_search", {{"query", "dog puppy"}})["matches"], json::array());

  // The deleted memory's snapshot is named in the error, ready to restore.
  const std::string gone = errorText("memory_get", {{"id", "x1"}, {"versions", true}});
  EXPECT_NE(gone.find("it was deleted"), std::string::npos) << gone;
  // The marker, with its opening quote, is 9 characters long. If it starts at 40, the name starts
  // at 49 and runs up to the next quote.
  const size_t open = gone.find("stored: \"") + 9;
  const std::string ts = gone.substr(open, gone.find('"', open) - open);
  // The exact comparison matters: undeleted appears here but not when a living memory is restored,
  // as the update test shows.
  EXPECT_EQ(ok("memory_update", {{"id", "x1"}, {"restore_version", ts}}),
            json::parse(R"({"id":"x1","action":"restored","undeleted":true})"));
  EXPECT_EQ(ok("memory_get", {{"id", "x1"}})["text"], "my dog is a puppy");
}

TEST_F(McpToolsTest, ListPagesThroughEveryMemoryOnceInIdOrder) {
  // One topic of the fixture model each, so none merges into another.
  const std::vector<std::string> texts = {"my dog is a puppy", "tom repaired the office printer",
                                          "sunny warm weather and rain", "pasta and pizza food",
                                          "reset my account password"};
  // Ids run from e5 down to e1, opposite to the order of writing, so a listing in write order
  // would fail. Odd positions go to work: i = 1 gives e4 and i = 3 gives e2.
  for (size_t i = 0; i < texts.size(); ++i) {
    ok("memory_write", {{"id", "e" + std::to_string(5 - i)}, {"domain", i % 2 ? "work" : "home"}, {"text", texts[i]}});
  }
  std::vector<std::string> seen;
  json page = ok("memory_list", {{"limit", 2}});
  std::vector<size_t> sizes;
  // The bound turns a cursor that never advances into a failed comparison instead of an endless
  // loop.
  for (int guard = 0; guard < 10; ++guard) {
    // The total is the current number of memories, not what is left to page: 5 at first, then 6
    // once e0 is written.
    EXPECT_EQ(page["total"], guard == 0 ? 5 : 6);
    sizes.push_back(page["entries"].size());
    for (const json& e : page["entries"]) {
      seen.push_back(e["id"]);
      EXPECT_TRUE(e.contains("text") && e.contains("importance") && e.contains("state"));
    }
    if (!page.contains("next_cursor")) break;
    // A memory written between two pages does not disturb the paging.
    if (guard == 0) ok("memory_write", {{"id", "e0"}, {"text", "tom and the dog eat pizza"}});
    page = ok("memory_list", {{"limit", 2}, {"cursor", page["next_cursor"]}});
  }
  // The first page ended at e2, and e0 sorts before that, so no later page shows it even though
  // the total counts it.
  EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));

  EXPECT_EQ(ids(ok("memory_list", {{"domain", "work"}})["entries"]), (std::vector<std::string>{"e2", "e4"}));
  // A cursor need not name an existing memory. One past the last id gives an empty final page, not
  // an error.
  json last = ok("memory_list", {{"cursor", "zzz"}});
  EXPECT_EQ(last["entries"], json::array());
  EXPECT_FALSE(last.contains("next_cursor"));
}

TEST_F(McpToolsTest, NotesAreConsolidatedByTheIdleMaintenance) {
  loop.idleSeconds = 60;
  // A note too slight to keep is turned down without a tool error and leaves no journal for
  // maintenance to visit.
  json refused = ok("memory_note", {{"text", "ok"}});
  EXPECT_EQ(refused["accepted"], false);
  EXPECT_TRUE(session.journals.empty());
  const std::vector<std::string> notes = {"deploy script lives in /srv/deploy.sh", "build uses port 8080 on ci01",
                                          "release tag v2.1 goes out friday", "backup job runs at 03:00 on db2",
                                          "staging db is db2 on port 5432"};
  for (const std::string& n : notes) {
    json r = ok("memory_note", {{"text", n}, {"session", "s1"}, {"domain", "work"}});
    EXPECT_EQ(r["accepted"], true) << n;
    EXPECT_GE(r["importance"].get<double>(), 1.0);
  }
  // Five notes in the same domain and session leave one pair, so the journal is listed once.
  EXPECT_EQ(session.journals, (std::set<std::pair<std::string, std::string>>{{"work", "s1"}}));
  // Notes are not memories yet. The clock has not moved, so this request cannot set off the
  // consolidation.
  EXPECT_EQ(ok("memory_list", json::object())["total"], 0);

  // 61 seconds exceed the 60 allowed. The next request runs the maintenance before it answers, so
  // its own list already holds the new memories and its captured output has the progress lines.
  Clock::now += 61;
  json after = ok("memory_list", json::object());
  EXPECT_GT(after["total"].get<int>(), 0) << printed;
  EXPECT_NE(printed.find("[stm] merged 5 items"), std::string::npos) << printed;
}

TEST_F(McpToolsTest, ResultsCarryStructuredContentFrom20250618) {
  ok("memory_write", {{"id", "v1"}, {"text", "my dog is a puppy"}});
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    initialize(version);
    json r = call("memory_get", {{"id", "v1"}});
    EXPECT_EQ(r["isError"], false);
    // ISO dates sort the same as text and as dates, so a string comparison decides which versions
    // get the field.
    EXPECT_EQ(r.contains("structuredContent"), std::string(version) >= "2025-06-18");
    // The text block always holds the outcome in words and then the data as
    // JSON, memory text quoted inside it.
    const std::string text = r["content"][0]["text"];
    const size_t lineEnd = text.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    // The parser rejects trailing text, so everything after the first line must be one JSON value.
    EXPECT_EQ(json::parse(text.substr(lineEnd + 1))["text"], "my dog is a puppy");
  }
}

}  // namespace
}  // namespace mnemora
