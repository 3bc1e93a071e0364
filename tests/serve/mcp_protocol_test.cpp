// The MCP server's message handling, line in and line out, with the models
// behind fakes: nothing here needs them, and a tool that would is told they
// failed to load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "serve/mcp.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

// Stands in for the model loader and reports failure each time, so a call that passes its argument
// checks and needs a model ends in the load error.
bool noModels(ServeContext&) { return false; }
int64_t fixedClock() { return 1700000000; }

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory of its
// own and a session that has not been initialized. Within a test the session carries over from
// line to line, which is why the order of calls matters.
class McpProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.root = dir / "root";
    ctx.indexPath = dir / "root/meta/index.db";
    ctx.programDir = dir.path();
    ctx.modelsDir = dir / "models";
    ctx.hooks.loadModels = noModels;
    ctx.hooks.now = fixedClock;
    // The loop's last request gets the same time as the fixed clock, so no time seems to have
    // passed when the first line arrives.
    loop.lastRequestTime = fixedClock();
  }

  // The reply line, or "-" when the line gets none.
  std::string answer(const std::string& line) {
    // answerMcpLine tells by its return value whether there is a reply to send. "-" is not valid
    // JSON, so it cannot be mistaken for one.
    std::string reply;
    return answerMcpLine(ctx, loop, session, line, reply) ? reply : "-";
  }
  // Drops the reply, since callers want only the version that the session keeps afterwards. The
  // version is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  void initialize(const std::string& version) {
    answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + version +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }
  // The arguments are pasted in as raw JSON text, so a test can send an array or a bare string
  // where an object belongs. Only the result is returned: if the server answers with a protocol
  // error instead, the caller gets a JSON null.
  json call(const std::string& tool, const std::string& arguments) {
    return json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                              R"(","arguments":)" + arguments + "}}"))["result"];
  }

  // Declared first, so it is built before the context whose paths point into it and destroyed
  // after it.
  test::TempDir dir;
  ServeContext ctx;
  ServeLoop loop;
  McpSession session;
};

TEST_F(McpProtocolTest, BeforeInitializeOnlyPingIsAnswered) {
  // The id is given as JSON text, so a string id has to bring its own quotes, as in "\"c\"".
  auto refused = [](const char* id, const std::string& method) {
    return std::string(R"({"error":{"code":-32600,"message":"Invalid Request: )") + method +
           R"( before initialize; send initialize first"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string line;
    std::string reply;
  };
  // The handshake check comes before the lookup of methods and tools: the unknown tool "nope" and
  // the unknown method resources/list both get -32600 here, although after initialize they would
  // get -32602 and -32601.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", refused("1", "tools/list")},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"memory_write","arguments":{"text":"x"}}})",
       refused("\"c\"", "tools/call")},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})", refused("2", "tools/call")},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", refused("3", "resources/list")},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-"},
      // What is not a request at all is answered as before.
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,)"
       R"("jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.line;
  // Neither the answered ping nor the initialized notification counts as the handshake; only an
  // initialize request does.
  EXPECT_FALSE(session.initialized);

  initialize("2025-06-18");
  EXPECT_TRUE(json::parse(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))["result"].contains("tools"));
  // The same request that was refused above now reaches the method lookup, and its error code
  // changes from -32600 to -32601.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
            R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})");
}

TEST_F(McpProtocolTest, EachMessageGetsItsReplyOrNone) {
  initialize("2025-11-25");
  // The common head of the refusals whose id is null. Each case adds the rest of the message and
  // the closing part.
  const std::string nullInvalid = R"({"error":{"code":-32600,"message":"Invalid Request: )";
  // The line is a std::string because one case holds a NUL byte, where a C string would end.
  struct Case {
    std::string line;
    std::string reply;
  };
  // The replies also fix the order of the checks: "{}" lacks both jsonrpc and method but is told
  // "no method". A usable id is returned even when the rest is wrong, and null stands in when the
  // id is unusable or the line cannot be parsed. In the NUL case the object takes 40 bytes, so a
  // length of 42 keeps the NUL and the x after it, and the line must fail as trailing text, not
  // pass as a ping.
  const Case cases[] = {
      // Ids come back with their JSON type.
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a7","method":"ping"})", R"({"id":"a7","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping","params":{"_meta":{"progressToken":1}}})",
       R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"","method":"ping","params":null})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
      // Notifications and the client's own responses get nothing, known or not.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", "-"},
      {R"({"jsonrpc":"2.0","method":"no/such/thing"})", "-"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "-"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", "-"},
      {"", "-"},
      {"  \t\r", "-"},
      // Broken lines.
      {"{not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0x", 42),
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      // Not a request object.
      {"42", nullInvalid + R"(not a JSON-RPC object"},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", nullInvalid + R"(not a JSON-RPC object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       nullInvalid + R"(id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       nullInvalid + R"(id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       nullInvalid + R"(id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2})",
       R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":2,"jsonrpc":"2.0"})"},
      {"{}", nullInvalid + R"(no method"},"id":null,"jsonrpc":"2.0"})"},
      // Unknown methods at once, whatever their parameters.
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})",
       R"({"error":{"code":-32601,"message":"Method not found: shutdown"},"id":3,"jsonrpc":"2.0"})"},
      // Bad parameters of a known method, and unknown tools.
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Invalid params: name must be the tool's name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Memory_Search"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: Memory_Search"},"id":4,"jsonrpc":"2.0"})"},
      // Batches belong to 2025-03-26 only; nothing was negotiated here.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       nullInvalid + R"(batches are not accepted in this protocol version"},"id":null,"jsonrpc":"2.0"})"},
  };
  // The whole reply is compared, so a change of wording or key order fails here too.
  for (const Case& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.line;
}

TEST_F(McpProtocolTest, InitializeAnswersAKnownVersionWithItselfAndAnyOtherWithTheNewest) {
  // params is raw JSON text, so a case can give the version as a number or leave it out.
  struct Case {
    const char* params;
    const char* version;
  };
  // The four known versions come back unchanged. A later date, an earlier one, a number and a
  // missing field all get 2025-11-25, and none of them is an error.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({})", "2025-11-25"},
  };
  // The cases share one session, so this also shows that initialize may be sent again and that
  // each time replaces the version before it.
  for (const Case& c : cases) {
    json reply =
        json::parse(answer(std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)") + c.params + "}"));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const json& r = reply["result"];
    EXPECT_EQ(reply["id"], "i");
    EXPECT_EQ(r["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(r["capabilities"], json::parse(R"({"tools":{}})"));
    EXPECT_EQ(r["serverInfo"]["name"], "mnemora");
    EXPECT_TRUE(r["serverInfo"]["version"].is_string());
    EXPECT_TRUE(r["instructions"].is_string());
    // The session must keep the version it answered with, not the one asked for, because the tool
    // list and the batch rule depend on it later.
    EXPECT_EQ(session.version, c.version);
  }
}

TEST_F(McpProtocolTest, ToolListFieldsFollowTheNegotiatedVersion) {
  const std::regex toolName("[a-z_]{1,40}");
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    initialize(version);
    json tools = json::parse(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"))["result"]["tools"];
    ASSERT_EQ(tools.size(), 7u);
    std::vector<std::string> names;
    for (const json& t : tools) {
      const std::string name = t["name"];
      names.push_back(name);
      EXPECT_TRUE(std::regex_match(name, toolName)) << name;
      EXPECT_GT(t["description"].get<std::string>().size(), 60u) << name;
      EXPECT_EQ(t["inputSchema"]["type"], "object");
      // Clients learn from the schema that extra arguments are not allowed, which matches the
      // "unknown argument" error that the calls give.
      EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
      // Dates written year first sort correctly as text, so >= means "this version or later". For
      // 2025-03-26 annotations are expected but title and outputSchema are not, and 2024-11-05 has
      // none of the three. The std::string is needed because comparing two char pointers would
      // compare addresses.
      EXPECT_EQ(t.contains("annotations"), std::string(version) >= "2025-03-26") << name;
      EXPECT_EQ(t.contains("title"), std::string(version) >= "2025-06-18") << name;
      EXPECT_EQ(t.contains("outputSchema"), std::string(version) >= "2025-06-18") << name;
      if (t.contains("outputSchema")) {
        EXPECT_EQ(t["outputSchema"]["type"], "object");
      }
      if (t.contains("annotations")) {
        // The hints split the seven tools in three: three only read, update and delete are
        // destructive, and memory_write and memory_note are neither. A new tool has to be placed
        // here as well as in the list of names below.
        const bool reads = name == "memory_search" || name == "memory_get" || name == "memory_list";
        const bool destroys = name == "memory_update" || name == "memory_delete";
        EXPECT_EQ(t["annotations"]["readOnlyHint"], reads) << name;
        EXPECT_EQ(t["annotations"]["destructiveHint"], destroys) << name;
      }
    }
    // Compares the order as well as the names, so moving a tool in the list fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"memory_search", "memory_write", "memory_note", "memory_get",
                                               "memory_list", "memory_update", "memory_delete"}));
  }
  // Absent params and a cursor read the same single page.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"));
}

TEST_F(McpProtocolTest, BadArgumentsAreToolErrorsThatSayWhatToFix) {
  initialize("2025-11-25");
  // 65 characters, one past the limit of 64. It is a named string because the case keeps only a
  // pointer into it, which must stay valid through the loop.
  const std::string longSession = R"({"text":"x","session":")" + std::string(65, 's') + "\"}";
  struct Case {
    const char* tool;
    const char* arguments;
    const char* says;
  };
  // Arguments are checked before the models are loaded: a search for blanks is told that its query
  // is empty, although no model can load here, and only the last two cases get as far as the
  // loader. Values are not converted, so "5" and 2.5 are both refused for k, and a null counts as
  // missing. The bounds are tested one step outside, as with 0 and 21 for a range of 1 to 20.
  const Case cases[] = {
      {"memory_search", R"("port")", "arguments must be a JSON object; memory_search takes query, k, domain"},
      {"memory_search", "[]", "arguments must be a JSON object"},
      {"memory_search", "{}", "missing required argument 'query'"},
      {"memory_search", R"({"query":null})", "missing required argument 'query'"},
      {"memory_search", R"({"query":7})", "'query' must be a string"},
      {"memory_search", R"({"query":"port","k":0})", "'k' must be an integer from 1 to 20"},
      {"memory_search", R"({"query":"port","k":21})", "'k' must be an integer from 1 to 20"},
      {"memory_search", R"({"query":"port","k":2.5})", "'k' must be an integer from 1 to 20"},
      {"memory_search", R"({"query":"port","k":"5"})", "'k' must be an integer from 1 to 20"},
      {"memory_search", R"({"query":"port","limit":3})", "unknown argument \"limit\"; memory_search takes"},
      {"memory_search", R"({"query":"port","domain":"../etc"})", "'domain' must be 1 to 128 letters"},
      {"memory_search", R"({"query":"   "})", "'query' must not be empty"},
      {"memory_write", R"({"text":"x","importance":1.5})", "'importance' must be a number from 0 to 1"},
      {"memory_write", R"({"text":"x","importance":"high"})", "'importance' must be a number from 0 to 1"},
      {"memory_write", R"({"text":"x","id":"a/b"})", "'id' must be 1 to 128 letters"},
      {"memory_write", R"({"text":" \n "})", "'text' must not be empty"},
      // A note's journal names a file and its domain the memories it becomes:
      // both pass memory_write's name check and the journal key's.
      {"memory_note", R"({"text":"x","session":"a/b"})", "'session' must be 1 to 64 letters, digits, '-' or '_'"},
      {"memory_note", R"({"text":"x","domain":" "})", "'domain' must be 1 to 64 letters, digits, '-' or '_'"},
      {"memory_note", R"({"text":"x","domain":"a b"})", "'domain' must be 1 to 64 letters"},
      {"memory_note", R"({"text":"x","domain":"a.b"})", "'domain' must be 1 to 64 letters"},
      {"memory_note", R"({"text":"x","session":"é"})", "'session' must be 1 to 64 letters"},
      {"memory_note", R"({"text":"x","session":""})", "'session' must be 1 to 64 letters"},
      {"memory_note", longSession.c_str(), "'session' must be 1"},
      {"memory_get", R"({"id":"m1","versions":"yes"})", "'versions' must be true or false"},
      {"memory_list", R"({"limit":51})", "'limit' must be an integer from 1 to 50"},
      {"memory_update", R"({"id":"m1"})", "Give exactly one of 'text', 'pin' and 'restore_version'"},
      {"memory_update", R"({"id":"m1","text":"a","pin":true})", "Give exactly one of"},
      {"memory_update", R"({"id":"m1","restore_version":"2024-01-01"})", "'restore_version' must be the ts"},
      {"memory_delete", R"({})", "missing required argument 'id'"},
      // Models that cannot load are the installation's fault, not the call's.
      {"memory_search", R"({"query":"port"})", "could not load its model files"},
      {"memory_write", R"({"text":"the port is 8080"})", "could not load its model files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    json r = call(c.tool, c.arguments);
    // A failed tool call is still a successful JSON-RPC response: the fault is in the result's
    // text, where the calling model can read it, and there is no structured content beside it.
    EXPECT_EQ(r["isError"], true);
    EXPECT_FALSE(r.contains("structuredContent"));
    ASSERT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    // Looks only for a part of the text, so the rest of the message can change without touching
    // the table.
    EXPECT_NE(r["content"][0]["text"].get<std::string>().find(c.says), std::string::npos) << r.dump();
  }
}

TEST_F(McpProtocolTest, ABatchUnder20250326GetsOneArrayOfItsReplies) {
  initialize("2025-03-26");
  struct Case {
    const char* line;
    const char* reply;
  };
  // The first batch has three messages but two replies, since the notification adds nothing. When
  // no message in a batch wants a reply the line gets none at all, not an empty array. An empty
  // batch is itself the invalid request and gets a bare object, while the bad element 7 gets its
  // error inside an array.
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
       R"({"jsonrpc":"2.0","id":"b","method":"nope"}])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
       R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"b","jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", "-"},
      {"[]", R"({"error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {R"([7])",
       R"([{"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC object"},"id":null,"jsonrpc":"2.0"}])"},
      {R"([{"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}])",
       R"([{"error":{"code":-32600,"message":"Invalid Request: initialize cannot be part of a batch"},"id":9,)"
       R"("jsonrpc":"2.0"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.line;
  EXPECT_EQ(session.version, "2025-03-26");  // the batched initialize changed nothing

  // Negotiating another version on the same session takes batches away again, and the refusal is
  // one error object, not an array.
  initialize("2025-06-18");
  EXPECT_EQ(json::parse(answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"))["error"]["code"], -32600);
}

// Lines serve refuses before parsing are refused here the same way, and a
// line at the limits is still read.
TEST_F(McpProtocolTest, LinesPastServesLimitsAreRefusedUnparsed) {
  // Leaves two objects open, the request and its params, so each case that means to be complete
  // ends in "}}". Those two also count towards the nesting depth.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)";
  // The id is null although the lines carry id 1, because they are refused before anything is
  // parsed. The x in the raw string's delimiter is needed because the text itself contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  auto refused = [](const std::string& problem) {
    return R"({"error":{"code":-32600,"message":"Invalid Request: )" + problem +
           R"x( (at most 1048576 bytes and 64 levels of nesting)"},"id":null,"jsonrpc":"2.0"})x";
  };
  const std::string tooLong = refused("request too long");
  const std::string tooDeep = refused("request nested too deeply");
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  const std::string pad(kMaxRequestBytes, ' ');
  // The sizes are exact: the prefix, the 3 bytes of "1}}" and the limit less both make a line of
  // just the limit, and taking off 2 instead of 3 makes it one byte longer. With a depth limit of
  // 64, 62 brackets inside the two open objects reach 64 and pass, while 64 brackets reach 66 and
  // fail. The unclosed flood breaks both limits and is reported as too long, so length is judged
  // first.
  const Case cases[] = {
      {"a huge argument", ping + "\"" + std::string(10 * 1024 * 1024, 'a') + "\"}}", tooLong},
      {"one byte over", ping + "1}}" + pad.substr(0, kMaxRequestBytes - ping.size() - 2), tooLong},
      {"at the size limit", ping + "1}}" + pad.substr(0, kMaxRequestBytes - ping.size() - 3),
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"deep but short", ping + std::string(kMaxRequestDepth, '[') + std::string(kMaxRequestDepth, ']') + "}}",
       tooDeep},
      {"at the depth limit",
       ping + std::string(kMaxRequestDepth - 2, '[') + std::string(kMaxRequestDepth - 2, ']') + "}}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"brackets inside a string", ping + "\"" + std::string(1000, '[') + "\"}}",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"an unclosed flood", ping + std::string(2 * 1024 * 1024, '['), tooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.line), c.reply) << c.name;
}

// The stream holds at most the limit of one line: a longer line is passed
// over to its line feed and refused, and the next line is answered.
TEST_F(McpProtocolTest, TheStreamPassesOverALineTooLongAndGoesOn) {
  // The first line is more than three times the limit, so it cannot fit in what the stream may
  // hold. No initialize is needed, since a ping is answered without one.
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" +
                      std::string(3 * kMaxRequestBytes, '[') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  // The stream reads straight from the string's memory, so input must stay alive and unchanged
  // until fclose.
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* buffer = nullptr;
  size_t size = 0;
  // buffer and size are only sure to be up to date after a flush or a close, so the output is read
  // after fclose. The memory then belongs to the test, which copies it and frees it.
  std::FILE* out = ::open_memstream(&buffer, &size);
  mcpStream(ctx, loop, session, in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string written(buffer, size);
  std::free(buffer);
  const size_t nl = written.find('\n');
  ASSERT_NE(nl, std::string::npos) << written;
  json first = json::parse(written.substr(0, nl));
  EXPECT_EQ(first["error"]["code"], -32600);
  EXPECT_NE(first["error"]["message"].get<std::string>().find("request too long"), std::string::npos);
  // Nothing but the ping's reply may follow: a long line that was refused once for each piece read
  // would show up here.
  EXPECT_EQ(written.substr(nl + 1), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// The stream: one line per reply, in order, nothing for notifications, and
// the end of input ends it.
TEST_F(McpProtocolTest, TheStreamAnswersLineByLineUntilTheInputEnds) {
  // Five lines for three replies: the notification and the blank line get none. The first ping
  // ends in a carriage return and line feed, and the last has no line end, yet both must be
  // answered.
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // no final line feed
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  mcpStream(ctx, loop, session, in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string written(buffer, size);
  std::free(buffer);
  std::vector<std::string> lines;
  // Cuts the output at its line feeds. Each turn starts one past the last line feed, so the loop
  // ends when that one closes the text.
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    lines.push_back(written.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << written;
  EXPECT_EQ(json::parse(lines[0])["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[1], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace mnemora
