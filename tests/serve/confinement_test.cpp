// The real program on roots a hostile or careless world has shaped: a copy of
// a root whose index names the original's files, and links planted inside a
// root. Nothing outside the root may change; nothing inside may be lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> replies(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] == '[') continue;  // a pass's progress line
    v.push_back(json::parse(l, nullptr, false));
  }
  return v;
}

const char* const kPrinterA = "tom repaired the office printer today";
const char* const kDog = "my dog is a puppy";

class Confinement : public ::testing::Test {
 protected:
  // serve on any root with the sandbox's program and models.
  test::RunResult serveOn(const std::string& root, const std::vector<json>& requests) {
    std::string input;
    for (const json& r : requests) input += r.dump() + "\n";
    return test::runMnemora({"serve", root, root + "/meta/index.db", "1", "0"}, {{"HOME", box.home()}}, input,
                            box.binDir(), box.binDir() + "/mnemora");
  }
  static json write(const std::string& id, const std::string& text, const std::string& domain = "work") {
    return {{"op", "write"}, {"id", id}, {"text", text}, {"domain", domain}};
  }
  void seedOutside() {
    test::writeAll(outside / "keep.txt", "outside\n");
    test::writeAll(outside / "1600000000.md", "outside, named like a version\n");
    test::writeAll(outside / "1600000000.meta.json", "{}");
    test::writeAll(outside / "x.md", "---\nid: x\ndomain: work\n---\n\nan outside memory\n");
    outsideBefore = test::filesBelow(outside.path());
  }

  test::ServeSandbox box;
  test::TempDir outside;
  std::map<std::string, std::string> outsideBefore;
};

TEST_F(Confinement, DeleteAndDedupeOnACopiedRootStayInTheCopy) {
  const std::string original = box.root();
  // m1 and m2 are duplicates (the write would merge them, so the files are
  // laid down by hand and indexed by a rebuild, with absolute paths).
  for (const auto& [id, text] : {std::pair<std::string, std::string>{"m1", kPrinterA}, {"m2", kPrinterA}, {"m3", kDog}})
    test::writeAll(original + "/ltm/work/" + id + ".md", "---\nid: " + id + "\ndomain: work\n---\n\n" + text + "\n");
  test::CommandSandbox cmd;
  auto rb = test::runMnemora({"rebuild", original}, {{"HOME", cmd.home()}}, "", cmd.cwd());
  ASSERT_EQ(rb.out, "rebuilt entries=3\n") << rb.err;
  test::TempDir copyDir;
  const std::string copy = copyDir / "restored";
  fs::copy(original, copy, fs::copy_options::recursive);
  const auto originalFiles = test::filesBelow(original + "/ltm");
  ASSERT_EQ(originalFiles.size(), 3u);

  auto r = serveOn(copy, {{{"op", "delete"}, {"id", "m3"}}, {{"op", "dedupe"}, {"threshold", 0.9}}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = replies(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0].value("deleted", ""), "m3") << out[0];
  EXPECT_EQ(out[1].value("removed", 0), 1) << out[1];
  EXPECT_FALSE(out[1].contains("error")) << out[1];

  EXPECT_EQ(test::filesBelow(original + "/ltm"), originalFiles);  // the source root is untouched
  const auto left = test::filesBelow(copy + "/ltm");
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left.count("work/m3.md"), 0u);
  // The next rebuild of the copy does not bring the deleted memories back.
  rb = test::runMnemora({"rebuild", copy}, {{"HOME", cmd.home()}}, "", cmd.cwd());
  EXPECT_EQ(rb.out, "rebuilt entries=1\n") << rb.err;
}

TEST_F(Confinement, ADoctoredIndexPathDeletesNothingElse) {
  const std::string root = box.root();
  ASSERT_EQ(serveOn(root, {write("m1", kPrinterA), write("m2", kDog)}).status, 0);
  seedOutside();
  // m1's row names a file outside the root, m2's row names m1's file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root + "/meta/index.db").c_str(), &db), SQLITE_OK);
  const std::string sql = "UPDATE entries SET path='" + outside / "keep.txt" + "' WHERE id='m1';" +
                          "UPDATE entries SET path='" + root + "/ltm/work/m1.md' WHERE id='m2';";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto r = serveOn(root, {{{"op", "delete"}, {"id", "m2"}}});
  auto out = replies(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].value("deleted", ""), "m2") << out[0];
  EXPECT_TRUE(test::exists(root + "/ltm/work/m1.md"));  // another memory's file stays
  EXPECT_FALSE(test::exists(root + "/ltm/work/m2.md"));  // m2 is found by its id

  r = serveOn(root, {{{"op", "delete"}, {"id", "m1"}}});
  out = replies(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].value("deleted", ""), "m1") << out[0];
  EXPECT_FALSE(test::exists(root + "/ltm/work/m1.md"));
  EXPECT_EQ(test::filesBelow(outside.path()), outsideBefore);
}

TEST_F(Confinement, LinksPlantedInTheRootLeadNothingOutside) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> plant;
    std::vector<json> requests;
  };
  const json supersede = write("m1b", std::string(kPrinterA) + " ");  // near-identical: supersedes m1
  const std::vector<Case> cases = {
      {"versions dir of an id",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/meta/versions");
         fs::create_symlink(out, root + "/meta/versions/m1");
       },
       {supersede, {{"op", "correct"}, {"id", "m1"}, {"text", "tom repaired it again"}},
        {{"op", "delete"}, {"id", "m1"}}}},
      {"history file",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/history");
         fs::create_symlink(out + "/keep.txt", root + "/history/m1.md");
       },
       {supersede, supersede}},
      {"deletions log",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/meta");
         fs::create_symlink(out + "/keep.txt", root + "/meta/deletions.log");
       },
       {{{"op", "pendadd"}, {"id", "p1"}, {"text", kDog}}, {{"op", "pendexpire"}, {"days", -1}}}},
      {"domain directory",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/ltm");
         fs::create_symlink(out, root + "/ltm/linked");
       },
       {write("m9", kDog, "linked"), {{"op", "list"}}, {{"op", "cluster"}}}},
      {"journal directory",
       [](const std::string& root, const std::string& out) {
         fs::create_directories(root + "/stm");
         fs::create_symlink(out, root + "/stm/work");
       },
       {{{"op", "stm"}, {"force", true}, {"domain", "work"}, {"session", "s1"}, {"text", kDog}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir rootDir;
    const std::string root = rootDir / "root";
    fs::create_directories(root);
    auto r = serveOn(root, {write("m1", kPrinterA), write("m2", kDog, "home")});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove_all(outside.path());
    fs::create_directories(outside.path());
    seedOutside();
    c.plant(root, outside.path());
    r = serveOn(root, c.requests);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replies(r.out).size(), c.requests.size()) << r.out;
    EXPECT_EQ(test::filesBelow(outside.path()), outsideBefore) << r.out;
    // m2 was never the target of anything: it is still there, once.
    size_t m2 = 0;
    for (const auto& [rel, bytes] : test::filesBelow(root + "/ltm"))
      if (fs::path(rel).filename() == "m2.md") ++m2;
    EXPECT_EQ(m2, 1u);
    // No reply lists the outside memory.
    EXPECT_EQ(r.out.find("an outside memory"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace mnemora
