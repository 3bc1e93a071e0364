// The real program in serve mode, driven through its standard streams as a
// host drives it.
#include <gtest/gtest.h>

#include <sstream>

#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Each test hands over its whole input at once and looks at the output after the program has
// ended, so order and count of replies can be checked but not their timing. GoogleTest builds a
// new fixture for every test, which gives each one an empty root.
class ServeProcess : public ::testing::Test {
 protected:
  // Runs serve on a scratch root with one thread and no idle maintenance.
  test::RunResult serve(const std::string& input) {
    // The fixed thread count lets the tests below expect exactly "threads":1 on any machine.
    return test::runMnemora({"serve", root.path(), root / "meta/index.db", "1", "0"}, {}, input);
  }

  // getline drops the line feeds and adds no empty element after the last one, so a missing final
  // line feed cannot be seen here; a test that cares must look at the raw output.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  test::TempDir root;
};

TEST_F(ServeProcess, EmptyInputEndsAtOnceWithoutOutput) {
  auto r = serve("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(test::exists(root / "meta"));  // nothing is written before a request
}

TEST_F(ServeProcess, OneReplyPerRequestInOrderUntilEndOfInput) {
  // Seven lines go in and six replies come out, because the empty line gets none.
  std::string input =
      "{\"op\":\"nope\",\"seq\":1}\n"
      "\n"
      "{\"op\":\"gpu\",\"seq\":\"two\"}\n"
      "[1,2]\n"
      "{\"op\":\"gpu\"} trailing\n"
      "{\"op\":\"setthreads\",\"n\":\"1\",\"seq\":3.5}\n"
      "{\"op\":\"quota\",\"seq\":true}";  // last line without its line feed
  auto r = serve(input);
  EXPECT_EQ(r.status, 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  // seq is returned as text whatever its type was: 1 gives "1", 3.5 gives "3.500000" and true
  // gives "true".
  EXPECT_EQ(out[0], R"({"error":"unknown op","op":"nope","seq":"1"})");
  json gpu = json::parse(out[1]);
  EXPECT_EQ(gpu["seq"], "two");
  EXPECT_EQ(gpu["threads"], 1);
  EXPECT_TRUE(gpu["cpu_load"].is_number());
  EXPECT_TRUE(gpu["gpu"].is_string());
  // [1,2] is valid JSON but has no fields, so it counts as an unknown op with an empty name, and
  // seq is left out.
  EXPECT_EQ(out[2], R"({"error":"unknown op","op":""})");
  // Text after a complete object spoils the whole line; its op is not used and not echoed.
  EXPECT_EQ(out[3], R"({"error":"bad json"})");
  // The thread count was sent as the text "1" and is still accepted as a number.
  EXPECT_EQ(out[4], R"({"op":"setthreads","seq":"3.500000","threads":1})");
  EXPECT_EQ(out[5], R"({"max":2147483648,"op":"quota","over":false,"seq":"true","used":0})");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(ServeProcess, PingEitherReportsTheModelsOrThatTheyDidNotLoad) {
  auto r = serve("{\"op\":\"ping\",\"seq\":42}\n");
  EXPECT_EQ(r.status, 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // wrong order.
  ordered_json reply = ordered_json::parse(out[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // The models may not be available where the test runs, so both outcomes pass. Either way there
  // is one reply, and the program ends with status 0.
  if (reply.contains("error")) {
    EXPECT_EQ(out[0], R"({"error":"load failed","op":"ping","seq":"42"})");
  } else {
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_load", "dml_err", "gpu", "ok", "op", "provider", "seq", "threads"}));
    EXPECT_EQ(reply["threads"], 1);
  }
}

TEST_F(ServeProcess, ShutdownIsAnsweredAndEndsTheLoop) {
  // The second request must get no reply, which the comparison of the complete output proves.
  auto r = serve("{\"op\":\"shutdown\",\"seq\":9}\n{\"op\":\"gpu\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"op\":\"shutdown\",\"seq\":\"9\"}\n");
}

TEST_F(ServeProcess, InvalidUtf8AndStrayBytesStillGetReplies) {
  // The explicit length of 9 carries the zero byte into the string; without it the text would end
  // there. A line with just a carriage return or blanks is not empty, so it gets an error reply
  // too.
  std::string input = std::string("\xFF\xFE\xFD\n") + "{\"op\":\"no\xC3pe\"}\n" + std::string("{\"op\":\0}\n", 9) +
                      "\r\n" + "   \n" + "{\"op\":\"shutdown\"}\n";
  auto r = serve(input);
  EXPECT_EQ(r.status, 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], R"({"error":"bad json"})") << i;
  EXPECT_EQ(out[5], R"({"ok":true,"op":"shutdown"})");
}

TEST_F(ServeProcess, OversizedAndDeepRequestsAreRefusedOneReplyEach) {
  // 3 MiB of padding in a request, a line that is nothing but one huge
  // string, and deep nesting: each is refused before parsing, with one reply,
  // and the stream goes on in step.
  std::string pad(3u << 20, 'x');
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  // The first nested line is balanced and the second never closes, yet both get the same error, so
  // depth is judged before syntax.
  std::string input = "{\"op\":\"nope\",\"pad\":\"" + pad + "\",\"seq\":\"end\"}\n" + "\"" + pad + "\"\n" + nested +
                      "\n" + std::string(100000, '[') + "\n" + "{\"op\":\"gpu\",\"seq\":5}\n";
  auto r = serve(input);
  EXPECT_EQ(r.status, 0);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 5u);
  // The op and seq of this request are not echoed, as it was never parsed.
  EXPECT_EQ(out[0], R"({"error":"request too long"})");
  EXPECT_EQ(out[1], R"({"error":"request too long"})");
  EXPECT_EQ(out[2], R"({"error":"request nested too deeply"})");
  EXPECT_EQ(out[3], R"({"error":"request nested too deeply"})");
  // The matching seq shows that the fifth reply belongs to the fifth request.
  EXPECT_EQ(json::parse(out[4])["seq"], "5");
}

TEST_F(ServeProcess, StandardOutputCarriesOnlyReplies) {
  auto r = serve("{\"op\":\"ping\"}\n{\"op\":\"gpu\"}\nbad\n{\"op\":\"quota\"}\n");
  for (const std::string& l : lines(r.out)) {
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], '{') << l;
    // With exceptions turned off, parse returns a discarded value for bad text, so a stray line
    // fails this check with its contents shown.
    EXPECT_FALSE(json::parse(l, nullptr, false).is_discarded()) << l;
  }
}

TEST_F(ServeProcess, DefaultIndexPathAndAutomaticThreadsFromTheCommandLine) {
  auto r = test::runMnemora({"serve", root.path()}, {}, "{\"op\":\"gpu\"}\n");
  EXPECT_EQ(r.status, 0);
  json gpu = json::parse(lines(r.out).at(0));
  EXPECT_GE(gpu["threads"].get<int>(), 1);
  // The number depends on the machine, so only its range is checked; max keeps the upper bound
  // valid if the hardware count is 0.
  EXPECT_LE(gpu["threads"].get<int>(), std::max(1, hardwareThreads()));

  // An explicit thread count of 0 must also end in at least one thread.
  auto z = test::runMnemora({"serve", root.path(), root / "meta/index.db", "0"}, {}, "{\"op\":\"gpu\"}\n");
  EXPECT_GE(json::parse(lines(z.out).at(0))["threads"].get<int>(), 1);
}

}  // namespace
}  // namespace mnemora
