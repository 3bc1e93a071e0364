/*
 * Sets up what tests need to work with the tiny fixture model, either inside the test process or
 * through the real program. FixtureModels loads tokenizer and embedder directly. The sandbox
 * constructors build scratch trees of links to the fixture files, and their methods then start the
 * program with HOME pointing into that tree.
 */
#include "embed/embed.h"
#include "support/support.h"

namespace mnemora::test {

FixtureModels::FixtureModels() : tokenizer(new Tokenizer), embedder(new Embedder) {
  const std::string dir = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/";
  // When loading fails, both objects still exist but ok is false, so a test must check ok before
  // it uses them.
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

// The working directory matters: the program finds models/ relative to it.
RunResult CommandSandbox::run(const std::vector<std::string>& args, const std::string& input) const {
  return runMnemora(args, {{"HOME", home()}}, input, cwd());
}

}  // namespace mnemora::test

namespace mnemora::test {

ProgramWithoutModels::ProgramWithoutModels() {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(MNEMORA_ORT_LIBRARY, dir_ / "bin/libonnxruntime.so.1");
  std::error_code ec;
  // A hard link cannot cross file systems, and the temporary directory may be on another one. The
  // error code keeps that from throwing, and the copy takes over.
  fs::create_hard_link(MNEMORA_BINARY, path(), ec);
  if (ec) fs::copy_file(MNEMORA_BINARY, path());
}

// Turns "[fail] models: x\nrest\n" into "rest\n". Returning other text whole lets a failed
// comparison show all of it.
std::string afterModelFailureLine(const std::string& err) {
  const std::string prefix = "[fail] models: ";
  const size_t end = err.find('\n');
  if (err.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) return err;
  return err.substr(end + 1);
}

}  // namespace mnemora::test

namespace mnemora::test {

// root_ is computed from dir_, so dir_ must stay declared before root_ in the class.
ServeSandbox::ServeSandbox(bool withProgram, bool rootInHome)
    : root_(rootInHome ? dir_ / "home/orvane_Memory" : dir_ / "root") {
  namespace fs = std::filesystem;
  const std::string tiny = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/";
  fs::create_directories(binDir());
  fs::create_directories(modelsDir());
  // With rootInHome this also creates home(); otherwise home() does not exist on disk.
  fs::create_directories(root());
  fs::create_symlink(MNEMORA_ORT_LIBRARY, binDir() + "/libonnxruntime.so.1");
  fs::create_symlink(tiny + "tokenizer.json", modelsDir() + "/tokenizer.json");
  fs::create_symlink(tiny + "model.onnx", modelsDir() + "/model_quantized.onnx");
  if (withProgram) {
    std::error_code ec;
    fs::create_hard_link(MNEMORA_BINARY, binDir() + "/mnemora", ec);
    if (ec) fs::copy_file(MNEMORA_BINARY, binDir() + "/mnemora");
  }
}

// Needs a sandbox built with the program; without it the child cannot exec and the status is 127.
RunResult ServeSandbox::serve(const std::string& input) const {
  return runMnemora({"serve", root(), indexPath(), "1", "0"}, {{"HOME", home()}}, input, dir_.path(),
                    binDir() + "/mnemora");
}

bool ServeSandbox::startServe(LiveProcess& process, const std::string& errPath) const {
  return process.start(binDir() + "/mnemora", {"serve", root(), indexPath(), "1", "0"}, {{"HOME", home()}},
                       dir_.path(), errPath);
}

bool ServeSandbox::startCommand(LiveProcess& process, const std::vector<std::string>& args,
                                const std::string& errPath) const {
  return process.start(binDir() + "/mnemora", args, {{"HOME", home()}}, dir_.path(), errPath);
}

}  // namespace mnemora::test
