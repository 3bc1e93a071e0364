/*
 * Runs curation requests in process against a temporary root, with fixture models and a fixed
 * clock behind the service's hooks. Tests seed memories through add, which goes straight to the
 * store, then send JSON requests through ask and compare the replies with the files on disk and
 * with the reloaded cache. The hook state is static and so shared by the whole suite, which is why
 * SetUp resets the switches before each test. The context keeps cached rows between requests, so
 * whatever changes the store behind the service's back has to mark it stale.
 */
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "serve/serve.h"
#include "support/support.h"

namespace mnemora {
namespace {

using nlohmann::json;

// The service with the fixture models in place of the real ones and a cache
// refill that reads the index and the long-term tree.
struct Models {
  static inline test::FixtureModels* fixture = nullptr;
  static inline bool available = true;
  static inline bool loadSucceeds = true;
  static inline int relinks = 0;
  static inline std::string relinked;

  // Tests flip loadSucceeds to make a model load fail without touching any model file.
  static bool load(ServeContext&) { return loadSucceeds; }
  static void unload(ServeContext&) {}
  // Refills the cache from disk. The rows have to be loaded before the texts, because
  // bodyTextsForRows matches the scanned bodies to those rows; tests then read rows[i] and
  // texts[i] as one memory.
  static void reload(ServeContext& ctx) {
    ctx.rows.clear();
    ctx.edges = CachedEdges();
    loadEntries(ctx.indexPath, ctx.rows);
    std::vector<MemoryEntry> entries;
    scanLtm(ctx.root, entries);
    ctx.texts = bodyTextsForRows(ctx.rows, entries);
  }
  static void idle(ServeContext&) {}
  static int64_t now() { return 1700000000; }
  // Leaves both pointers alone when it returns false, so a caller may use them only after true.
  // The fixture keeps ownership of the tokenizer and the embedder.
  static bool pair(ServeContext&, const Tokenizer*& t, const Embedder*& e) {
    if (!available) return false;
    t = fixture->tokenizer;
    e = fixture->embedder;
    return true;
  }
  // Only records the call, so a test can check that a new text triggered relinking and for which
  // id.
  static void relink(ServeContext&, const std::string& id) {
    ++relinks;
    relinked = id;
  }
};

class CurationOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Models::fixture = new test::FixtureModels(); }
  static void TearDownTestSuite() {
    delete Models::fixture;
    Models::fixture = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Models::fixture->ok);
    Models::available = true;
    Models::loadSucceeds = true;
    Models::relinks = 0;
    ctx.root = dir.path();
    ctx.indexPath = indexPath(dir.path());
    ctx.hooks = ServeHooks{Models::load, Models::unload, Models::reload, Models::idle, Models::now, Models::pair,
                           Models::relink};
  }
  // Writes past the service. With 2.0 as the last argument even a text identical to a stored one
  // comes back as created, which the dedupe test needs for its equal memories.
  void add(const std::string& id, const std::string& domain, const std::string& text, float imp = 0.5f,
           const std::string& type = "fact") {
    ASSERT_EQ(ltmWrite(ctx.root, ctx.indexPath, id, domain, type, imp, text, *Models::fixture->tokenizer,
                       *Models::fixture->embedder, 2.0),
              kLtmCreated);
    // The service did not make this write, so without the mark the next request could answer from
    // rows cached earlier.
    ctx.stale = true;
  }
  // Sends one request the way a host line arrives. A reply that is not JSON makes the parse throw,
  // which fails the test.
  json ask(const json& request) {
    std::string reply;
    bool stop = false;
    EXPECT_TRUE(answerLine(ctx, loop, request.dump(), reply, stop));
    return json::parse(reply);
  }
  std::string body(const std::string& path) {
    std::vector<MemoryEntry> entries;
    scanLtm(ctx.root, entries);
    for (const MemoryEntry& e : entries)
      if (e.path == path) return e.body;
    return "<none>";
  }

  test::TempDir dir;
  ServeContext ctx;
  ServeLoop loop;
};

TEST_F(CurationOpsTest, ArgumentErrorsComeBeforeAnyWork) {
  add("m", "work", "tom repaired the office printer");
  struct Case {
    json request;
    const char* error;
  } cases[] = {
      {{{"op", "pin"}}, "id required"},
      {{{"op", "delete"}, {"id", ""}}, "id required"},
      {{{"op", "correct"}, {"id", "m"}}, "id/text required"},
      {{{"op", "correct"}, {"text", "x"}}, "id/text required"},
      {{{"op", "pin"}, {"id", "nobody"}}, "not found"},
      {{{"op", "delete"}, {"id", "../ltm/work/m"}}, "not found"},
      {{{"op", "correct"}, {"id", "nobody"}, {"text", "x"}}, "not found"},
      {{{"op", "versions"}, {"id", "a/b"}}, "invalid id"},
      {{{"op", "versions"}, {"id", "a..b"}}, "invalid id"},
      {{{"op", "versions"}}, "invalid id"},
      {{{"op", "restore"}, {"id", "m"}}, "id/ts required"},
      {{{"op", "restore"}, {"id", "../m"}, {"ts", "1"}}, "id/ts required"},
      {{{"op", "restore"}, {"id", "m"}, {"ts", "2024-05-01"}}, "invalid ts"},
      {{{"op", "restore"}, {"id", "m"}, {"ts", "../../ltm/work/m"}}, "invalid ts"},
      {{{"op", "restore"}, {"id", "m"}, {"ts", "123"}}, "version not found"},
  };
  // Ids shaped like paths are among the cases: "../ltm/work/m" points at a real file name, yet
  // delete has to answer "not found" and not resolve it.
  for (const Case& c : cases) {
    json r = ask(c.request);
    EXPECT_EQ(r.value("error", ""), c.error) << c.request.dump();
  }
  EXPECT_EQ(body(dir / "ltm/work/m.md"), "tom repaired the office printer");
  // A refused correct or delete must not even have begun to save a version.
  EXPECT_FALSE(test::exists(dir / "meta/versions"));
}

TEST_F(CurationOpsTest, OperationsThatNeedTheModelsSayLoadFailed) {
  add("m", "work", "tom repaired the office printer");
  Models::loadSucceeds = false;
  for (const char* op : {"distill", "dedupe"}) EXPECT_EQ(ask({{"op", op}})["error"], "load failed") << op;
  EXPECT_EQ(ask({{"op", "pin"}, {"id", "m"}})["error"], "load failed");
  EXPECT_EQ(ask({{"op", "restore"}, {"id", "m"}, {"ts", "1"}})["error"], "load failed");
  // Without a model pair nothing is written that would need an embedding.
  Models::loadSucceeds = true;
  // Here the load itself works and only the model pair is missing, a second and separate way for
  // correct to fail.
  Models::available = false;
  EXPECT_EQ(ask({{"op", "correct"}, {"id", "m"}, {"text", "my dog is a puppy"}})["error"], "load failed");
  EXPECT_EQ(body(dir / "ltm/work/m.md"), "tom repaired the office printer");
  // Ops that need no models still answer.
  EXPECT_EQ(ask({{"op", "backfill"}})["backfilled"], 0);
  // The empty list also shows that the failed correct saved no version before it gave up.
  EXPECT_EQ(ask({{"op", "versions"}, {"id", "m"}})["versions"], json::array());
}

TEST_F(CurationOpsTest, PinClampsAndDefaultsTheImportance) {
  add("m", "work", "tom repaired the office printer", 0.2f);
  struct Case {
    json importance;
    float set;
  } cases[] = {{7, 1.0f}, {nullptr, 0.9f}, {-3, 0.0f}, {"0.25", 0.25f}, {"nan", 0.9f}, {"x", 0.9f}};
  // Out of range values are clamped, so 7 becomes 1 and -3 becomes 0. A numeric string is parsed,
  // while "nan" and "x" fall back to the default 0.9. Null stands for a request without the field.
  for (const Case& c : cases) {
    json req = {{"op", "pin"}, {"id", "m"}};
    if (!c.importance.is_null()) req["importance"] = c.importance;
    json r = ask(req);
    EXPECT_EQ(r["pinned"], "m") << req.dump();
    EXPECT_FLOAT_EQ(r["importance"].get<float>(), c.set) << req.dump();
    ASSERT_TRUE(ensureLoaded(ctx));
    EXPECT_FLOAT_EQ(ctx.rows[0].importance, c.set);  // the pin marked the cache stale
  }
  // The time comes from the now hook, so a pin counts as a read at the fixed clock.
  EXPECT_EQ(ctx.rows[0].last_read, 1700000000);
}

TEST_F(CurationOpsTest, CorrectDeleteVersionsAndRestoreOfTheDeletedMemory) {
  add("m", "work", "tom repaired the office printer", 0.7f);
  json r = ask({{"op", "correct"}, {"id", "m"}, {"text", "my dog is a puppy"}});
  EXPECT_EQ(r["corrected"], "m");
  // A corrected text can belong with other neighbours, so exactly one relink is expected, for the
  // corrected id.
  EXPECT_EQ(Models::relinks, 1);
  EXPECT_EQ(Models::relinked, "m");
  EXPECT_EQ(body(dir / "ltm/work/m.md"), "my dog is a puppy");

  EXPECT_EQ(ask({{"op", "delete"}, {"id", "m"}})["deleted"], "m");
  EXPECT_FALSE(test::exists(dir / "ltm/work/m.md"));
  EXPECT_EQ(ask({{"op", "delete"}, {"id", "m"}})["error"], "not found");  // the cache saw the delete

  // The versions outlive the memory. Correct saved the printer text and delete saved the puppy
  // text, so two exist, and the newest comes first.
  json versions = ask({{"op", "versions"}, {"id", "m"}, {"limit", 0}})["versions"];
  ASSERT_EQ(versions.size(), 1u);  // limit 0 reads as 1
  EXPECT_EQ(versions[0]["text"], "my dog is a puppy");
  EXPECT_EQ(versions[0]["preview"], "my dog is a puppy");
  EXPECT_EQ(versions[0]["len"], 17);
  versions = ask({{"op", "versions"}, {"id", "m"}, {"limit", 99}})["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]["text"], "tom repaired the office printer");

  // The stamp is passed back exactly as listed. The file is gone at this point, so the reply
  // carries "undeleted".
  r = ask({{"op", "restore"}, {"id", "m"}, {"ts", versions[0]["ts"]}});
  EXPECT_EQ(r["restored"], "m");
  EXPECT_EQ(r["undeleted"], true);
  ASSERT_TRUE(ensureLoaded(ctx));
  ASSERT_EQ(ctx.rows.size(), 1u);
  EXPECT_EQ(ctx.rows[0].domain, "work");  // from the sidecar
  EXPECT_EQ(ctx.texts[0], "my dog is a puppy");

  // The memory exists again, so this restore replaces its text and the reply leaves "undeleted"
  // out.
  r = ask({{"op", "restore"}, {"id", "m"}, {"ts", versions[1]["ts"]}});
  EXPECT_EQ(r["restored"], "m");
  EXPECT_FALSE(r.contains("undeleted"));
  EXPECT_EQ(body(dir / "ltm/work/m.md"), "tom repaired the office printer");
}

TEST_F(CurationOpsTest, VersionsPreviewIsTrimmedAndCut) {
  // Two newlines, two spaces and 100 letters make 104 bytes. The length counts them all, while the
  // preview drops the leading blanks and then keeps 80 letters and an ellipsis.
  test::writeAll(dir / "meta/versions/m/100.md", "\n\n  " + std::string(100, 'a'));
  test::writeAll(dir / "meta/versions/m/100.meta.json", "{}");
  test::writeAll(dir / "meta/versions/m/x.txt", "ignored");
  json v = ask({{"op", "versions"}, {"id", "m"}})["versions"];
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["ts"], "100");
  EXPECT_EQ(v[0]["len"], 104);
  EXPECT_EQ(v[0]["preview"], std::string(80, 'a') + "…");
}

TEST_F(CurationOpsTest, RestoredDeletedMemoryWithoutSidecarGetsDefaults) {
  // Only the bare text is laid down, with no sidecar and no index row, so every other field of the
  // restored memory has to come from a default.
  test::writeAll(dir / "meta/versions/gone/100.md", "my dog is a puppy");
  json r = ask({{"op", "restore"}, {"id", "gone"}, {"ts", "100"}});
  EXPECT_EQ(r["undeleted"], true);
  ASSERT_TRUE(ensureLoaded(ctx));
  ASSERT_EQ(ctx.rows.size(), 1u);
  EXPECT_EQ(ctx.rows[0].domain, "global");
  EXPECT_EQ(ctx.rows[0].type, "fact");
  EXPECT_EQ(ctx.rows[0].cluster, "global");
  EXPECT_FLOAT_EQ(ctx.rows[0].importance, 0.5f);
  EXPECT_EQ(ctx.rows[0].created, 1700000000);
}

TEST_F(CurationOpsTest, DedupeDryRunListsWhatARealRunRemoves) {
  // Memories a and b share text and domain, so they form the one pair, and a goes because 0.4 is
  // below 0.6. Memory d has the same text but lives in another domain, so it is not paired.
  add("a", "work", "tom repaired the office printer", 0.4f);
  add("b", "work", "tom repaired the office printer", 0.6f);
  add("c", "work", "my dog is a puppy", 0.6f);
  add("d", "home", "tom repaired the office printer", 0.9f);
  json dry = ask({{"op", "dedupe"}, {"dryrun", true}});
  EXPECT_EQ(dry["pairs"], 1);
  EXPECT_EQ(dry["removed"], 0);
  EXPECT_EQ(dry["dryrun"], true);
  ASSERT_EQ(dry["candidates"].size(), 1u);
  EXPECT_EQ(dry["candidates"][0]["drop"], "a");
  EXPECT_EQ(dry["candidates"][0]["keep"], "b");
  EXPECT_TRUE(test::exists(dir / "ltm/work/a.md"));

  json real = ask({{"op", "dedupe"}});
  // The dry run has to name exactly what the real run then removes, since a host may show it for
  // approval first.
  EXPECT_EQ(real["candidates"], dry["candidates"]);
  EXPECT_EQ(real["removed"], 1);
  EXPECT_EQ(real["dryrun"], false);
  EXPECT_FALSE(test::exists(dir / "ltm/work/a.md"));
  ASSERT_TRUE(ensureLoaded(ctx));
  EXPECT_EQ(ctx.rows.size(), 3u);
  EXPECT_EQ(ask({{"op", "dedupe"}})["pairs"], 0);
  EXPECT_EQ(ask({{"op", "dedupe"}, {"threshold", 1.5}})["candidates"], json::array());
}

TEST_F(CurationOpsTest, DistillTwiceAndBackfillTwice) {
  add("r", "work", "always reply politely", 0.8f, "rule");
  json r = ask({{"op", "distill"}});
  EXPECT_EQ(r["updated"], true);
  EXPECT_EQ(r["count"], 1);
  // The rules have not changed since the first run, so the second reports the same count but no
  // update.
  r = ask({{"op", "distill"}});
  EXPECT_EQ(r["updated"], false);
  EXPECT_EQ(r["count"], 1);
  EXPECT_TRUE(test::exists(dir / "ltm/global/convention.md"));

  EXPECT_EQ(ask({{"op", "purge_backfill"}})["deleted"], 0);
  // Writing the file directly skips the log that ltmWrite feeds, which makes this the one memory
  // backfill has to add. The second backfill then finds nothing, and the purge takes back just
  // that one record.
  MemoryEntry old;
  old.id = "old";
  old.created = 99;
  ASSERT_TRUE(writeEntryFile(ctx.root, old, "from before the log"));
  EXPECT_EQ(ask({{"op", "backfill"}})["backfilled"], 1);
  EXPECT_EQ(ask({{"op", "backfill"}})["backfilled"], 0);
  EXPECT_EQ(ask({{"op", "purge_backfill"}})["deleted"], 1);
}

}  // namespace
}  // namespace mnemora
