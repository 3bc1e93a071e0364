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

#include <filesystem>

namespace mnemora::test {

CommandSandbox::CommandSandbox() {
  namespace fs = std::filesystem;
  const std::string tiny = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/";
  fs::create_directories(dir_ / "models");
  fs::create_directories(home());
  fs::create_symlink(tiny + "tokenizer.json", dir_ / "models/tokenizer.json");
  fs::create_symlink(tiny + "model.onnx", dir_ / "models/model_quantized.onnx");
}

RunResult CommandSandbox::run(const std::vector<std::string>& args, const std::string& input) const {
  return runMnemora(args, {{"HOME", home()}}, input, cwd());
}

}  // namespace mnemora::test
