// Failures the service must report instead of answering as if all went well,
// and inputs bounded before they are parsed.
#include <gtest/gtest.h>

#include <filesystem>

#include "ops_fixture.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

using ServeFailures = ServeOpsTest;

// Each line is compared with its exact reply. Ten megabytes of brackets break both limits and are
// answered as too long, so the length is judged before the depth. One level past kMaxRequestDepth
// is refused, while exactly that depth gets through to the parser and fails only for having no op.
TEST_F(ServeFailures, RequestsAreBoundedBeforeParsing) {
  const struct {
    const char* name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"ten megabytes of brackets", std::string(10 << 20, '['), R"({"error":"request too long"})"},
      {"deep but short", std::string(kMaxRequestDepth + 1, '[') + std::string(kMaxRequestDepth + 1, ']'),
       R"({"error":"request nested too deeply"})"},
      {"deep inside an object", "{\"op\":\"ping\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       R"({"error":"request nested too deeply"})"},
      // Brackets inside strings are text, not nesting.
      {"brackets in a string", "{\"op\":\"nope\",\"t\":\"" + std::string(500, '[') + "\"}",
       R"({"error":"unknown op","op":"nope"})"},
      {"just at the depth limit", std::string(kMaxRequestDepth, '[') + std::string(kMaxRequestDepth, ']'),
       R"({"error":"unknown op","op":""})"},
  };
  for (const auto& c : cases) {
    std::string reply;
    bool stop = false;
    // A refused line still counts as answered: the call returns true and the reply holds the
    // error.
    EXPECT_TRUE(answerLine(ctx, loop, c.line, reply, stop));
    EXPECT_EQ(reply, c.reply) << c.name;
  }
}

TEST_F(ServeFailures, DamagedIndexIsAnErrorNotAnEmptyStore) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer today")["result"], 1);
  ASSERT_EQ(call({{"op", "list"}})["entries"].size(), 1u);
  // The file is overwritten by something that is not a database.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(box.indexPath() + suffix);
  test::writeAll(box.indexPath(), std::string(8192, 'q'));
  // The good rows were cached by the list above, so without this the requests could be answered
  // from memory and never meet the damaged file.
  ctx.stale = true;
  // Keeps whatever is logged about the damage out of the test output. The captured text is
  // dropped, as only the replies matter here.
  testing::internal::CaptureStderr();
  for (const json& request : {json{{"op", "list"}}, json{{"op", "query"}, {"text", "printer"}},
                              json{{"op", "get"}, {"id", "m1"}}}) {
    json r = call(request);
    // An error alone is not enough: a reply that also held an entry list could be read by a host
    // as an empty store.
    EXPECT_TRUE(r.contains("error")) << r;
    EXPECT_FALSE(r.contains("entries")) << r;
  }
  // A write must not report success either when its index row cannot be stored.
  json w = write("m2", "work", "my dog is a puppy");
  EXPECT_TRUE(w.contains("error")) << w;
  testing::internal::GetCapturedStderr();
}

TEST_F(ServeFailures, WriteIdsAreCheckedBeforeAnythingRuns) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer today")["result"], 1);
  // Kept byte for byte, so that even a changed header in m1 would show up below.
  const std::string m1 = test::readAll(box.root() + "/ltm/work/m1.md");
  // A refused id with a text that would supersede m1 must not reach it.
  for (const std::string& id : {std::string("bad\nid"), std::string("{\"op\":\"x\"}\n"), std::string("a/b")}) {
    json r = write(id, "work", "tom repaired the office printer today");
    EXPECT_EQ(r["result"], 0) << id;
    // Replies are separated by newlines, so an id holding one could pass for an extra reply if it
    // were echoed. Nothing at all may be printed for these ids.
    EXPECT_EQ(printed, "") << id;
  }
  EXPECT_EQ(test::readAll(box.root() + "/ltm/work/m1.md"), m1);
  EXPECT_FALSE(test::exists(box.root() + "/history/m1.md"));
}

TEST_F(ServeFailures, RestoreFromADirectoryNamedLikeAVersionIsRefused) {
  ASSERT_EQ(write("m1", "work", "tom repaired the office printer today")["result"], 1);
  // Both stamps are plain digits and so pass the format check. The refusal has to come from
  // looking at the file itself: the first is a directory, the second has no text to restore.
  fs::create_directories(box.root() + "/meta/versions/m1/1700000000.md");
  test::writeAll(box.root() + "/meta/versions/m1/1700000001.md", "");  // an empty "version"
  for (const char* ts : {"1700000000", "1700000001"}) {
    json r = call({{"op", "restore"}, {"id", "m1"}, {"ts", ts}});
    EXPECT_EQ(r.value("error", ""), "version not found") << r;
  }
  // Restoring the empty file would have wiped the memory, so its text is read back.
  json got = call({{"op", "get"}, {"id", "m1"}});
  EXPECT_EQ(got.value("text", ""), "tom repaired the office printer today") << got;
}

TEST_F(ServeFailures, CorrectRewritesAMisfiledMemoryWhereItIs) {
  // A file whose header says domain work but which sits under ltm/misc/.
  test::writeAll(box.root() + "/ltm/misc/m1.md",
                 "---\nid: m1\ndomain: work\ncluster: work\n---\n\ntom repaired the office printer today\n");
  ASSERT_EQ(write("m2", "home", "my dog is a puppy")["result"], 1);  // indexes nothing else; rebuild below
  test::CommandSandbox cmd;
  ASSERT_EQ(test::runMnemora({"rebuild", box.root()}, {{"HOME", cmd.home()}}, "", cmd.cwd()).status, 0);
  // The rebuild ran in another process, so this context cannot know that its rows are out of date.
  ctx.stale = true;
  json r = call({{"op", "correct"}, {"id", "m1"}, {"text", "tom replaced the printer toner"}});
  EXPECT_EQ(r.value("corrected", ""), "m1") << r;
  // A path built from the header's domain would be ltm/work/m1.md and would leave two files with
  // one id. The text has to change in ltm/misc/, where the file was found.
  EXPECT_FALSE(test::exists(box.root() + "/ltm/work/m1.md"));  // no second file
  EXPECT_NE(test::readAll(box.root() + "/ltm/misc/m1.md").find("tom replaced the printer toner"), std::string::npos);
  json got = call({{"op", "get"}, {"id", "m1"}});
  EXPECT_EQ(got.value("text", ""), "tom replaced the printer toner") << got;
}

}  // namespace
}  // namespace mnemora
