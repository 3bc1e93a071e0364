// Chooses the tokenizer kind by the content of tokenizer.json.
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "store/store.h"

namespace mnemora {

bool Tokenizer::load(const std::string& path) {
  kind = Kind::WordPiece;
  wordPiece = WordPieceTokenizer();
  unigram = UnigramTokenizer();
  error.clear();
  std::string bytes;
  if (!readFile(path, bytes)) {
    error = "cannot read " + path;
    return false;
  }
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) {
    error = path + " is not valid JSON";
    return false;
  }
  if (wordPiece.loadJson(doc)) return true;
  if (unigram.loadJson(doc)) {
    kind = Kind::Unigram;
    return true;
  }
  error = unigram.error;
  return false;
}

std::vector<int64_t> Tokenizer::encode(const std::string& text, int maxLength) const {
  return kind == Kind::Unigram ? unigram.encode(text, maxLength) : wordPiece.encode(text, maxLength);
}

std::vector<int64_t> Tokenizer::nonContentIds() const {
  if (kind == Kind::Unigram) return unigram.nonContentIds();
  // The padding id is never produced, so it may name an ordinary word.
  return {wordPiece.clsId, wordPiece.sepId, wordPiece.unkId};
}

bool Tokenizer::loaded() const { return kind == Kind::Unigram ? unigram.loaded : wordPiece.loaded; }

int loadModels(Tokenizer& tokenizer, Embedder& embedder, const std::string& tokenizerPath,
               const std::string& libraryPath, const std::string& modelPath, int threads) {
  if (!tokenizer.load(tokenizerPath)) return 2;
  embedder.setNonContentIds(tokenizer.nonContentIds());
  if (!embedder.load(libraryPath, modelPath, threads)) return 3;
  return 0;
}

}  // namespace mnemora
