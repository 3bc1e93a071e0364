/*
 * Checks the WordPiece tokenizer in three steps: loading a vocabulary, normalizing text and
 * encoding it to ids. Tables fix the expected results for chosen inputs, and normalization is also
 * compared with a slow, direct version of its rules on random bytes. The loading tests write small
 * JSON files to temporary directories and cover fallback ids, duplicate keys, unusable files and a
 * failed reload.
 */
#include <gtest/gtest.h>

#include <random>

#include "embed/embed.h"
#include "embed/fixture.h"
#include "embed/internal.h"

namespace mnemora {
namespace {

using test::tinyFile;

class WordPiece : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tok.load(tinyFile("tokenizer.json"))); }

  // Ids of the given tokens; "?" stands for the unknown id.
  std::vector<int64_t> ids(const std::vector<std::string>& tokens) const {
    std::vector<int64_t> out;
    for (const std::string& t : tokens) {
      auto it = tok.vocab.find(t == "?" ? "[UNK]" : t);
      EXPECT_NE(it, tok.vocab.end()) << t;
      // A token missing from the vocabulary is reported by the check above and becomes -1, which
      // avoids reading through the end iterator.
      out.push_back(it == tok.vocab.end() ? -1 : it->second);
    }
    return out;
  }

  WordPieceTokenizer tok;
};

TEST_F(WordPiece, LoadReadsVocabularyAndSpecialIds) {
  EXPECT_TRUE(tok.loaded);
  EXPECT_EQ(tok.vocab.size(), 60u);
  // These four ids are fixed by the fixture, and other tests write 1, 2 and 3 as plain numbers.
  EXPECT_EQ(tok.padId, 0);
  EXPECT_EQ(tok.unkId, 1);
  EXPECT_EQ(tok.clsId, 2);
  EXPECT_EQ(tok.sepId, 3);
}

struct EncodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;  // between [CLS] and [SEP]
};

TEST_F(WordPiece, EncodeTable) {
  // Characters that normalization removes join their neighbours: "line1\nline2" becomes the single
  // word "line1line2", which gives line, ##1 and then one unknown for the rest. Pieces already
  // matched are kept, as "unaffablex" also shows. Accented letters and kana instead end the word
  // and give no id of their own, while each ideograph is a word by itself.
  const EncodeCase cases[] = {
      {"empty", "", {}},
      {"punctuation and space split", "Hello, World", {"hello", "world"}},
      {"full-width folds to ascii", "\xEF\xBC\xA4\xEF\xBC\xAF\xEF\xBC\xA7", {"dog"}},
      {"ideographic space separates", "dog\xE3\x80\x80" "cat", {"dog", "cat"}},
      {"line feed joins", "line1\nline2", {"line", "##1", "?"}},
      {"space separates", "line1 line2", {"line", "##1", "line", "##2"}},
      {"emoji joins", "dog\xF0\x9F\x98\x80" "cat", {"dog", "?"}},
      {"variation selector joins", "dog\xEF\xB8\x8F" "cat", {"dog", "?"}},
      {"delete joins", "dog\x7F" "cat", {"dog", "?"}},
      {"accented letter separates", "dog\xC3\xAF" "cat", {"dog", "cat"}},
      {"kana separates", "dog\xE3\x81\xAE" "cat", {"dog", "cat"}},
      {"ideograph inside latin", "a\xE4\xB8\xAD" "x", {"a", "\xE4\xB8\xAD", "x"}},
      {"each ideograph one id", "\xE7\x8C\xAB\xE7\x8B\x97", {"\xE7\x8C\xAB", "\xE7\x8B\x97"}},
      {"extension A ideograph unknown", "\xE3\x90\x80", {"?"}},
      {"ideograph not in vocab", "\xE8\xAA\x9E", {"?"}},
      {"greedy longest match", "unaffable", {"un", "##aff", "##able"}},
      {"unmatched rest gives one unknown", "unaffablex", {"un", "##aff", "##able", "?"}},
      {"pieces", "printers", {"printer", "##s"}},
      {"digits in words", "x1 2", {"x", "##1", "2"}},
      {"malformed bytes dropped", "do\xFFg c\x80" "at", {"dog", "cat"}},
      {"non-ascii capitals keep case and split", "DOG\xC3\x80" "CAT", {"dog", "cat"}},
  };
  for (const EncodeCase& c : cases) {
    // Even empty text is expected to give the opening and closing ids.
    std::vector<std::string> all = {"[CLS]"};
    all.insert(all.end(), c.tokens.begin(), c.tokens.end());
    all.push_back("[SEP]");
    EXPECT_EQ(tok.encode(c.text, kMaxTokens), ids(all)) << c.name;
  }
}

struct NormalizeCase {
  std::string in, out;
};

TEST(WordPieceNormalize, Table) {
  // Continuation bytes are masked, not checked. In E4 B8 61 the letter a gives 0x61 & 0x3F = 0x21,
  // which is written back as the byte A1. C1 81 gives (1 << 6) | 1 = 0x41, the letter A, which is
  // then lowercased.
  const NormalizeCase cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "abc"},           // full-width ABC
      {"\xEF\xBD\x9E\xEF\xBC\x81", "~!"},                         // U+FF5E, U+FF01
      {"\xE3\x80\x80", " "},                                      // ideographic space
      {"\xC3\x80\xC3\xA9", "\xC3\x80\xC3\xA9"},                   // other letters keep case
      {"a\tb\r\nc\x01\x1F\x7F" "d", "abcd"},                      // controls removed
      {"a\xF0\x9F\x80\x80" "b\xF0\x9F\xAB\xBF" "c", "abc"},       // U+1F000 and U+1FAFF removed
      {"a\xF0\x9F\xAC\x80" "b", "a\xF0\x9F\xAC\x80" "b"},         // U+1FB00 kept
      {"x\xEF\xB8\x8F", "x"},                                     // U+FE0F
      {"a\x80\xBF" "b\xFF", "ab"},                                // stray bytes
      {"ab\xE4\xB8", "ab"},                                       // cut short at the end
      {"\xE4\xB8" "a", "\xE4\xB8\xA1"},                           // continuation taken as it comes
      {"\xC1\x81", "a"},                                          // overlong 'A'
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const NormalizeCase& c : cases) EXPECT_EQ(WordPieceTokenizer::normalize(c.in), c.out) << c.in;
}

// The rules one code point at a time, as plainly as they read.
std::string plainNormalize(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b0 = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length. Continuation bytes (80 to BF) and bytes from F8 up
    // match no form and get 0.
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // Only one byte is skipped, so the bytes after a cut-off lead are looked at again as possible
    // starts. For "ab\xE4\xB8", E4 asks for three bytes with two left and is dropped, then B8 is
    // dropped as a stray.
    if (len == 0 || i + len > text.size()) {
      ++i;  // a stray byte, or a sequence cut short: dropped
      continue;
    }
    uint32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
    // Each following byte adds its low six bits, whatever its top bits are. The length check above
    // keeps text[i + k] within the string.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Must come before the removal test below, whose continue would otherwise repeat the same
    // character forever.
    i += len;
    if (cp == 0x3000) cp = 0x20;
    // Full-width forms sit 0xFEE0 above ASCII: U+FF21 - 0xFEE0 = 0x41, the letter A. This has to
    // run before lowercasing so that full-width capitals end up as small letters.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if ((cp >= 0x1F000 && cp <= 0x1FAFF) || cp == 0xFE0F || cp < 0x20 || cp == 0x7F) continue;
    // Writing the code point anew, not copying the input bytes, is what turns an overlong form
    // into its short one.
    utf8::append(out, cp);
  }
  return out;
}

// Random byte strings (mostly ASCII, with lead, continuation and stray
// bytes and the mapped code points mixed in) normalize as the plain rules do.
TEST(WordPieceNormalize, SameAsPlainRules) {
  // The fixed seed makes each round repeatable, and the round number printed on failure identifies
  // the input.
  std::mt19937 rng(17);
  // Several entries are incomplete or stray, so joined with what follows they form sequences no
  // table lists. F7 BF BF BF decodes to 0x1FFFFF, past the last Unicode code point, and both
  // versions must still agree on it.
  const std::vector<std::string> pieces = {"A", "z", " ", "\t", "\x7F", "\x01", "\xC3\x80", "\xE3\x80\x80",
                                           "\xEF\xBC\xA1", "\xEF\xB8\x8F", "\xF0\x9F\x80\x80", "\x80",
                                           "\xFF", "\xE4\xB8", "\xF7\xBF\xBF\xBF", "\xC1\x81", "Q"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      // About one step in three adds a listed piece; the others add one byte from the full range 0
      // to 255.
      text += rng() % 3 == 0 ? pieces[rng() % pieces.size()] : std::string(1, static_cast<char>(rng() % 256));
    }
    ASSERT_EQ(WordPieceTokenizer::normalize(text), plainNormalize(text)) << round;
  }
}

TEST_F(WordPiece, CutAtMaximumLength) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "dog ";
  const int64_t dog = tok.vocab.at("dog");
  std::vector<int64_t> out = tok.encode(text, 512);
  // The opening id takes one place, leaving 511 of the 600 words.
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(out.front(), tok.clsId);
  EXPECT_EQ(out.back(), dog);  // the closing id is cut, not re-appended

  EXPECT_EQ(tok.encode(text, 1), std::vector<int64_t>{tok.clsId});
  EXPECT_TRUE(tok.encode(text, 0).empty());
  EXPECT_EQ(tok.encode("dog", 3), ids({"[CLS]", "dog", "[SEP]"}));
  EXPECT_EQ(tok.encode("dog", 2), ids({"[CLS]", "dog"}));
}

TEST(WordPieceUnloaded, EveryWordAndIdeographIsUnknown) {
  WordPieceTokenizer tok;
  EXPECT_FALSE(tok.loaded);
  // Without a file the ids are the built-in defaults: 101 opens, 102 closes and 100 is unknown.
  // Two words and one ideograph give three unknowns.
  EXPECT_EQ(tok.encode("Hello world \xE4\xB8\xAD", kMaxTokens), (std::vector<int64_t>{101, 100, 100, 100, 102}));
}

TEST(WordPieceLoad, SpecialIdsFallBackToAddedTokens) {
  test::TempDir dir;
  // Each special id takes a different path: [UNK] is in the vocabulary, [CLS] only among the added
  // tokens, [SEP] first appears there without an id, and [PAD] is nowhere and ends at 0.
  const auto path = test::writeJson(dir, "t.json", nlohmann::json::parse(R"({
    "added_tokens": [{"content": "[CLS]", "id": 9}, {"content": "[SEP]"}, {"content": "[SEP]", "id": 4},
                     {"id": 6}],
    "model": {"vocab": {"dog": 5, "[UNK]": 7}}})"));
  WordPieceTokenizer tok;
  ASSERT_TRUE(tok.load(path));
  EXPECT_EQ(tok.clsId, 9);
  // The search stops at that first match, so the later entry with id 4 is not used and the default
  // 102 stays.
  EXPECT_EQ(tok.sepId, 102);  // the first match has no id
  EXPECT_EQ(tok.unkId, 7);    // the vocabulary comes first
  EXPECT_EQ(tok.padId, 0);
  EXPECT_EQ(tok.lookupSpecial("", 1), 6);  // missing content counts as empty
  EXPECT_EQ(tok.encode("dog cat", 10), (std::vector<int64_t>{9, 5, 7, 102}));
}

TEST(WordPieceLoad, LaterDuplicateKeyWins) {
  test::TempDir dir;
  // Written as raw text because a parsed JSON object holds one value per key, so the duplicate
  // would be lost before reaching the file.
  test::writeAll(dir / "t.json", R"({"model": {"vocab": {"dog": 1, "dog": 2}}})");
  WordPieceTokenizer tok;
  ASSERT_TRUE(tok.load(dir / "t.json"));
  EXPECT_EQ(tok.vocab.at("dog"), 2);
}

struct BadFileCase {
  const char* name;
  std::string content;  // empty: the file is missing
};

TEST(WordPieceLoad, RejectsUnusableFiles) {
  const BadFileCase cases[] = {
      {"missing", ""},
      {"not json", "{\"model\": {\"vocab\": {\"a\": 1}"},
      {"top level array", "[1, 2]"},
      {"no model", "{\"vocab\": {\"a\": 1}}"},
      {"vocab as array", "{\"model\": {\"vocab\": [[\"a\", -1.5]]}}"},
      {"empty vocab", "{\"model\": {\"vocab\": {}}}"},
      {"vocab value not a number", "{\"model\": {\"vocab\": {\"a\": 1, \"b\": \"2\"}}}"},
      {"added token id not a number", "{\"added_tokens\": [{\"content\": \"x\", \"id\": \"1\"}], "
                                      "\"model\": {\"vocab\": {\"a\": 1}}}"},
  };
  // A new directory per case keeps a file from an earlier case from standing in for the missing
  // one.
  for (const BadFileCase& c : cases) {
    test::TempDir dir;
    if (!c.content.empty()) test::writeAll(dir / "t.json", c.content);
    WordPieceTokenizer tok;
    EXPECT_FALSE(tok.load(dir / "t.json")) << c.name;
    EXPECT_FALSE(tok.loaded) << c.name;
    // Matters where a good entry comes before the bad one, as with "a" before "b": nothing read so
    // far may remain after a failure.
    EXPECT_TRUE(tok.vocab.empty()) << c.name;
  }
}

TEST(WordPieceLoad, FailedReloadLeavesNoOldVocabulary) {
  WordPieceTokenizer tok;
  ASSERT_TRUE(tok.load(tinyFile("tokenizer.json")));
  // The second load must clear the first vocabulary even though the file cannot be opened, or
  // encode would go on with stale ids.
  EXPECT_FALSE(tok.load(tinyFile("no-such-file.json")));
  EXPECT_TRUE(tok.vocab.empty());
  EXPECT_FALSE(tok.loaded);
}

}  // namespace
}  // namespace mnemora
