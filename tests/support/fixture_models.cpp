#include "embed/embed.h"
#include "support/support.h"

namespace mnemora::test {

FixtureModels::FixtureModels() : tokenizer(new Tokenizer), embedder(new Embedder) {
  const std::string dir = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/";
  ok = loadModels(*tokenizer, *embedder, dir + "tokenizer.json", MNEMORA_ORT_LIBRARY, dir + "model.onnx", 1) == 0;
}

FixtureModels::~FixtureModels() {
  delete embedder;
  delete tokenizer;
}

}  // namespace mnemora::test
