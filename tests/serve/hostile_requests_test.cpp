// Hostile requests at every serve operation: path-like and odd ids, values of
// the wrong type or out of range, unknown keys, escaping import paths, and a
// few framing cases through the real program. Each request must end in a
// clear error (or its documented result) and leave the root as it was,
// apart from what the case names as the operation's own write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "serve/ops_fixture.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

// What a case may change besides nothing.
enum class Allows { kNothing, kEvents };

struct HostileCase {
  const char* name;
  std::string line;      // the raw request line
  std::string error;     // expected "error", "" when the reply has none
  std::function<void(const json&)> check;  // further checks of the reply; may be empty
  Allows allows = Allows::kNothing;
};

class HostileRequests : public ServeOpsTest {
 protected:
  void SetUp() override {
    ServeOpsTest::SetUp();
    ASSERT_EQ(write("kept", "work", "the office printer on floor three jams on glossy paper")["result"], 1);
    ASSERT_EQ(write("other", "home", "my dog likes long walks by the river")["result"], 1);
  }

  json raw(const std::string& line) {
    std::string reply;
    bool stop = false;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(answerLine(ctx, loop, line, reply, stop));
    printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stop);
    json out = json::parse(reply, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << reply;
    return out;
  }

  void runTable(const std::vector<HostileCase>& cases) {
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(c.name);
      const test::RootState before = test::snapshotRoot(box.root(), box.indexPath());
      json reply = raw(c.line);
      if (c.error.empty()) EXPECT_FALSE(reply.contains("error")) << reply.dump();
      else EXPECT_EQ(reply.value("error", ""), c.error) << reply.dump();
      if (c.check) c.check(reply);
      test::RootState after = test::snapshotRoot(box.root(), box.indexPath());
      if (c.allows == Allows::kEvents) {
        EXPECT_GE(after.events, before.events);
        after.events = before.events;
      }
      EXPECT_TRUE(before == after) << test::describeChange(before, after);
    }
  }

  // A directory outside every root an import may read from (home, the
  // temporary directory, the memory root), or "" when there is none.
  static std::string outsideDir() {
    const std::string src = fs::weakly_canonical(MNEMORA_SOURCE_DIR).string();
    for (const std::string& allowed : {fs::weakly_canonical(homeDir()).string(),
                                       fs::weakly_canonical(tempDir()).string()}) {
      if (src == allowed || src.rfind(allowed + "/", 0) == 0) return "";
    }
    return src;
  }
};

std::string q(const std::string& s) { return json(s).dump(); }

TEST_F(HostileRequests, IdsThatAreNotNamesNeverReachAPath) {
  const std::string fresh = "a sailing trip across the northern lakes in july";
  const std::vector<std::string> badIds = {
      "../escape", "../../../../tmp/escape", "a/b", "a\\b", "..", "q\"uote'", std::string("bin\x01\x02\x7f", 5),
      std::string(300, 'x'), "/abs", "ltm/work/kept", "kept/../other"};
  std::vector<HostileCase> cases;
  for (const std::string& id : badIds) {
    // A write with a fresh text would create a file named by the id; the
    // refusal shows as result 0 (failed), the documented form.
    cases.push_back({"write", R"({"op":"write","id":)" + q(id) + R"(,"text":)" + q(fresh) + "}", "",
                     [](const json& r) { EXPECT_EQ(r["result"], 0); }});
    cases.push_back({"write domain", R"({"op":"write","id":"fresh1","domain":)" + q(id) + R"(,"text":)" + q(fresh) + "}",
                     "", [](const json& r) { EXPECT_EQ(r["result"], 0); }});
    cases.push_back({"get", R"({"op":"get","id":)" + q(id) + "}", "not found", {}});
    cases.push_back({"touch", R"({"op":"touch","id":)" + q(id) + "}", "",
                     [](const json& r) { EXPECT_EQ(r["ok"], false); }});
    cases.push_back({"pendadd", R"({"op":"pendadd","id":)" + q(id) + R"(,"text":"note"})", "",
                     [](const json& r) { EXPECT_EQ(r["ok"], false); }});
    cases.push_back({"pendadd domain", R"({"op":"pendadd","id":"p1","domain":)" + q(id) + R"(,"text":"note"})", "",
                     [](const json& r) { EXPECT_EQ(r["ok"], false); }});
    cases.push_back({"pendconfirm", R"({"op":"pendconfirm","id":)" + q(id) + "}", "",
                     [](const json& r) { EXPECT_EQ(r["ok"], false); }});
    cases.push_back({"versions", R"({"op":"versions","id":)" + q(id) + "}", "invalid id", {}});
    cases.push_back({"restore", R"({"op":"restore","id":)" + q(id) + R"(,"ts":"20240101-000000"})", "id/ts required", {}});
    cases.push_back({"delete", R"({"op":"delete","id":)" + q(id) + "}", "not found", {}});
    cases.push_back({"pin", R"({"op":"pin","id":)" + q(id) + "}", "not found", {}});
    cases.push_back({"correct", R"({"op":"correct","id":)" + q(id) + R"(,"text":"new text"})", "not found", {}});
    // Quotes are allowed in journal keys; only keys the rule refuses are
    // hostile here.
    if (!isJournalKey(id)) {
    cases.push_back({"stm domain", R"({"op":"stm","force":true,"domain":)" + q(id) + R"(,"text":"I prefer tea, remember that"})",
                     "", [](const json& r) { EXPECT_EQ(r["accepted"], false); }});
    cases.push_back({"stm session", R"({"op":"stm","force":true,"session":)" + q(id) + R"(,"text":"I prefer tea, remember that"})",
                     "", [](const json& r) { EXPECT_EQ(r["accepted"], false); }});
    }
    // The event filter is a bound value: quotes or SQL in it only fail to match.
    cases.push_back({"history", R"({"op":"history","id":)" + q(id) + "}", "",
                     [](const json& r) { EXPECT_EQ(r["events"], json::array()); }});
  }
  cases.push_back({"get empty", R"({"op":"get","id":""})", "id required", {}});
  cases.push_back({"delete empty", R"({"op":"delete"})", "id required", {}});
  cases.push_back({"restore ts path", R"({"op":"restore","id":"kept","ts":"../../meta/index"})", "invalid ts", {}});
  cases.push_back({"history sql", R"({"op":"history","id":"x' OR '1'='1"})", "",
                   [](const json& r) { EXPECT_EQ(r["events"], json::array()); }});
  // A memory with an existing id is skipped; the skip is logged as an event.
  cases.push_back({"write same id", R"({"op":"write","id":"kept","text":)" + q(fresh) + "}", "",
                   [](const json& r) { EXPECT_EQ(r["result"], 3); }, Allows::kEvents});
  runTable(cases);
  EXPECT_FALSE(test::exists(box.root() + "/../escape.md"));
  EXPECT_FALSE(test::exists("/tmp/escape.md"));
}

TEST_F(HostileRequests, WrongTypesUnknownKeysAndOddEnvelopes) {
  std::vector<HostileCase> cases = {
      {"not an object", R"([{"op":"write","id":"x","text":"hello there"}])", "unknown op",
       [](const json& r) { EXPECT_EQ(r["op"], ""); }},
      {"op number", R"({"op":5})", "unknown op", {}},
      {"op null", R"({"op":null,"id":"kept"})", "unknown op", {}},
      {"op case", R"({"op":"WRITE","text":"hello"})", "unknown op", {}},
      {"op with nul", "{\"op\":\"get\\u0000x\",\"id\":\"kept\"}", "unknown op", {}},
      {"seq object", R"({"op":"get","id":"kept","seq":{"a":1}})", "",
       [](const json& r) { EXPECT_FALSE(r.contains("seq")); }},
      {"unknown keys", R"({"op":"get","id":"kept","bogus":[1,{"x":null}],"__proto__":{}})", "",
       [](const json& r) { EXPECT_EQ(r["id"], "kept"); }},
      {"duplicate keys", R"({"op":"get","id":"nope","id":"kept"})", "", {}},
      {"write text object", R"({"op":"write","id":"w1","text":{"a":"b"}})", "empty text", {}},
      {"write text array", R"({"op":"write","id":"w1","text":["x","y"]})", "empty text", {}},
      {"write text null", R"({"op":"write","id":"w1","text":null})", "empty text", {}},
      {"write text blank", R"({"op":"write","id":"w1","text":" \t\r\n"})", "empty text", {}},
      {"write text too long", R"({"op":"write","id":"w1","text":)" + q(std::string(20001, 'a')) + "}",
       "text too long", {}},
      {"write id array", R"({"op":"write","id":["x"],"text":"a quiet walk in the park"})", "",
       [](const json& r) { EXPECT_EQ(r["result"], 0); }},
      {"get id number", R"({"op":"get","id":12})", "not found", {}},
      // Refused before parsing: no parse tree is ever built for it.
      {"get id nested", R"({"op":"get","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "request nested too deeply", {}},
      {"pendadd text object", R"({"op":"pendadd","id":"p1","text":{}})", "empty text", {}},
      {"importjson file object", R"({"op":"importjson","file":{"path":"/etc/passwd"}})", "file required", {}},
      {"importmd file array", R"({"op":"importmd","file":["/etc/passwd"]})", "unsafe file path", {}},
      {"export out dir", R"({"op":"export","out":)" + q(box.root()) + "}", "open failed: " + box.root(), {}},
      {"export out missing dir", R"({"op":"export","out":)" + q(box.root() + "/no/such/dir/x.jsonl") + "}",
       "open failed: " + box.root() + "/no/such/dir/x.jsonl", {}},
  };
  runTable(cases);
}

TEST_F(HostileRequests, NumbersOutOfRangeNanAndInfinity) {
  const std::vector<std::string> odd = {"-1",       "0",    "1e308", "-1e308", "2147483648", "-2147483649",
                                        "1.5e300",  "\"nan\"", "\"inf\"", "\"-inf\"", "\"1e999\"", "true",
                                        "\"12abc\"", "null", "[]"};
  std::vector<HostileCase> cases;
  for (const std::string& v : odd) {
    cases.push_back({"query k", R"({"op":"query","text":"printer jams","k":)" + v + "}", "", [](const json& r) {
                       ASSERT_TRUE(r["matches"].is_array());
                       EXPECT_GE(r["matches"].size(), 1u);
                       EXPECT_LE(r["matches"].size(), 2u);
                     }});
    cases.push_back({"query weights", R"({"op":"query","text":"printer jams","tau":)" + v + R"(,"ai":)" + v +
                                          R"(,"ar":)" + v + R"(,"arel":)" + v + R"(,"expand":)" + v + "}",
                     "", [](const json& r) { EXPECT_TRUE(r["matches"].is_array()); }});
    // Only a usable positive count changes the threads ("12abc" reads as 12).
    cases.push_back({"setthreads", R"({"op":"setthreads","n":)" + v + "}", "",
                     [v](const json& r) { EXPECT_EQ(r["threads"], v == "\"12abc\"" ? 12 : 1); }});
    cases.push_back({"setthreads back", R"({"op":"setthreads","n":1})", "", {}});
    cases.push_back({"history limit", R"({"op":"history","limit":)" + v + "}", "",
                     [](const json& r) { EXPECT_TRUE(r["events"].is_array()); }});
    cases.push_back({"versions limit", R"({"op":"versions","id":"kept","limit":)" + v + "}", "",
                     [](const json& r) { EXPECT_TRUE(r["versions"].is_array()); }});
    cases.push_back({"ttlclean days", R"({"op":"ttlclean","days":)" + v + "}", "",
                     [](const json& r) { EXPECT_EQ(r["deleted"], 0); }});
    cases.push_back({"pendexpire days", R"({"op":"pendexpire","days":)" + v + "}", "",
                     [](const json& r) { EXPECT_EQ(r["expired"], 0); }});
    // Both memories were read just now; no idle base makes them due, and a
    // NaN one must not either.
    if (v != "-1" && v != "0" && v != "-1e308" && v != "-2147483649" && v != "\"-inf\"") {
      cases.push_back({"forget", R"({"op":"forget","tau_h":)" + v + R"(,"theta":)" + v + "}", "", [](const json& r) {
                         EXPECT_EQ(r["compressed"], 0);
                         EXPECT_EQ(r["archived"], 0);
                       }});
    }
  }
  runTable(cases);
}

// Whatever number arrives, a stored importance stays within [0, 1]: a
// request that reads as NaN or infinity must not leave a memory that no
// ranking can order.
TEST_F(HostileRequests, WrittenImportanceStaysInRange) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"\"nan\"", 0.5}, {"\"-nan\"", 0.5}, {"\"inf\"", 1.0}, {"\"-inf\"", 0.0}, {"1e308", 1.0}, {"-1e308", 0.0},
      {"-0.5", 0.0},    {"2", 1.0},        {"\"0.25x\"", 0.25}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string id = "imp" + std::to_string(i);
    // One text, deleted after each case, so no write supersedes another.
    json r = raw(R"({"op":"write","id":")" + id + R"(","text":"a sailing trip across the northern lakes",)" +
                 R"("importance":)" + cases[i].first + "}");
    ASSERT_EQ(r["result"], 1) << r.dump();
    json got = call({{"op", "get"}, {"id", id}});
    ASSERT_TRUE(got["importance"].is_number()) << got.dump();
    EXPECT_FLOAT_EQ(got["importance"].get<float>(), static_cast<float>(cases[i].second));
    ASSERT_FALSE(call({{"op", "delete"}, {"id", id}}).contains("error"));
  }
  // And the same for pendadd and pin, which share the rule.
  json p = raw(R"({"op":"pendadd","id":"pn","text":"remember the tickets","importance":"nan"})");
  EXPECT_EQ(p["ok"], true);
  json pin = raw(R"({"op":"pin","id":"kept","importance":"nan"})");
  EXPECT_FLOAT_EQ(pin.value("importance", -1.0f), 0.9f) << pin.dump();
}

TEST_F(HostileRequests, ImportPathsThatLeadOutOfTheAllowedRoots) {
  const std::string outside = outsideDir();
  if (outside.empty()) GTEST_SKIP() << "the source tree lies under an allowed directory";
  // Targets outside every allowed root, with the extensions each import takes.
  const std::string mdTarget = outside + "/README.md";
  const std::string txtTarget = outside + "/CMakeLists.txt";
  ASSERT_TRUE(test::exists(mdTarget));
  ASSERT_TRUE(test::exists(txtTarget));
  const std::string jsonTarget = outside + "/tests/fixtures/tiny/tokenizer.json";
  ASSERT_TRUE(test::exists(jsonTarget));

  // Links inside the root and inside the temporary directory that lead out.
  test::TempDir scratch;
  fs::create_directories(box.root() + "/links");
  fs::create_symlink(mdTarget, box.root() + "/links/notes.md");
  fs::create_symlink(txtTarget, scratch / "notes.txt");
  fs::create_symlink(jsonTarget, scratch / "dump.jsonl");
  fs::create_directory_symlink(outside, scratch / "tree");
  // A link chain: inside -> inside -> outside.
  fs::create_symlink(scratch / "notes.txt", scratch / "chain.md");
  // A link inside the root to a file inside it stays readable.
  test::writeAll(scratch / "ok.md", "# Tea\n\nI drink green tea every morning before work.\n");

  const std::string nul = std::string("\\u0000");
  std::vector<HostileCase> cases = {
      {"md link in root", R"({"op":"importmd","file":)" + q(box.root() + "/links/notes.md") + "}", "unsafe file path", {}},
      {"txt link in tmp", R"({"op":"importmd","file":)" + q(scratch / "notes.txt") + "}", "unsafe file path", {}},
      {"link chain", R"({"op":"importmd","file":)" + q(scratch / "chain.md") + "}", "unsafe file path", {}},
      {"dir link", R"({"op":"importmd","file":)" + q(scratch / "tree/README.md") + "}", "unsafe file path", {}},
      {"dot dot", R"({"op":"importmd","file":)" + q(scratch.path() + "/../../.." + mdTarget) + "}", "unsafe file path",
       {}},
      {"outside direct", R"({"op":"importmd","file":)" + q(mdTarget) + "}", "unsafe file path", {}},
      {"relative", R"({"op":"importmd","file":"README.md"})", "unsafe file path", {}},
      {"nul cut", "{\"op\":\"importmd\",\"file\":\"" + mdTarget + nul + "/../" + scratch.path() + "/ok.md\"}",
       "unsafe file path", {}},
      {"nul tail", "{\"op\":\"importmd\",\"file\":\"" + mdTarget + nul + ".md\"}", "unsafe file path", {}},
      {"backslashes", R"({"op":"importmd","file":)" + q(scratch.path() + "\\..\\..\\x.md") + "}", "unsafe file path",
       {}},
      {"json link in tmp", R"({"op":"importjson","file":)" + q(scratch / "dump.jsonl") + "}", "unsafe file path", {}},
      {"json dir link", R"({"op":"importjson","file":)" + q(scratch / "tree/tests/fixtures/tiny/tokenizer.json") + "}",
       "unsafe file path", {}},
      {"json outside", R"({"op":"importjson","file":)" + q(jsonTarget) + "}", "unsafe file path", {}},
      {"json dev", R"({"op":"importjson","file":"/dev/stdin.json"})", "unsafe file path", {}},
  };
  runTable(cases);
}

TEST_F(HostileRequests, ImportFilesWithHostileLines) {
  test::TempDir scratch;
  // One file, every kind of bad line; only the last line is a memory.
  std::string lines;
  lines += std::string(100000, '[') + "\n";                                 // deep nesting
  lines += "{\"id\":\"bad\xff\",\"text\":\"invalid utf-8\"}\n";              // invalid UTF-8
  lines += "{\"id\":\"t1\",\"text\":5}\n";                                   // wrong type
  lines += "{\"id\":\"t2\",\"text\":\"x\",\"importance\":\"high\"}\n";       // wrong type
  lines += "{\"id\":\"t3\",\"text\":\"x\",\"reads\":[1]}\n";                 // wrong type
  lines += "{\"id\":\"../t4\",\"text\":\"a path-like id is refused\"}\n";    // unsafe id
  lines += "{\"id\":\"t5\",\"text\":\"\"}\n";                                // empty text
  lines += "{\"id\":\"kept\",\"text\":\"an existing id\"}\n";                // skipped
  lines += "{\"id\":\"t6\",\"text\":\"the lighthouse keeper paints the stairs blue\",\"extra\":{\"a\":[]}}\n";
  test::writeAll(scratch / "in.jsonl", lines);
  json r = call({{"op", "importjson"}, {"file", scratch / "in.jsonl"}});
  EXPECT_EQ(r["total"], 9) << r.dump();
  EXPECT_EQ(r["skipped"], 1);
  EXPECT_EQ(r["failed"], 7);
  EXPECT_EQ(r["imported"], 1);
  EXPECT_TRUE(test::exists(box.root() + "/ltm/global/t6.md"));
  EXPECT_FALSE(test::exists(box.root() + "/ltm/t4.md"));
  EXPECT_FALSE(test::exists(box.root() + "/ltm/global/../t4.md"));

  // Markdown with invalid UTF-8 is imported as bytes; every later reply that
  // carries it is still valid JSON.
  test::writeAll(scratch / "bad.md", "# Caf\xe9\n\nThe caf\xe9 on the square opens at \xff\xfe seven.\n");
  json md = call({{"op", "importmd"}, {"file", scratch / "bad.md"}, {"domain", "food"}});
  EXPECT_FALSE(md.contains("error")) << md.dump();
  json list = call({{"op", "list"}});
  ASSERT_TRUE(list["entries"].is_array());
  json q1 = call({{"op", "query"}, {"text", "cafe square"}});
  EXPECT_TRUE(q1["matches"].is_array());
}

// Through the real program, where the framing matters.
class HostileServeProcess : public ::testing::Test {
 protected:
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  // Runs serve with standard input read from a file, so a huge request
  // never sits in this process's memory.
  test::RunResult serveFromFile(const std::string& input) {
    const std::string program = box.binDir() + "/mnemora";
    const std::string cmd = "exec '" + program + "' serve '" + box.root() + "' '" + box.indexPath() +
                            "' 1 0 < '" + input + "'";
    return test::runMnemora({"-c", cmd}, {}, "", MNEMORA_SOURCE_DIR, "/bin/sh");
  }
  test::ServeSandbox box;
};

TEST_F(HostileServeProcess, HundredMegabyteRequestLineIsOneRefusedRequest) {
  test::TempDir scratch;
  const std::string input = scratch / "requests.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    out << R"({"op":"write","id":"huge","seq":"1","text":")";
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 100; ++i) out << chunk;
    out << "\"}\n";
    out << "{\"op\":\"write\",\"id\":\"bad\xc3\x28\",\"text\":\"x\",\"seq\":\"2\"}\n";
    out << R"({"op":"write","id":"small","seq":"3","text":"the kettle whistles when the water boils"})" << "\n";
    out << R"({"op":"get","id":"huge","seq":"4"})" << "\n";
  }
  auto r = serveFromFile(input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out.substr(0, 2000);
  // Refused before parsing: the line is never held whole, so its op and seq
  // are not known; the host still gets exactly one reply for it.
  EXPECT_EQ(out[0], R"({"error":"request too long"})");
  EXPECT_EQ(out[1], R"({"error":"bad json"})");
  EXPECT_EQ(json::parse(out[2])["result"], 1);
  EXPECT_EQ(out[3], R"({"error":"not found","op":"get","seq":"4"})");
  EXPECT_FALSE(test::exists(box.root() + "/ltm/global/huge.md"));
  EXPECT_TRUE(test::exists(box.root() + "/ltm/global/small.md"));
}

}  // namespace
}  // namespace mnemora
