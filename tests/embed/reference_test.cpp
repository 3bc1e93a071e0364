// Checks a real sentence-embedding model against reference token ids and
// vectors. Runs only where the model files and the reference are present.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "embed/embed.h"
#include "embed/fixture.h"

namespace mnemora {
namespace {

bool present(const std::string& path) { return std::ifstream(path).good(); }

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0.0;
}

void checkAgainstReference(const std::string& tokenizerPath, const std::string& modelPath) {
  Tokenizer tok;
  Embedder emb;
  ASSERT_EQ(loadModels(tok, emb, tokenizerPath, MNEMORA_ORT_LIBRARY, modelPath, 1), 0)
      << tok.error << emb.loadError;
  const nlohmann::json reference = test::readJson(test::referenceFile("reference.json"));
  ASSERT_FALSE(reference.empty());
  for (const auto& item : reference) {
    const std::string text = item["text"];
    const std::vector<int64_t> ids = tok.encode(text, kMaxTokens);
    EXPECT_EQ(ids, item["ids"].get<std::vector<int64_t>>()) << text;
    const std::vector<float> v = emb.embed(ids, kMaxTokens);
    const std::vector<float> want = item["vector"].get<std::vector<float>>();
    ASSERT_EQ(v.size(), want.size()) << text;
    EXPECT_GE(cosine(v, want), 0.9999) << text;
  }

  // Texts the vocabulary cannot express say nothing and match nothing.
  const std::vector<float> chinese = emb.embed(tok.encode("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", kMaxTokens), kMaxTokens);
  const std::vector<float> emoji = emb.embed(tok.encode("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", kMaxTokens), kMaxTokens);
  ASSERT_EQ(chinese.size(), 512u);
  EXPECT_EQ(chinese, std::vector<float>(512, 0.0f));
  EXPECT_EQ(similarity(chinese, emoji), 0.0);

  // Longer than the model reads: still one unit vector.
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "the office printer is broken again ";
  const std::vector<int64_t> longIds = tok.encode(longText, kMaxTokens);
  EXPECT_GT(longIds.size(), 128u);
  const std::vector<float> v = emb.embed(longIds, kMaxTokens);
  ASSERT_EQ(v.size(), 512u);
  EXPECT_NEAR(similarity(v, v), 1.0, 1e-4);
}

// The model the product ships (built by scripts/get-model.sh into models/).
TEST(DefaultModel, MatchesReference) {
  const std::string dir = std::string(MNEMORA_SOURCE_DIR) + "/models/";
  if (!present(dir + "tokenizer.json") || !present(dir + "model_quantized.onnx") ||
      !present(test::referenceFile("reference.json")))
    GTEST_SKIP() << "default model or reference not present";
  checkAgainstReference(dir + "tokenizer.json", dir + "model_quantized.onnx");
}

// The reference conversion itself: checks the tokenizer and the two-input
// binding independently of our own model build.
TEST(ReferenceConversion, MatchesReference) {
  if (!present(test::referenceFile("tokenizer.json")) || !present(test::referenceFile("model.onnx")) ||
      !present(test::referenceFile("reference.json")))
    GTEST_SKIP() << "reference conversion not present";
  checkAgainstReference(test::referenceFile("tokenizer.json"), test::referenceFile("model.onnx"));
}

}  // namespace
}  // namespace mnemora
