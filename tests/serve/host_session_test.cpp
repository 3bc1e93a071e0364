// The real program in serve mode with the fixture model beside it, driven
// through one whole host session over its standard streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "serve/serve.h"
#include "store/store.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Replies in order, progress lines (they begin with "[") left out.
std::vector<std::string> replies(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // Keeps only lines that open a JSON object. A missing or extra reply shifts every later index,
    // so the tests check the count before they look at single replies.
    if (!l.empty() && l[0] == '{') v.push_back(l);
  }
  return v;
}

TEST(ServeHostSession, AHostSessionFromPingToShutdown) {
  test::ServeSandbox box;
  // The export goes into the sandbox's own root, and the import later in the session reads the
  // same file back.
  const std::string exportPath = box.root() + "/out.jsonl";
  std::vector<json> requests = {
      {{"op", "ping"}, {"seq", 42}},
      {{"op", "nope"}},
      {{"op", "write"}, {"id", "p1"}, {"domain", "work"}, {"text", "tom repaired the office printer"}, {"seq", "w"}},
      {{"op", "write"}, {"id", "d1"}, {"domain", "home"}, {"text", "my dog is a puppy"}, {"importance", 0.95}},
      {{"op", "query"}, {"text", "who fixes the printer"}, {"k", 1}},
      {{"op", "stm"}, {"text", "remember: the printer code is 4711"}, {"force", true}},
      {{"op", "consolidate"}},
      {{"op", "get"}, {"id", "d1"}},
      {{"op", "list"}},
      {{"op", "index"}},
      {{"op", "history"}, {"limit", 0}},
      {{"op", "export"}, {"out", exportPath}},
      {{"op", "importjson"}, {"file", exportPath}},
      {{"op", "shutdown"}, {"seq", true}},
      {{"op", "ping"}},  // never read
  };
  std::string input;
  for (size_t i = 0; i < requests.size(); ++i) {
    input += requests[i].dump() + "\n";
    // The malformed line goes in after the second request, so from there on the reply to
    // requests[i] is out[i + 1].
    if (i == 1) input += "{\"op\":\"ping\"} trailing\n";
  }
  test::RunResult r = box.serve(input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = replies(r.out);
  // Fifteen requests plus the bad line, less the ping after shutdown, again make fifteen.
  ASSERT_EQ(out.size(), requests.size()) << r.out;  // one per request, the bad line included, none after shutdown

  // ping: the models load from beside the program; keys in byte order.
  ordered_json ping = ordered_json::parse(out[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : ping.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_load", "dml_err", "gpu", "ok", "op", "provider", "seq", "threads"}))
      << out[0];
  // The sequence value comes back as a string whatever its type: 42 returns as "42" and, at
  // shutdown, true returns as "true". A request without one gets a reply without the field.
  EXPECT_EQ(ping["seq"], "42");
  EXPECT_EQ(ping["provider"], "cpu");
  EXPECT_EQ(ping["threads"], 1);

  EXPECT_EQ(out[1], R"({"error":"unknown op","op":"nope"})");
  EXPECT_EQ(out[2], R"({"error":"bad json"})");
  EXPECT_EQ(out[3], R"({"ok":true,"op":"write","result":1,"seq":"w"})");
  EXPECT_EQ(out[4], R"({"ok":true,"op":"write","result":1})");

  json query = json::parse(out[5]);
  // With k at 1 only the best match may come back, although two memories are stored.
  ASSERT_EQ(query["matches"].size(), 1u) << out[5];
  EXPECT_EQ(query["matches"][0]["id"], "p1");
  EXPECT_EQ(query["seed"], "p1");

  json stm = json::parse(out[6]);
  // Only the types are checked, so the test does not depend on how the fixture model scores the
  // text.
  EXPECT_TRUE(stm["accepted"].is_boolean());
  EXPECT_TRUE(stm["imp"].is_number());
  json consolidate = json::parse(out[7]);
  EXPECT_EQ(consolidate["made"], 0);  // one journal item is too few to consolidate

  json get = json::parse(out[8]);
  EXPECT_EQ(get["text"], "my dog is a puppy");
  // Importance is stored as a float, and the float nearest to 0.95 widens to this double. The next
  // check looks at the raw reply as well, because a parsed number would not reveal a different
  // spelling.
  EXPECT_EQ(get["importance"], 0.949999988079071);
  EXPECT_NE(out[8].find("\"importance\":0.949999988079071"), std::string::npos);

  // Two entries, not three: the journal item was not consolidated and so is not a long-term
  // memory.
  EXPECT_EQ(json::parse(out[9])["entries"].size(), 2u);
  json index = json::parse(out[10]);
  EXPECT_EQ(index["total"], 2);
  EXPECT_EQ(index["singletons"], 2);

  json history = json::parse(out[11]);
  // A limit of 0 does not mean no events. The last memory written, d1, comes first.
  ASSERT_GE(history["events"].size(), 2u);
  EXPECT_EQ(history["events"][0]["id"], "d1");

  EXPECT_EQ(out[12], R"({"exported":2,"format":"jsonl","op":"export","path":")" + exportPath + "\"}");
  const std::string exported = test::readAll(exportPath);
  // One line per memory, each ended by a newline.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 2);
  // Both exported memories are still in the store, so the import skips them and neither merges nor
  // adds anything.
  EXPECT_EQ(out[13], R"({"failed":0,"imported":0,"merged":0,"op":"importjson","skipped":2,"total":2})");
  EXPECT_EQ(out[14], R"({"ok":true,"op":"shutdown","seq":"true"})");
}

// Curation as a host drives it: two sessions on one root, the second
// restoring a version the first one listed.
TEST(ServeHostSession, CurationAcrossTwoSessions) {
  test::ServeSandbox box;
  struct Seed {
    const char* id;
    float importance;
    const char* body;
  } seeds[] = {{"a", 0.4f, "my dog is a puppy"}, {"b", 0.6f, "my dog is a puppy"},
               {"m", 0.3f, "tom repaired the office printer"}};
  // The bodies of a and b are the same, so their importance alone decides which one dedupe keeps.
  // All three share one creation time, so age cannot tip the choice.
  for (const Seed& s : seeds) {
    MemoryEntry e;
    e.id = s.id;
    e.domain = "work";
    e.cluster = "work";
    e.importance = s.importance;
    e.created = 1700000000;
    ASSERT_TRUE(writeEntryFile(box.root(), e, s.body));
  }
  // Near-duplicates cannot arrive through the write path (it supersedes),
  // so the index comes from a rebuild over the files.
  test::RunResult rebuilt = test::runMnemora({"rebuild", box.root(), box.indexPath(), "1"}, {}, "",
                                             box.binDir() + "/..", box.binDir() + "/mnemora");
  // The serve session below finds its memories through this index, so nothing after a failed
  // rebuild would mean much.
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;

  std::vector<json> first = {
      {{"op", "touch"}, {"id", "m"}},
      {{"op", "touch"}, {"id", "nobody"}},
      {{"op", "pin"}, {"id", "m"}, {"importance", 0.8}},
      {{"op", "correct"}, {"id", "m"}, {"text", "tom repaired the office printer again"}},
      {{"op", "dedupe"}, {"dryrun", true}},
      {{"op", "dedupe"}},
      {{"op", "delete"}, {"id", "m"}},
      {{"op", "get"}, {"id", "m"}},
      {{"op", "versions"}, {"id", "m"}, {"limit", 9}},
  };
  std::string input;
  for (const json& j : first) input += j.dump() + "\n";
  test::RunResult r = box.serve(input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = replies(r.out);
  // No request stops the session here; it ends when the input runs out, and each request still has
  // its reply.
  ASSERT_EQ(out.size(), first.size()) << r.out;
  EXPECT_EQ(out[0], R"({"ok":true,"op":"touch"})");
  // Touching an unknown id is answered with ok false and not with an error field.
  EXPECT_EQ(out[1], R"({"ok":false,"op":"touch"})");
  json pin = json::parse(out[2]);
  EXPECT_EQ(pin["pinned"], "m");
  EXPECT_FLOAT_EQ(pin["importance"].get<float>(), 0.8f);
  EXPECT_EQ(json::parse(out[3])["corrected"], "m");
  json dry = json::parse(out[4]);
  // The dry run comes before the real one in the same session, so it has to leave both files in
  // place for the real run to remove one.
  ASSERT_EQ(dry["candidates"].size(), 1u) << out[4];
  EXPECT_EQ(dry["candidates"][0]["drop"], "a");
  EXPECT_EQ(dry["candidates"][0]["keep"], "b");
  EXPECT_EQ(dry["removed"], 0);
  EXPECT_EQ(json::parse(out[5])["removed"], 1);
  EXPECT_FALSE(test::exists(box.root() + "/ltm/work/a.md"));
  EXPECT_EQ(json::parse(out[6])["deleted"], "m");
  // The get follows the delete directly, so the deletion has to be visible within the session and
  // not only after a restart.
  EXPECT_EQ(json::parse(out[7])["error"], "not found");
  json versions = json::parse(out[8])["versions"];
  // Correct and delete each saved the text they replaced or removed, while touch and pin saved
  // none. The limit of 9 is above that count and cuts nothing off.
  ASSERT_EQ(versions.size(), 2u) << out[8];
  EXPECT_EQ(versions[0]["text"], "tom repaired the office printer again");  // newest first
  EXPECT_EQ(versions[1]["text"], "tom repaired the office printer");

  // Restores the older of the two, so the result can only come from the chosen stamp and not from
  // simply taking the latest version.
  json restore = {{"op", "restore"}, {"id", "m"}, {"ts", versions[1]["ts"]}};
  // A second run of the program starts with nothing in memory, so the version has to be found on
  // disk. The get in the same session then shows that the restored memory is readable at once.
  r = box.serve(restore.dump() + "\n" + R"({"op":"get","id":"m"})" + "\n" + R"({"op":"shutdown"})" + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  out = replies(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  json restored = json::parse(out[0]);
  EXPECT_EQ(restored["restored"], "m");
  EXPECT_EQ(restored["undeleted"], true);
  json get = json::parse(out[1]);
  EXPECT_EQ(get["text"], "tom repaired the office printer");
  // The delete removed the memory's file, so its domain has to come back with the version and not
  // fall to a default.
  EXPECT_EQ(get["domain"], "work");
  EXPECT_EQ(out[2], R"({"ok":true,"op":"shutdown"})");
}

TEST(ServeHostSession, MissingModelsFailUntilTheyArrive) {
  test::ServeSandbox box;
  // The directory goes before the program starts, so no model can have been loaded earlier.
  std::filesystem::remove_all(box.modelsDir());
  test::RunResult r = box.serve("{\"op\":\"ping\"}\n{\"op\":\"stm\",\"text\":\"x\"}\n{\"op\":\"history\"}\n");
  std::vector<std::string> out = replies(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], R"({"error":"load failed","op":"ping"})");
  // A journal item is still answered without models, and only the presence of a verdict is
  // checked. The ping, which loads them, is the one that fails.
  EXPECT_TRUE(json::parse(out[1]).contains("accepted"));
  // Nothing was written to long-term memory, so the history answers with an empty list and not
  // with an error.
  EXPECT_EQ(out[2], R"({"events":[],"op":"history"})");
}

}  // namespace
}  // namespace mnemora
