// Chooses the tokenizer kind by the content of tokenizer.json: WordPiece when
// the file holds a WordPiece vocabulary, else SentencePiece Unigram.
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
  // A model that names another algorithm (BPE, WordLevel) would load as a
  // WordPiece vocabulary and give wrong ids without a word; refuse it.
  const nlohmann::json* model = doc.is_object() && doc.contains("model") ? &doc["model"] : nullptr;
  const nlohmann::json* type = model && model->is_object() && model->contains("type") ? &(*model)["type"] : nullptr;
  if (type && type->is_string() && *type != "WordPiece" && *type != "Unigram") {
    error = "unsupported tokenizer model " + type->get<std::string>() + " in " + path;
    return false;
  }
  if (wordPiece.loadJson(doc)) return true;
  if (unigram.loadJson(doc)) {
    kind = Kind::Unigram;
    return true;
  }
  const bool vocabObject = model && model->is_object() && model->contains("vocab") && (*model)["vocab"].is_object();
  error = vocabObject ? "the WordPiece vocabulary in " + path + " is empty or holds values that are not numbers"
                      : unigram.error;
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
