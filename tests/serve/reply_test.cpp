/*
 * Checks the text side of serve without a store or a running program: how a reply becomes one line
 * of JSON, how fields are read from a request, and how long text is shortened. Replies are
 * compared byte for byte, so key order, escapes and number format are all fixed here. The readers
 * take a parsed request, a key and a default, and fall back to the default when a value cannot be
 * used. Their tables pair each input with its result, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "serve/serve.h"

namespace mnemora {
namespace {

using nlohmann::json;

TEST(FormatReply, KeysAscendByByteAtEveryDepth) {
  json r;
  r["z"] = 1;
  // Sorting applies to the keys of the object inside the array as well. Capitals come before small
  // letters in byte order, and "a" comes before the longer "a_".
  r["a"] = json{{"y", 1}, {"b", json::array({json{{"q", 1}, {"c", 2}}})}};
  r["B"] = true;
  r["\xC3\xA9"] = "e";  // é sorts after every ASCII key
  r["a_"] = 0;
  EXPECT_EQ(formatReply(r), "{\"B\":true,\"a\":{\"b\":[{\"c\":2,\"q\":1}],\"y\":1},\"a_\":0,\"z\":1,\"\xC3\xA9\":\"e\"}");
}

TEST(FormatReply, TextStaysOnOneLineUnescapedAndValid) {
  json r;
  r["text"] = "未分类\nline\ttab \"q\" \\";
  // The Chinese text stays as plain UTF-8, while the line feed, tab, quotes and backslash are
  // escaped so that the reply cannot break its line.
  EXPECT_EQ(formatReply(r), "{\"text\":\"未分类\\nline\\ttab \\\"q\\\" \\\\\"}");

  // Broken sequences (stray continuation, truncated lead, invalid byte) become
  // U+FFFD, in values and in keys, and the rest of the text survives.
  json bad;
  // The literals are split because b and c are hex digits and would otherwise be read as part of
  // the escape before them.
  bad["t"] = std::string("a\x80" "b\xE4\xB8" "c\xFF");
  bad[std::string("k\xC3")] = 1;
  std::string out = formatReply(bad);
  // The truncated two-byte lead \xE4\xB8 becomes one replacement character, not two, so the value
  // holds three in all.
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"t\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\"}");
  EXPECT_FALSE(json::parse(out, nullptr, false).is_discarded());
}

TEST(FormatReply, NumbersRoundTripInShortestForm) {
  // A json value keeps the C++ type it was built from, so the table covers float, double, and
  // signed and unsigned integers. The largest one, 2^64 - 1, fits only an unsigned type.
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {0.95f, "0.949999988079071"},  // floats are widened, not rounded back
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
      {int32_t{-7}, "-7"},
      {int64_t{2147483648}, "2147483648"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    json r;
    r["v"] = c.value;
    EXPECT_EQ(formatReply(r), std::string("{\"v\":") + c.text + "}") << c.text;
  }
}

// ---- Lenient readers ----

json req(const char* text) { return json::parse(text); }

// Numbers and booleans turn into text, and a fraction gets six decimals, unlike in formatReply. An
// empty string is a real value, but null, arrays, objects, a missing key and a request that is not
// an object give the default.
TEST(Readers, GetString) {
  struct Case {
    const char* request;
    const char* expected;
  } cases[] = {
      {R"({"k":"abc"})", "abc"},         {R"({"k":""})", ""},
      {R"({"k":true})", "true"},         {R"({"k":false})", "false"},
      {R"({"k":42})", "42"},             {R"({"k":-42})", "-42"},
      {R"({"k":1.5})", "1.500000"},      {R"({"k":18446744073709551615})", "18446744073709551615"},
      {R"({"k":null})", "DEF"},          {R"({"k":[1]})", "DEF"},
      {R"({"k":{"a":1}})", "DEF"},       {R"({"other":1})", "DEF"},
      {R"([1,2])", "DEF"},               {R"("k")", "DEF"},
  };
  for (const Case& c : cases) EXPECT_EQ(getString(req(c.request), "k", "DEF"), c.expected) << c.request;
}

// Text is read as a prefix: leading blanks and a sign are allowed, and reading stops at the first
// other character, so "  -12abc" gives -12. Fractions are cut toward zero. A value outside the
// 32-bit range gives the default and is not clamped.
TEST(Readers, GetInt) {
  struct Case {
    const char* request;
    int32_t expected;
  } cases[] = {
      {R"({"k":6})", 6},
      {R"({"k":-6})", -6},
      {R"({"k":"6"})", 6},
      {R"({"k":"  -12abc"})", -12},
      {R"({"k":"\t+7"})", 7},
      {R"({"k":"abc"})", -1},
      {R"({"k":""})", -1},
      {R"({"k":"-"})", -1},
      {R"({"k":"2147483647"})", 2147483647},
      {R"({"k":"-2147483648"})", -2147483647 - 1},
      {R"({"k":"2147483648"})", -1},
      {R"({"k":"99999999999999999999999"})", -1},
      {R"({"k":2147483648})", -1},
      {R"({"k":-2147483649})", -1},
      {R"({"k":2.9})", 2},
      {R"({"k":-2.9})", -2},
      {R"({"k":1e20})", -1},
      {R"({"k":true})", -1},
      {R"({"k":null})", -1},
      {R"({"k":[3]})", -1},
      {R"([3])", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(getInt(req(c.request), "k", -1), c.expected) << c.request;
}

// Text follows the same prefix rule, so " 1e2xyz" gives 100. "1e999" overflows and gives the
// default, not infinity.
TEST(Readers, GetDouble) {
  struct Case {
    const char* request;
    double expected;
  } cases[] = {
      {R"({"k":0.25})", 0.25},     {R"({"k":3})", 3.0},        {R"({"k":-3})", -3.0},
      {R"({"k":"0.5"})", 0.5},     {R"({"k":" 1e2xyz"})", 100}, {R"({"k":"x1"})", 9.0},
      {R"({"k":""})", 9.0},        {R"({"k":"1e999"})", 9.0},  {R"({"k":false})", 9.0},
      {R"({"k":null})", 9.0},      {R"({"k":{}})", 9.0},       {R"({})", 9.0},
  };
  for (const Case& c : cases) EXPECT_EQ(getDouble(req(c.request), "k", 9.0), c.expected) << c.request;
}

// Where the value decides, the default is the opposite of the expected result, so a wrong fallback
// would show. Only the last four rows use the default. The text match is case-sensitive: "True"
// counts as false.
TEST(Readers, GetBool) {
  struct Case {
    const char* request;
    bool def;
    bool expected;
  } cases[] = {
      {R"({"k":true})", false, true},  {R"({"k":false})", true, false}, {R"({"k":"true"})", false, true},
      {R"({"k":"1"})", false, true},   {R"({"k":"True"})", true, false}, {R"({"k":"yes"})", true, false},
      {R"({"k":""})", true, false},    {R"({"k":0})", true, false},     {R"({"k":-3})", false, true},
      {R"({"k":0.0})", true, false},   {R"({"k":0.1})", false, true},   {R"({"k":null})", true, true},
      {R"({"k":[]})", false, false},   {R"({})", true, true},           {R"(7)", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(getBool(req(c.request), "k", c.def), c.expected) << c.request;
}

TEST(Readers, BoolTreatsNanAsTrue) {
  json r;
  // JSON text cannot express NaN, so it is set directly.
  r["k"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(getBool(r, "k", false));
  // NaN has no integer value, so the default is returned in place of an undefined conversion.
  EXPECT_EQ(getInt(r, "k", 5), 5);
}

// ---- Shortening ----

TEST(CutText, Table) {
  // The mark is not charged to the budget: "abc" cut to 2 bytes becomes "ab" plus these three,
  // five in total.
  const std::string ell = "\xE2\x80\xA6";
  const std::string han = "\xE4\xB8\xAD";  // 3 bytes
  struct Case {
    std::string text;
    size_t budget;
    std::string expected;
  } cases[] = {
      {"abc", 2, "ab" + ell},
      {"abc", 3, "abc"},
      {"", 5, ""},
      {"abc", 0, ell},
      {"a\tb\nc\x7F" "d", 100, "a b c d"},
      {"a" + han + han, 5, "a" + han + ell},  // the second ideograph would pass the budget
      {"a" + han, 4, "a" + han},
      {han.substr(0, 2), 10, ell},            // truncated character at the end is dropped
      {"x" + han.substr(0, 2), 10, "x" + ell},
      {"\x80\x81z", 10, "\x80\x81z"},         // stray continuation bytes are one-byte characters
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80" + ell},
  };
  for (const Case& c : cases) EXPECT_EQ(cutText(c.text, c.budget), c.expected) << c.text << " / " << c.budget;
}

TEST(CutText, BudgetBoundaryInsideCharacter) {
  // 599 ASCII bytes then a three-byte character: byte 600 falls inside it.
  std::string text(599, 'a');
  // The character would end at byte 602, past the budget of 600, so it is dropped whole and 599
  // bytes remain.
  text += "\xE4\xB8\xAD" "tail";
  std::string out = cutText(text, 600);
  EXPECT_EQ(out, std::string(599, 'a') + "\xE2\x80\xA6");
}

TEST(TrimLeftBlanks, Table) {
  EXPECT_EQ(trimLeftBlanks(" \t\r\nabc "), "abc ");
  EXPECT_EQ(trimLeftBlanks("abc"), "abc");
  // Text made of blanks alone comes back unchanged, not empty.
  EXPECT_EQ(trimLeftBlanks(" \n\t"), " \n\t");
  EXPECT_EQ(trimLeftBlanks(""), "");
  // A vertical tab is not among the blanks that are removed.
  EXPECT_EQ(trimLeftBlanks("\vx"), "\vx");
}

}  // namespace
}  // namespace mnemora
