/*
 * Checks the Unigram tokenizer and the wrapper that picks a tokenizer kind from the file's
 * content. The fixture keeps the parsed JSON of a small vocabulary beside a tokenizer loaded from
 * the same file, so expectations are written as pieces and turned into ids by their place in the
 * vocabulary array. Tests of other settings copy that JSON, change one part, write it to a
 * temporary directory and load it into a fresh or reused tokenizer. The last test feeds
 * pseudo-random bytes to both kinds and checks only id range and length.
 */
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed/fixture.h"

namespace mnemora {
namespace {

using nlohmann::json;
using test::tinyFile;

// The fixture's pieces by id (see tests/fixtures/tiny/gen.py).
std::vector<int64_t> pieceIds(const json& doc, const std::vector<std::string>& pieces) {
  std::vector<int64_t> out;
  for (const std::string& p : pieces) {
    // Stays -1 when the piece is absent, so a mistyped expectation fails here by name as well as
    // in the later comparison.
    int64_t id = -1;
    const json& vocab = doc["model"]["vocab"];
    // An id is the piece's index in the array. The scan runs to the end without stopping, so with
    // a repeated piece the last index wins, the same rule DuplicatePieceKeepsLastId expects of the
    // tokenizer.
    for (size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i][0] == p) id = static_cast<int64_t>(i);
    EXPECT_GE(id, 0) << p;
    out.push_back(id);
  }
  return out;
}

// doc must stay unchanged within a test: variants are made from copies, and both ids() and the
// vocabulary sizes used as expected ids are read from it.
class Unigram : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = test::readJson(tinyFile("unigram.json"));
    ASSERT_TRUE(tok.load(tinyFile("unigram.json"))) << tok.error;
  }
  std::vector<int64_t> ids(const std::vector<std::string>& pieces) const { return pieceIds(doc, pieces); }
  // Loads a changed copy of the fixture.
  bool loadVariant(UnigramTokenizer& t, const json& variant) {
    // Every variant goes to the same file name, so a second call in one test replaces the first
    // file. That is fine as long as a test does not need two variants on disk at once.
    return t.load(test::writeJson(dir, "variant.json", variant));
  }

  json doc;
  UnigramTokenizer tok;
  test::TempDir dir;
};

const std::string kSpace = "\xE2\x96\x81";  // the word-boundary mark

struct UnigramCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

TEST_F(Unigram, EncodeTable) {
  const std::string cat = "\xE7\x8C\xAB", ni = "\xE4\xBD\xA0", hao = "\xE5\xA5\xBD";
  // A boundary mark that forms no piece with the next character stands alone, which is why two
  // uncovered ideographs give the mark and then a single unknown. In "<s>" the letter s is
  // covered, so it splits the unknowns into two instead of letting them merge.
  const UnigramCase cases[] = {
      {"empty text gives nothing", "", {}},
      {"words", "hello world", {kSpace + "hello", kSpace + "world"}},
      {"best total score, not longest first", "abc", {kSpace + "a", "bc"}},
      {"full-width folds under NFKC", "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F",
       {kSpace + "hello"}},
      {"piece and suffix", "printers", {kSpace + "printer", "s"}},
      {"unknown characters merge into one", ni + hao, {kSpace, "<unk>"}},
      {"unknowns between words", "dog " + ni + hao + " dog", {kSpace + "dog", kSpace, "<unk>", kSpace + "dog"}},
      {"covered ideograph", cat, {kSpace + cat}},
      {"special pieces are not matched in text", "<s>", {kSpace, "<unk>", "s", "<unk>"}},
      {"leading space gives its own mark", " hello", {kSpace, kSpace + "hello"}},
      {"malformed bytes dropped", "hel\xFFlo", {kSpace + "hello"}},
      {"case is kept", "Hello", {kSpace, "<unk>", "e", "l", "l", "o"}},
  };
  for (const UnigramCase& c : cases) EXPECT_EQ(tok.encode(c.text, kMaxTokens), ids(c.pieces)) << c.name;
}

TEST_F(Unigram, CutToMaximumLength) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "dog ";
  // Each "dog " yields one piece, so 600 words are well over the limit and the result must be
  // exactly 512 long. With no post-processor tokens in the expected output, a limit of 2 leaves
  // two words.
  EXPECT_EQ(tok.encode(text, 512).size(), 512u);
  EXPECT_EQ(tok.encode(text, 2), ids({kSpace + "dog", kSpace + "dog"}));
  EXPECT_TRUE(tok.encode(text, 0).empty());
}

TEST_F(Unigram, NonContentIdsAreUnknownSpecialsAndBoundary) {
  std::vector<int64_t> got = tok.nonContentIds();
  // The order of the returned ids is not part of the check. The expected list is not sorted, so it
  // has to be written in ascending id order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids({"<unk>", "<s>", "</s>", kSpace}));
}

TEST_F(Unigram, TemplateAddsSpecialTokensAndKeepsThemWhenCut) {
  json v = doc;
  v["post_processor"] = json::parse(R"({"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]},
                                   "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}})");
  UnigramTokenizer t;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  EXPECT_EQ(t.encode("hello", 10), ids({"<s>", kSpace + "hello", "</s>"}));
  EXPECT_EQ(t.encode("", 10), ids({"<s>", "</s>"}));
  // The two special tokens are counted first and the text gets what is left: 3 - 2 = 1 piece, so
  // "world" is dropped and the closing token stays. WordPiece differs here, as its closing id is
  // cut with the rest.
  EXPECT_EQ(t.encode("hello world", 3), ids({"<s>", kSpace + "hello", "</s>"}));
  // With room for one id only the opening token remains.
  EXPECT_EQ(t.encode("hello world", 1), ids({"<s>"}));
}

TEST_F(Unigram, RobertaProcessingWrapsText) {
  json v = doc;
  // The ByteLevel step inside the sequence must be accepted and add no ids; the wrapping comes
  // from the cls and sep pairs alone.
  v["post_processor"] = json::parse(R"({"type": "Sequence", "processors": [
    {"type": "ByteLevel", "trim_offsets": true},
    {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 1], "trim_offsets": true}]})");
  UnigramTokenizer t;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  EXPECT_EQ(t.encode("dog", 10), ids({"<s>", kSpace + "dog", "</s>"}));
}

TEST_F(Unigram, FollowsTheFilesNormalizerAndPreTokenizer) {
  json v = doc;
  v["normalizer"] = json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"},
    {"type": "Replace", "pattern": {"String": "-"}, "content": " "}]})");
  v["pre_tokenizer"] = json::parse(R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
    {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true}]})");
  UnigramTokenizer t;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  // Lowercasing and the "-" to space replacement run before the split, so "World-dog" becomes two
  // words. Runs of spaces and the tab leave no empty words, and Metaspace then puts one mark
  // before each of the three.
  EXPECT_EQ(t.encode("  HELLO \t World-dog ", 10), ids({kSpace + "hello", kSpace + "world", kSpace + "dog"}));

  // A null normalizer and pre-tokenizer are valid settings, not errors. The same tokenizer object
  // is loaded again, so the earlier settings must not linger.
  v["normalizer"] = nullptr;
  v["pre_tokenizer"] = nullptr;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  EXPECT_EQ(t.encode("abc", 10), ids({"a", "bc"}));  // no boundary mark without Metaspace
  // One fewer than the four ids found with the unchanged fixture, where the boundary mark is
  // counted too.
  EXPECT_EQ(t.nonContentIds().size(), 3u);
}

TEST_F(Unigram, ByteFallbackSpellsUnknownCharacters) {
  json v = doc;
  v["model"]["byte_fallback"] = true;
  // The vocabulary is a JSON array, so each pair is appended as a [piece, score] entry and takes
  // the next free index as its id.
  for (const char* b : {"<0xE4>", "<0xBD>", "<0xA0>"}) v["model"]["vocab"].push_back({b, -9.0});
  UnigramTokenizer t;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  // The size is read from the unchanged doc, so n is the id of the first byte piece added and the
  // other two are n + 1 and n + 2. For U+597D the bytes are E5 A5 BD: BD has a piece but E5 and A5
  // do not, and the expected result is one unknown id 0, not a partial spelling.
  const int64_t n = static_cast<int64_t>(doc["model"]["vocab"].size());
  // U+4F60 is E4 BD A0; U+597D has no byte pieces and stays unknown.
  EXPECT_EQ(t.encode("\xE4\xBD\xA0\xE5\xA5\xBD", 10), (std::vector<int64_t>{ids({kSpace})[0], n, n + 1, n + 2, 0}));
}

TEST_F(Unigram, DuplicatePieceKeepsLastId) {
  json v = doc;
  // The piece already exists in the fixture. The copy lands at the end, so its id equals the old
  // vocabulary size.
  v["model"]["vocab"].push_back({kSpace + "dog", -4.0});
  UnigramTokenizer t;
  ASSERT_TRUE(loadVariant(t, v)) << t.error;
  EXPECT_EQ(t.encode("dog", 10), (std::vector<int64_t>{static_cast<int64_t>(doc["model"]["vocab"].size())}));
}

struct BadUnigramCase {
  const char* name;
  const char* pointer;  // JSON pointer of the member to replace
  const char* value;
  const char* reason;   // part of the error text
};

TEST_F(Unigram, RejectsUnsupportedFiles) {
  const BadUnigramCase cases[] = {
      {"piece without score", "/model/vocab/3", R"(["x"])", "pairs"},
      {"score not a number", "/model/vocab/3", R"(["x", "1"])", "pairs"},
      {"vocab not a list", "/model/vocab", R"({"x": 1})", "pairs"},
      {"unk_id not a number", "/model/unk_id", R"("0")", "unk_id"},
      {"other model", "/model/type", R"("BPE")", "neither"},
      {"unknown normalizer", "/normalizer", R"({"type": "BertNormalizer"})", "BertNormalizer"},
      {"unknown pre-tokenizer", "/pre_tokenizer", R"({"type": "ByteLevel"})", "ByteLevel"},
      {"unknown post-processor", "/post_processor", R"({"type": "Mystery"})", "Mystery"},
      {"template without ids", "/post_processor",
       R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}}], "special_tokens": {}})",
       "<s>"},
  };
  for (const BadUnigramCase& c : cases) {
    json v = doc;
    // The pointer names the one member to replace, and each case starts from a new copy of doc, so
    // the error text can only come from that change.
    v[json::json_pointer(c.pointer)] = json::parse(c.value);
    UnigramTokenizer t;
    EXPECT_FALSE(loadVariant(t, v)) << c.name;
    EXPECT_FALSE(t.loaded) << c.name;
    EXPECT_NE(t.error.find(c.reason), std::string::npos) << c.name << ": " << t.error;
  }
}

TEST(TokenizerChoice, PicksKindByContent) {
  Tokenizer t;
  ASSERT_TRUE(t.load(tinyFile("tokenizer.json")));
  EXPECT_EQ(t.kind, Tokenizer::Kind::WordPiece);
  EXPECT_TRUE(t.loaded());
  // The WordPiece file wraps the word in ids 2 and 3, while the Unigram file below adds nothing
  // around it.
  EXPECT_EQ(t.encode("dog", 10), (std::vector<int64_t>{2, t.wordPiece.vocab.at("dog"), 3}));
  std::vector<int64_t> nc = t.nonContentIds();
  std::sort(nc.begin(), nc.end());
  EXPECT_EQ(nc, (std::vector<int64_t>{1, 2, 3}));

  // Loading into the same object must switch the kind completely, so encode below has to give
  // Unigram ids.
  ASSERT_TRUE(t.load(tinyFile("unigram.json")));
  EXPECT_EQ(t.kind, Tokenizer::Kind::Unigram);
  EXPECT_EQ(t.encode("dog", 10), pieceIds(test::readJson(tinyFile("unigram.json")), {kSpace + "dog"}));
  // The literal is split before B because B is a hex digit and would otherwise be read as part of
  // the \xA1 escape.
  EXPECT_EQ(Tokenizer::normalize("\xEF\xBC\xA1" "B"), "ab");  // lexical rules whatever the model
}

TEST(TokenizerChoice, FailuresCarryAReason) {
  test::TempDir dir;
  test::writeAll(dir / "broken.json", "{");
  // Its vocabulary is an object, as in a WordPiece file, so this shows that a stated type is
  // obeyed before the shape of the vocabulary is looked at.
  test::writeAll(dir / "bpe.json", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []}})");
  test::writeAll(dir / "text-ids.json", R"({"model": {"type": "WordPiece", "vocab": {"a": "0"}}})");
  const std::pair<std::string, const char*> cases[] = {
      {dir / "missing.json", "cannot read"},
      {dir / "broken.json", "not valid JSON"},
      {dir / "bpe.json", "unsupported tokenizer model BPE"},
      {dir / "text-ids.json", "not numbers"},
  };
  for (const auto& [path, reason] : cases) {
    Tokenizer t;
    EXPECT_FALSE(t.load(path)) << path;
    EXPECT_FALSE(t.loaded()) << path;
    EXPECT_NE(t.error.find(reason), std::string::npos) << t.error;
  }
  // Without a type, an object vocabulary is WordPiece.
  test::writeAll(dir / "plain.json", R"({"model": {"vocab": {"a": 0}}})");
  Tokenizer t;
  EXPECT_TRUE(t.load(dir / "plain.json"));
  EXPECT_EQ(t.kind, Tokenizer::Kind::WordPiece);
}

}  // namespace
}  // namespace mnemora

namespace mnemora {
namespace {

// Arbitrary bytes (broken UTF-8, controls, NULs) never crash a tokenizer and
// only ever give ids of its vocabulary, within the length limit.
TEST(TokenizerRobustness, ArbitraryBytesGiveVocabularyIds) {
  // A fixed seed and wrapping 32-bit arithmetic give the same byte strings on every run, so a
  // failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u; };
  for (const char* file : {"tokenizer.json", "unigram.json"}) {
    Tokenizer tok;
    ASSERT_TRUE(tok.load(test::tinyFile(file)));
    for (int round = 0; round < 300; ++round) {
      // Lengths run from 0 to 63, so empty input is covered too.
      std::string text(next() % 64, '\0');
      for (char& c : text) {
        // The low bits of such a generator repeat after short cycles, so the lowest eight are
        // dropped before the value is used.
        const uint32_t r = next() >> 8;
        // Mostly high bytes so multi-byte forms and their breakage are common.
        c = static_cast<char>(r % 4 == 0 ? 'a' + r % 26 : 0x80 + r % 128);
        // Overrides the byte chosen above with a control byte from 0 to 31, NUL included.
        if (r % 17 == 0) c = static_cast<char>(r % 0x20);
      }
      const int limit = 1 + static_cast<int>(next() % 40);
      for (int64_t id : tok.encode(text, limit)) {
        ASSERT_GE(id, 0) << file;
        // The bound is the size of the vocabulary; for tokenizer.json, 60 entries are checked in
        // LoadReadsVocabularyAndSpecialIds. A fixture that grows needs a new bound here.
        ASSERT_LT(id, 60) << file;
      }
      // The limit covers special tokens as well, so even a limit of 1 must hold for the WordPiece
      // file with its two wrapping ids.
      ASSERT_LE(tok.encode(text, limit).size(), static_cast<size_t>(limit)) << file;
    }
  }
}

}  // namespace
}  // namespace mnemora
