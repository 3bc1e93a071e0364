#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/commands.h"
#include "embed/embed.h"
#include "platform/platform.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

// Runs the shared model set-up with `dir` as the working directory.
class ModelSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bare library name resolves beside bin/mnemora through its run path;
    // the test program has none, so the library is opened once by full path
    // and the bare name then finds it loaded.
    std::string error;
    library = openLibrary(MNEMORA_ORT_LIBRARY, error);
    ASSERT_NE(library, nullptr) << error;
    previous = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override {
    fs::current_path(previous);
    closeLibrary(library);
  }
  void install(const std::string& fixture, const std::string& as) {
    fs::create_directories(dir / "models");
    fs::copy_file(std::string(MNEMORA_FIXTURE_DIR) + "/tiny/" + fixture, dir / ("models/" + as),
                  fs::copy_options::overwrite_existing);
  }

  test::TempDir dir;
  fs::path previous;
  void* library = nullptr;
};

TEST_F(ModelSetUp, StatusTwoWithoutTokenizer) {
  install("model.onnx", "model_quantized.onnx");
  Tokenizer tok;
  Embedder emb;
  EXPECT_EQ(setUpModels(tok, emb, 1), 2);
  EXPECT_FALSE(emb.ready);
}

TEST_F(ModelSetUp, StatusThreeWithoutModel) {
  install("tokenizer.json", "tokenizer.json");
  Tokenizer tok;
  Embedder emb;
  EXPECT_EQ(setUpModels(tok, emb, 1), 3);
  EXPECT_TRUE(tok.loaded());
}

TEST_F(ModelSetUp, LoadsBothKindsOfTokenizer) {
  install("model_two_inputs.onnx", "model_quantized.onnx");
  for (const char* tokenizer : {"tokenizer.json", "unigram.json"}) {
    install(tokenizer, "tokenizer.json");
    Tokenizer tok;
    Embedder emb;
    ASSERT_EQ(setUpModels(tok, emb, 0), 0) << tokenizer << ": " << tok.error << emb.loadError;
    EXPECT_EQ(emb.threads, 2);
    // Unknown-only text: the set-up told the embedder which ids carry nothing.
    EXPECT_EQ(emb.embed(tok.encode("qqq", kMaxTokens), kMaxTokens), std::vector<float>(16, 0.0f)) << tokenizer;
    EXPECT_EQ(emb.embed(tok.encode("dog", kMaxTokens), kMaxTokens).size(), 16u) << tokenizer;
  }
}

}  // namespace
}  // namespace mnemora
