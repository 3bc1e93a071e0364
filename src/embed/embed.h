// Text embedding: tokenizers that turn UTF-8 text into model token ids, the
// sentence embedder that runs the model through ONNX Runtime (loaded at run
// time, never linked), and the similarity of two embedding vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mnemora {

// Every caller encodes and embeds at most this many ids.
inline constexpr int kMaxTokens = 512;
// Vector width assumed where no model answer is available.
inline constexpr int kDefaultVectorWidth = 512;

// ---- WordPiece (BERT-style vocabularies) ----
// Text rules are fixed in code: only the vocabulary and the special-token ids
// come from tokenizer.json.
class WordPieceTokenizer {
 public:
  // Reads a tokenizer.json; true when its "model"."vocab" object is not empty.
  bool load(const std::string& path);
  bool loadJson(const nlohmann::json& doc);

  // [clsId, word pieces..., sepId], cut from the end to maxLength ids.
  std::vector<int64_t> encode(const std::string& text, int maxLength) const;

  // ASCII lower-casing, full-width folding, removal of controls and emoji;
  // malformed UTF-8 is dropped. Also the lexical search's normalisation.
  static std::string normalize(const std::string& text);

  // The vocabulary's id for name, else the first "added_tokens" entry with
  // that content, else def.
  int32_t lookupSpecial(const std::string& name, int32_t def) const;

  int32_t clsId = 101;
  int32_t sepId = 102;
  int32_t unkId = 100;
  int32_t padId = 0;
  std::unordered_map<std::string, int32_t> vocab;
  bool loaded = false;

 private:
  struct AddedToken {
    std::string content;
    bool hasId = false;
    int32_t id = 0;
  };
  std::vector<AddedToken> addedTokens;

  void flushWord(std::string& word, std::vector<int64_t>& out) const;
};

// ---- SentencePiece Unigram vocabularies ----
// Follows the file: its normaliser, its pre-tokeniser (Metaspace, whitespace
// split), Viterbi segmentation by the highest total piece score, and the
// special tokens its post-processor adds.
class UnigramTokenizer {
 public:
  // True when the file's "model" is a usable Unigram model; otherwise false
  // with the reason in `error`.
  bool load(const std::string& path);
  bool loadJson(const nlohmann::json& doc);

  // Special prefix, pieces, special suffix; the pieces are cut so the whole
  // list fits maxLength ids.
  std::vector<int64_t> encode(const std::string& text, int maxLength) const;

  // The file's normaliser applied to text (malformed UTF-8 dropped first).
  std::string normalize(const std::string& text) const;
  // The pieces of one normalised text, as ids, without special tokens.
  std::vector<int64_t> segment(const std::string& normalized) const;

  // Ids that carry no content of their own: the unknown id, the special
  // tokens and the lone word-boundary piece.
  std::vector<int64_t> nonContentIds() const;

  int32_t unkId = 0;
  bool loaded = false;
  std::string error;

 private:
  struct TextStep {
    int kind = 0;
    std::string from, to;
    bool left = false, right = false;
  };
  struct SplitStep {
    int kind = 0;
    std::string replacement;
    int prepend = 2;
    bool split = true;
  };
  struct Node {
    int32_t id = -1;
    double score = 0;
  };

  std::vector<TextStep> normalizer;
  std::vector<SplitStep> preTokenizer;
  std::vector<Node> nodes;                          // trie over piece bytes
  std::unordered_map<uint64_t, uint32_t> children;  // (node << 8 | byte) -> node
  double unkScore = 0;
  bool byteFallback = false;
  std::vector<int32_t> byteIds;  // "<0xXX>" pieces when byteFallback
  std::vector<int64_t> prefixIds, suffixIds;
  std::vector<int64_t> specialIds;
  int32_t boundaryId = -1;

  bool parseNormalizer(const nlohmann::json& n);
  bool parsePreTokenizer(const nlohmann::json& p);
  bool parsePostProcessor(const nlohmann::json& p);
  void addPiece(const std::string& piece, int32_t id, double score);
  void segmentWord(const std::string& word, std::vector<int64_t>& out) const;
};

// ---- The tokenizer a model ships with ----
// Picks the kind by the file's content: a WordPiece vocabulary when the file
// has one, otherwise a Unigram model.
class Tokenizer {
 public:
  enum class Kind { WordPiece, Unigram };

  // False (reason in `error`) for a missing, unparsable or unsupported file.
  bool load(const std::string& path);
  std::vector<int64_t> encode(const std::string& text, int maxLength) const;
  // The lexical normalisation, the same whatever the model.
  static std::string normalize(const std::string& text) { return WordPieceTokenizer::normalize(text); }
  std::vector<int64_t> nonContentIds() const;
  bool loaded() const;

  Kind kind = Kind::WordPiece;
  WordPieceTokenizer wordPiece;
  UnigramTokenizer unigram;
  std::string error;
};

// ---- Sentence embedder ----
// Runs a sentence-embedding model with ONNX Runtime's C API and returns
// mean-pooled, unit-length vectors. One per command, or one for the whole
// serve run (loaded again when the thread count changes).
class Embedder {
 public:
  Embedder();
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;

  // Loads the runtime library and creates the session (DirectML first, then
  // the CPU). On failure returns false with the reason in loadError; an
  // embedder that was ready keeps its previous session.
  bool load(const std::string& libraryPath, const std::string& modelPath, int threads);

  // One unit vector for the first maxLength ids; empty on failure or for an
  // empty list. A list made only of non-content ids gives a zero vector.
  std::vector<float> embed(const std::vector<int64_t>& ids, int maxLength) const;

  // Ids that carry no content (see Tokenizer::nonContentIds).
  void setNonContentIds(const std::vector<int64_t>& ids);

  bool ready = false;
  std::string provider = "cpu";
  std::string dmlError;
  std::string loadError;
  int threads = 0;   // intra-op threads of the current session
  int64_t width = 0; // declared width of the first output; 0 when not fixed
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime;
  std::vector<int> feeds;  // per bound input: 0 ids, 1 mask, 2 type ids
  std::unordered_set<int64_t> nonContent;
};

// Dot product of two vectors (their cosine when both are unit length);
// 0 for empty vectors or different lengths.
double similarity(const std::vector<float>& a, const std::vector<float>& b);

// Encodes and embeds one text with the usual limit of kMaxTokens ids; empty
// when the embedding failed.
std::vector<float> embedText(const Tokenizer& tokenizer, const Embedder& embedder, const std::string& text);

// Loads the tokenizer and then the embedder, and tells the embedder which ids
// carry no content. Returns 0, or 2 when the tokenizer failed, 3 when the
// embedder failed.
int loadModels(Tokenizer& tokenizer, Embedder& embedder, const std::string& tokenizerPath,
               const std::string& libraryPath, const std::string& modelPath, int threads);


// ---- Where the model files are ----
// File names inside a models directory, the runtime library's file name, and
// the environment variable that names a models directory outright.
inline constexpr const char* kTokenizerFileName = "tokenizer.json";
inline constexpr const char* kModelFileName = "model_quantized.onnx";
inline constexpr const char* kRuntimeLibraryName = "libonnxruntime.so.1";
inline constexpr const char* kModelsVariable = "MNEMORA_MODELS";

// Commands look in models/ under the working directory before the program's
// own models; the service looks only at the program's own.
enum class ModelSearch { WorkingDirectoryFirst, ProgramOnly };

// One models directory and the files a load takes from it.
struct ModelFiles {
  std::string dir;
  std::string tokenizerPath;           // dir + "/tokenizer.json"
  std::string modelPath;               // dir + "/model_quantized.onnx"
  std::vector<std::string> searched;   // the directories considered, in order
  bool fromVariable = false;           // named by MNEMORA_MODELS
  bool found = false;                  // dir holds both files
};

// Where an installed program keeps its models and its runtime library,
// relative to its own directory (by default ../share/mnemora/models and
// ../lib/mnemora).
std::string installedModelsDir(const std::string& programDir);
std::string installedLibraryDir(const std::string& programDir);

// The value of MNEMORA_MODELS, "" when it is unset.
std::string modelsVariableValue();

// The files of `dir`, with searched = {dir}.
ModelFiles modelFilesIn(const std::string& dir);

// MNEMORA_MODELS, when set, is the only directory considered. Otherwise the
// candidates are, in order: "models" (WorkingDirectoryFirst only), then the
// program's own models, programDir/../models as the build tree has them and
// the models directory of the install prefix. The first that holds both files
// is chosen; when none does, the first candidate is, so a load fails there.
// Reads the file system only.
ModelFiles locateModels(ModelSearch search, const std::string& programDir);

// The runtime library that belongs to the program: beside it (build tree) or
// in the install prefix's library directory; "" when neither exists.
std::string findRuntimeLibrary(const std::string& programDir);

// A path as messages show it: absolute, without "." and "..".
std::string shownPath(const std::string& path);
// The searched directories as messages list them ("a, b"), repeats dropped.
std::string searchedList(const ModelFiles& files);

// The line (with its line feed) a failed load leaves on standard error: the
// directories searched, or the reason the files found did not load, and how
// to fix it.
std::string modelFailureLine(const ModelFiles& files, const std::string& reason);

}  // namespace mnemora
