// The real program as an MCP server: what reaches its standard output while
// the passes print their progress, and how it ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

// Builds one request as a single line: dump() escapes any line feed inside a string, so the one
// added at the end is the only one and marks where the message stops.
std::string rpc(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}
std::string tool(int id, const std::string& name, const json& arguments) {
  return rpc(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}

// The whole input is handed over at once and the result holds the exit status and both streams, so
// the tests check order by the position of reply lines, not by timing. HOME points into the
// sandbox.
test::RunResult runMcp(const test::ServeSandbox& box, const std::string& input) {
  return test::runMnemora({"mcp", box.root(), box.indexPath(), "1", "0"}, {{"HOME", box.home()}}, input,
                          box.binDir() + "/..", box.binDir() + "/mnemora");
}

// Seven lines go in and six replies come out, since the notification gets none. Replies 0 to 3 sit
// at the index of their id; the broken line takes index 4 and pushes the ping with id 4 to index
// 5.
TEST(McpProcess, StdoutCarriesProtocolLinesOnlyWhileWritesSupersede) {
  test::ServeSandbox box;
  std::string input = rpc(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}) +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                      tool(1, "memory_write", {{"id", "a1"}, {"text", "the CI server listens on port 8080"}}) +
                      tool(2, "memory_write", {{"id", "a2"}, {"text", "the CI server listens on port 8080"}}) +
                      tool(3, "memory_search", {{"query", "CI port"}}) + "not json\n" +
                      rpc(4, "ping", json::object());
  test::RunResult r = runMcp(box, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::vector<json> replies;
  for (std::string line; std::getline(out, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is not an
    // object, so the check below fails and shows the stray text.
    json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "not a protocol line: " << line;
    EXPECT_EQ(j["jsonrpc"], "2.0") << line;
    replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 6u) << r.out;
  // The second write repeats the first one's text under another id, so it is merged into a1, and
  // the search below must find a1 first.
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["status"], "merged");
  EXPECT_EQ(replies[3]["result"]["structuredContent"]["matches"][0]["id"], "a1");
  EXPECT_EQ(replies[4]["error"]["code"], -32700);
  EXPECT_EQ(replies[5]["id"], 4);
  // The progress line was printed, on the other stream.
  EXPECT_NE(r.err.find("[supersede] a2 -> a1"), std::string::npos) << r.err;
}

TEST(McpProcess, EndOfInputEndsTheServerQuietly) {
  test::ServeSandbox box;
  test::RunResult r = runMcp(box, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = runMcp(box, rpc(1, "ping", json::object()));  // no initialize needed for a ping
  EXPECT_EQ(r.status, 0);
  // Compared byte for byte, with the keys in alphabetical order.
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// A write sent before the handshake is refused and stores nothing; a note
// whose domain or session would name a bad journal is refused and makes no
// directory.
TEST(McpProcess, NothingIsStoredBeforeInitializeOrUnderABadJournalName) {
  test::ServeSandbox box;
  const std::string init = rpc(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}});
  // Replies follow the input order, not the ids: 0 and 1 are the early calls, 2 is the handshake,
  // 3 and 4 are the badly named notes and 5 is the late write.
  std::string input = tool(1, "memory_write", {{"id", "early"}, {"text", "the CI server listens on port 8080"}}) +
                      tool(2, "memory_note", {{"text", "deploy moved to /srv/ci on port 8080"}}) + init +
                      tool(3, "memory_note", {{"text", "deploy moved to /srv/ci on port 8080"}, {"domain", " "}}) +
                      tool(4, "memory_note", {{"text", "deploy moved to /srv/ci on port 8080"}, {"session", ".."}}) +
                      tool(5, "memory_write", {{"id", "late"}, {"text", "the CI server listens on port 8080"}});
  test::RunResult r = runMcp(box, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> replies;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 6u) << r.out;
  for (size_t i : {0, 1}) {
    EXPECT_EQ(replies[i]["error"]["code"], -32600) << replies[i];
    EXPECT_NE(replies[i]["error"]["message"].get<std::string>().find("before initialize"), std::string::npos);
  }
  // A bad argument comes back as a result marked isError, while a call before the handshake gets a
  // JSON-RPC error object.
  for (size_t i : {3, 4}) {
    EXPECT_EQ(replies[i]["result"]["isError"], true) << replies[i];
    EXPECT_NE(replies[i]["result"]["content"][0]["text"].get<std::string>().find("must be 1 to 64 letters"),
              std::string::npos);
  }
  // The late write has the same text as the early one, so "created" instead of "merged" also shows
  // that the early one left nothing behind.
  EXPECT_EQ(replies[5]["result"]["structuredContent"]["status"], "created") << replies[5];
  EXPECT_FALSE(test::exists(box.root() + "/ltm/global/early.md"));
  EXPECT_TRUE(test::exists(box.root() + "/ltm/global/late.md"));
  EXPECT_FALSE(test::exists(box.root() + "/stm")) << "a journal was written";
}

// A flood line far past serve's request limit is refused as serve refuses
// it, and the server goes on with the next line.
TEST(McpProcess, AFloodLineIsRefusedAndTheNextLineAnswered) {
  test::ServeSandbox box;
  const std::string flood =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(20 * 1024 * 1024, '[') + "\n";
  test::RunResult r = runMcp(box, flood + rpc(2, "ping", json::object()));
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t nl = r.out.find('\n');
  // Stops here when there is no line feed, because nl + 1 would wrap to 0 below. Only 200
  // characters are printed, to keep a failure readable.
  ASSERT_NE(nl, std::string::npos) << r.out.substr(0, 200);
  json refused = json::parse(r.out.substr(0, nl), nullptr, false);
  EXPECT_EQ(refused["error"]["code"], -32600) << r.out.substr(0, 200);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("request too long"), std::string::npos);
  // Comparing all the remaining output shows that the flood got exactly one reply.
  EXPECT_EQ(r.out.substr(nl + 1), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

}  // namespace
}  // namespace mnemora
