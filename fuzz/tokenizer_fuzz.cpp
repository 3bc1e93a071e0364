// Tokenizers: tokenizer.json documents of either kind, and text encoded with
// a WordPiece and a Unigram vocabulary.
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "fuzz_support.h"

namespace {

struct Loaded {
  mnemora::WordPieceTokenizer wordPiece;
  mnemora::UnigramTokenizer unigram;
  Loaded() {
    const std::string dir = std::string(MNEMORA_SOURCE_DIR) + "/tests/fixtures/tiny/";
    wordPiece.load(dir + "tokenizer.json");
    unigram.load(dir + "unigram.json");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loaded loaded;
  if (size == 0) return 0;
  const std::string text = mnemora::fuzz::asString(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)loaded.wordPiece.encode(text, 512);
      (void)mnemora::WordPieceTokenizer::normalize(text);
      break;
    case 1:
      (void)loaded.unigram.encode(text, 512);
      break;
    default: {
      // The input as a tokenizer.json document of either kind.
      nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_discarded()) break;
      mnemora::WordPieceTokenizer wp;
      if (wp.loadJson(doc)) (void)wp.encode("hello world 中文 unaffable", 64);
      mnemora::UnigramTokenizer uni;
      if (uni.loadJson(doc)) (void)uni.encode("hello world 中文 unaffable", 64);
      break;
    }
  }
  return 0;
}
