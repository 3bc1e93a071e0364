// get, list, index, history, export and importjson in-process.
#include <gtest/gtest.h>

#include <filesystem>

#include "serve/ops_fixture.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

TEST_F(ServeOpsTest, GetShowsOneMemoryInFull) {
  const std::string body = "tom repaired the office printer\n" + std::string(700, 'x');
  write("p1", "work", body);
  // A request without an id and an id that no memory holds give different errors, so a caller can
  // tell an incomplete request from a miss.
  EXPECT_EQ(call({{"op", "get"}})["error"], "id required");
  EXPECT_EQ(call({{"op", "get"}, {"id", "nope"}})["error"], "not found");
  json r = call({{"op", "get"}, {"id", "p1"}});
  EXPECT_EQ(r["text"], body);  // whole, not cut
  EXPECT_EQ(r["domain"], "work");
  EXPECT_EQ(r["cluster"], "work");
  EXPECT_EQ(r["state"], "ltm");
  // The reply still says zero, so this get is not included in the count of reads it reports.
  EXPECT_EQ(r["reads"], 0);
  EXPECT_EQ(r["level"], 0);
  EXPECT_GT(r["created"].get<int64_t>(), 1700000000);
  // 0.5 has an exact binary form, so plain equality holds even after a float is widened to double.
  EXPECT_EQ(r["importance"], 0.5);
}

TEST_F(ServeOpsTest, ListCutsLongTexts) {
  write("long", "work", std::string(3000, 'a'));
  write("short", "home", "my dog is a puppy");
  json r = call({{"op", "list"}});
  ASSERT_EQ(r["entries"].size(), 2u);
  for (const json& e : r["entries"]) {
    // Entries are matched by id, so the test does not depend on the order of the list. The mark
    // comes on top of the 2000 kept bytes: the cut text is 2003 bytes long, as the ellipsis takes
    // three in UTF-8.
    if (e["id"] == "long") EXPECT_EQ(e["text"], std::string(2000, 'a') + "…");
    else EXPECT_EQ(e["text"], "my dog is a puppy");
    for (const char* key : {"domain", "cluster", "type", "importance", "reads", "level", "state", "created", "last_read"}) {
      EXPECT_TRUE(e.contains(key)) << key;
    }
  }
}

TEST_F(ServeOpsTest, IndexCountsSingletonClusters) {
  write("a", "work", "tom repaired the office printer");
  write("b", "home", "my dog is a puppy");
  write("c", "food", "pasta and pizza");
  json r = call({{"op", "index"}});
  EXPECT_EQ(r["total"], 3);
  // Equality with an empty array also rules out null, which is what a missing key would read as
  // here.
  EXPECT_EQ(r["categories"], json::array());
  EXPECT_EQ(r["singletons"], 3);
  // "work" now holds a and d, so it turns into a category with n = 2 and leaves the singletons,
  // which drop from 3 to 2 (home and food).
  write("d", "work", "the weather is sunny");
  r = call({{"op", "index"}});
  EXPECT_EQ(r["singletons"], 2);
  ASSERT_EQ(r["categories"].size(), 1u);
  EXPECT_EQ(r["categories"][0]["n"], 2);
}

TEST_F(ServeOpsTest, HistoryListsEventsNewestFirst) {
  write("a", "work", "tom repaired the office printer");
  write("b", "home", "my dog is a puppy");
  write("a", "work", "tom repaired the office printer");  // a skip still logs
  // A limit of 0 does not mean an empty answer: the events of all three writes have to be in it.
  json all = call({{"op", "history"}, {"limit", 0}});
  ASSERT_GE(all["events"].size(), 3u);
  EXPECT_EQ(all["events"][0]["id"], "a");
  for (const json& e : all["events"]) {
    EXPECT_TRUE(e["ts"].is_number_integer());
    EXPECT_TRUE(e.contains("type") && e.contains("detail"));
  }
  json one = call({{"op", "history"}, {"limit", 1}});
  ASSERT_EQ(one["events"].size(), 1u);
  // The whole event is compared, so a limit of 1 must return the head of the full list unchanged.
  EXPECT_EQ(one["events"][0], all["events"][0]);
  json onlyB = call({{"op", "history"}, {"id", "b"}});
  // Without this guard the loop below would pass on an empty list and prove nothing about the id
  // filter.
  ASSERT_FALSE(onlyB["events"].empty());
  for (const json& e : onlyB["events"]) EXPECT_EQ(e["id"], "b");
}

TEST(ServeExportFormat, MarkdownAndJsonLinesAreByteExact) {
  // The entry is filled in by hand, so no clock or store can change the expected bytes. Its
  // importance and its body are chosen to come out differently in the two formats.
  MemoryEntry e;
  e.id = "m1";
  e.domain = "work";
  e.type = "fact";
  e.cluster = "work";
  e.importance = 0.95f;
  e.created = 1700000000;
  e.last_read = 1700000100;
  e.reads = 3;
  e.level = 1;
  e.body = "tom repaired\nthe printer \xff";
  // An empty export is still a valid document: the title and a count of 0.
  EXPECT_EQ(formatMarkdownExport({}), "# mnemora记忆导出\n\n> 共 0 条；格式：Markdown（可读/可迁移）\n\n");
  // Markdown takes the body as it is, with the real line feed and the invalid byte \xff, and
  // prints the importance as 0.95.
  EXPECT_EQ(formatMarkdownExport({e}),
            "# mnemora记忆导出\n\n> 共 1 条；格式：Markdown（可读/可迁移）\n\n"
            "## [m1] work/fact (importance=0.95, reads=3, level=1)\n\ntom repaired\nthe printer \xff\n\n---\n\n");
  // JSON Lines has to keep each record on one line of valid UTF-8, so the line feed is escaped and
  // \xff becomes U+FFFD. The float 0.95f shows its widened value. Passing the entry twice shows
  // that every record, the last included, ends with a line feed.
  EXPECT_EQ(formatJsonLinesExport({e, e}),
            std::string(R"({"cluster":"work","created":1700000000,"domain":"work","id":"m1","importance":0.949999988079071,)"
                        R"("last_read":1700000100,"level":1,"reads":3,"state":"ltm","text":"tom repaired\nthe printer )"
                        "\xEF\xBF\xBD\",\"type\":\"fact\"}\n") +
                R"({"cluster":"work","created":1700000000,"domain":"work","id":"m1","importance":0.949999988079071,)"
                R"("last_read":1700000100,"level":1,"reads":3,"state":"ltm","text":"tom repaired\nthe printer )"
                "\xEF\xBF\xBD\",\"type\":\"fact\"}\n");
}

TEST_F(ServeOpsTest, ExportWritesTheFileItNames) {
  // Exporting an empty store is no error; it writes a file with the heading alone and reports 0.
  json r = call({{"op", "export"}, {"format", "md"}});
  EXPECT_EQ(r["exported"], 0);
  EXPECT_EQ(r["format"], "md");
  const std::string path = r["path"];
  // Finding the prefix at position 0 means "starts with". The rest of the generated name is left
  // open, apart from its extension.
  EXPECT_EQ(path.rfind(box.root() + "/exports/mnemora-export-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 3), ".md");
  EXPECT_EQ(test::readAll(path), formatMarkdownExport({}));

  write("a", "work", "tom repaired the office printer");
  // The requested format is echoed as given, but "csv" produces a JSON Lines file, as its
  // extension and first bytes show.
  r = call({{"op", "export"}, {"format", "csv"}});
  EXPECT_EQ(r["format"], "csv");
  const std::string jsonl = r["path"];
  EXPECT_EQ(jsonl.substr(jsonl.size() - 6), ".jsonl");
  EXPECT_EQ(test::readAll(jsonl).find("{\"cluster\":\"work\""), 0u);

  const std::string named = box.root() + "/out.md";
  // The old contents are longer than the new export, so a write that did not truncate the file
  // would leave a tail behind and fail the comparison below.
  test::writeAll(named, "old contents that are longer than the export itself............................"
                        "..........................................................................");
  r = call({{"op", "export"}, {"format", "md"}, {"out", named}});
  EXPECT_EQ(r["path"], named);
  EXPECT_EQ(r["exported"], 1);
  // The expected text is built from the entries on disk, because fields such as the creation time
  // are not known in advance.
  std::vector<MemoryEntry> entries;
  scanLtm(box.root(), entries);
  EXPECT_EQ(test::readAll(named), formatMarkdownExport(entries));

  // A missing parent directory is not created for the caller; the export fails and the error names
  // the path.
  r = call({{"op", "export"}, {"out", box.root() + "/missing/dir/x.jsonl"}});
  EXPECT_EQ(r["error"], "open failed: " + box.root() + "/missing/dir/x.jsonl");
}

TEST_F(ServeOpsTest, ImportJsonCountsEveryLine) {
  EXPECT_EQ(call({{"op", "importjson"}})["error"], "file required");
  const std::string file = box.root() + "/in.jsonl";
  // Of these nine lines the empty one is not counted, which leaves 8. Lines a and b are imported;
  // the other 6 fail: a text importance, an array, a line of blanks, an empty id, a missing text
  // and broken JSON. One bad line does not stop those after it.
  test::writeAll(file,
                 "{\"id\":\"a\",\"text\":\"tom repaired the office printer\",\"domain\":\"work\",\"reads\":4}\n"
                 "\n"
                 "{\"id\":\"b\",\"text\":\"my dog is a puppy\",\"importance\":0.9}\n"
                 "{\"id\":\"c\",\"text\":\"pasta\",\"importance\":\"high\"}\n"
                 "[1,2]\n"
                 "   \n"
                 "{\"id\":\"\",\"text\":\"no id\"}\n"
                 "{\"id\":\"d\"}\n"
                 "not json\n");
  json r = call({{"op", "importjson"}, {"file", file}});
  EXPECT_EQ(r, json::parse(R"({"op":"importjson","imported":2,"skipped":0,"merged":0,"failed":6,"total":8})"));
  json b = call({{"op", "get"}, {"id", "b"}});
  EXPECT_EQ(b["domain"], "global");
  // 0.9 has no exact float form, so it comes back as the nearest float widened to double.
  EXPECT_EQ(b["importance"], 0.8999999761581421);

  // An export read back into the same store skips every line ...
  const std::string exported = call({{"op", "export"}, {"out", box.root() + "/all.jsonl"}})["path"];
  r = call({{"op", "importjson"}, {"file", exported}});
  EXPECT_EQ(r["skipped"], 2);
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["imported"], 0);

  // ... and fills an empty one.
  test::ServeSandbox other{false};
  // The second store gets a context of its own, and answerLine is called directly so that the
  // request reaches that context.
  ServeContext fresh = makeServeContext(other.root(), other.indexPath(), 1);
  fresh.programDir = other.binDir();
  fresh.modelsDir = other.binDir() + "/../models";
  std::string reply;
  bool stop = false;
  // Whatever is printed during the import is captured and dropped to keep the test log readable;
  // the answer itself arrives in reply.
  testing::internal::CaptureStdout();
  answerLine(fresh, loop, json{{"op", "importjson"}, {"file", exported}}.dump(), reply, stop);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(json::parse(reply)["imported"], 2) << reply;
  // The rows are counted only once loading has succeeded; otherwise the size would say nothing
  // about the import.
  ASSERT_TRUE(ensureLoaded(fresh));
  EXPECT_EQ(fresh.rows.size(), 2u);
}

TEST_F(ServeOpsTest, ImportJsonReadsOnlySafePaths) {
  const std::string inRoot = box.root() + "/in.jsonl";
  // An empty file is enough for the accepted case: it passes the path check and then yields a
  // total of 0.
  test::writeAll(inRoot, "");
  test::writeAll(box.root() + "/in.txt", "");
  // An empty error marks the case that must be accepted.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"in.jsonl", "unsafe file path"},                      // relative
      {box.root() + "/in.txt", "unsafe file path"},          // wrong kind
      {box.root() + "/none.json", "unsafe file path"},       // missing
      {box.root(), "unsafe file path"},                      // a directory
      {box.root() + "/IN.JSONL", "unsafe file path"},        // missing under another case
      {inRoot, ""},
  };
  for (const Case& c : cases) {
    json r = call({{"op", "importjson"}, {"file", c.file}});
    if (c.error.empty()) EXPECT_EQ(r["total"], 0) << c.file;
    else EXPECT_EQ(r["error"], c.error) << c.file;
  }
}

TEST(ServeImportPath, AcceptsOnlyFilesUnderTheAllowedDirectories) {
  test::TempDir dir;
  test::writeAll(dir / "a.JSON", "{}");
  test::writeAll(dir / "big.json", "");
  // Resizing sets the length without writing the data, which makes a file one byte over the limit
  // cheap to create.
  std::filesystem::resize_file(dir / "big.json", kMaxImportBytes + 1);
  // "root" does not exist yet and the file is not under it, so acceptance has to come from another
  // allowed directory. The upper-case extension matches ".json".
  EXPECT_TRUE(isSafeImportPath(dir / "root", dir / "a.JSON", {".json", ".jsonl"}));
  EXPECT_FALSE(isSafeImportPath(dir / "root", dir / "a.JSON", {".md"}));
  EXPECT_FALSE(isSafeImportPath(dir / "root", dir / "big.json", {".json"}));
  EXPECT_FALSE(isSafeImportPath(dir / "root", dir / "../" + std::string(1100, 'a') + ".json", {".json"}));
  // A file outside home, the temporary directory and the root.
  const std::string outside = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/expected.json";
  const std::string home = homeDir(), tmp = tempDir();
  // The added slash keeps a sibling that merely shares the prefix from matching: "/home/ab" is not
  // under "/home/a".
  if (outside.rfind(home + "/", 0) == 0 || outside.rfind(tmp + "/", 0) == 0 || std::getenv("USERPROFILE") ||
      std::getenv("TEMP") || std::getenv("TMP")) {
    GTEST_SKIP() << "the source tree lies under an allowed directory";
  }
  // This check and the next use the same file and extension and differ only in the root, so the
  // root alone decides the result.
  EXPECT_FALSE(isSafeImportPath(dir / "root", outside, {".json"}));
  EXPECT_TRUE(isSafeImportPath(std::string(MNEMORA_FIXTURE_DIR), outside, {".json"}));
  // A link inside the root that leads outside it counts where it leads.
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_symlink(outside, dir / "root/link.json");
  EXPECT_FALSE(isSafeImportPath(dir / "root", dir / "root/link.json", {".json"}));
}

}  // namespace
}  // namespace mnemora
