/*
 * Checks how evaluation queries are read from JSON, either from a string or from a file. Accepted
 * input is compared member by member; rejected input must give a telling error and leave the
 * output list empty. A larger generated file checks that entry count and order hold up.
 */
#include <gtest/gtest.h>

#include "eval/eval.h"
#include "support/support.h"

namespace mnemora {
namespace {

using Ids = std::vector<std::string>;

TEST(Queries, ReadsMembersInEveryAllowedForm) {
  std::vector<EvalQuery> qs;
  std::string error;
  // The two id lists differ in strictness: assoc skips elements that are not strings, while the
  // rejection table shows that a number inside expect fails the whole input. Absent members become
  // empty values, so {} still counts as a query.
  ASSERT_TRUE(parseQueries(R"([
    {"q":"who fixes the printer","expect":["m12","m40"],"assoc":"m7"},
    {"q":"one id","expect":"m3"},
    {"q":"mixed assoc","expect":[],"assoc":[7,"m3",null,{"a":1}]},
    {"expect":["m1"],"note":"extra members are ignored"},
    {}
  ])",
                           qs, error))
      << error;
  ASSERT_EQ(qs.size(), 5u);
  EXPECT_EQ(qs[0].q, "who fixes the printer");
  EXPECT_EQ(qs[0].expect, (Ids{"m12", "m40"}));
  EXPECT_EQ(qs[0].assoc, (Ids{"m7"}));
  EXPECT_EQ(qs[1].expect, (Ids{"m3"}));
  EXPECT_TRUE(qs[1].assoc.empty());
  EXPECT_TRUE(qs[2].expect.empty());
  EXPECT_EQ(qs[2].assoc, (Ids{"m3"}));
  EXPECT_EQ(qs[3].q, "");
  EXPECT_EQ(qs[3].expect, (Ids{"m1"}));
  EXPECT_TRUE(qs[4].q.empty() && qs[4].expect.empty() && qs[4].assoc.empty());
}

TEST(Queries, EmptyArrayIsValid) {
  std::vector<EvalQuery> qs;
  std::string error;
  EXPECT_TRUE(parseQueries(" [ ] \r\n", qs, error));
  EXPECT_TRUE(qs.empty());
}

struct BadCase {
  const char* name;
  std::string json;
  std::string errorHas;
};

TEST(Queries, RejectsWhatCannotBeReadAsWritten) {
  // Element numbers in the messages start at 0. An explicit null is rejected although an absent
  // member is fine.
  const BadCase cases[] = {
      {"not JSON", "[{\"q\":\"x\"", "parse error"},
      {"empty input", "", "parse error"},
      {"trailing text", "[] []", "parse error"},
      {"invalid UTF-8", "[{\"q\":\"\xff\"}]", "parse error"},
      {"object at the top", R"({"q":"x"})", "not an array"},
      {"string at the top", R"("x")", "not an array"},
      {"element not an object", R"([{"q":"a"},3])", "element 1 is not an object"},
      {"numeric q", R"([{"q":5}])", "element 0: \"q\""},
      {"null q", R"([{"q":null}])", "element 0: \"q\""},
      {"numeric expect", R"([{"q":"a","expect":12}])", "\"expect\""},
      {"object expect", R"([{"q":"a","expect":{"id":"m"}}])", "\"expect\""},
      {"expect with a number", R"([{"q":"a","expect":["m1",2]}])", "\"expect\""},
      {"numeric assoc", R"([{"q":"a","assoc":7}])", "\"assoc\""},
      {"null assoc", R"([{"q":"a","assoc":null}])", "\"assoc\""},
  };
  for (const auto& c : cases) {
    std::vector<EvalQuery> qs;
    std::string error;
    EXPECT_FALSE(parseQueries(c.json, qs, error)) << c.name;
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << c.name << ": " << error;
    // In the "element 1" case the first element is valid, so this also shows that no partial
    // result is handed back.
    EXPECT_TRUE(qs.empty()) << c.name;
  }
}

TEST(Queries, UnreadableFileFailsLikeEmptyInput) {
  test::TempDir dir;
  std::vector<EvalQuery> qs;
  std::string fileError, emptyError;
  EXPECT_FALSE(readQueries(dir / "missing.json", qs, fileError));
  EXPECT_FALSE(parseQueries("", qs, emptyError));
  // A missing file is reported exactly as empty text would be, so the message does not tell the
  // two apart.
  EXPECT_EQ(fileError, emptyError);
  EXPECT_EQ(formatQueriesFailureLine(fileError), "[fail] queries.json parse: " + emptyError + "\n");

  test::writeAll(dir / "q.json", "[{\"q\":\"a\",\"expect\":\"m\"}]\n");
  // Uses the same qs and error as the failed reads above, so a failure must not spoil a later
  // success.
  ASSERT_TRUE(readQueries(dir / "q.json", qs, fileError));
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].expect, (Ids{"m"}));
}

TEST(Queries, LargeFile) {
  test::TempDir dir;
  const int n = 20000;
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    if (i) text += ",\n";
    text += "{\"q\":\"查询 " + std::to_string(i) + "\",\"expect\":[\"m" + std::to_string(i) + "\"]}";
  }
  text += "]";
  test::writeAll(dir / "q.json", text);
  std::vector<EvalQuery> qs;
  std::string error;
  ASSERT_TRUE(readQueries(dir / "q.json", qs, error)) << error;
  ASSERT_EQ(qs.size(), static_cast<size_t>(n));
  // With the count checked above, the last entry being m19999 shows that the order was kept to the
  // end.
  EXPECT_EQ(qs[n - 1].expect, (Ids{"m" + std::to_string(n - 1)}));
}

}  // namespace
}  // namespace mnemora
