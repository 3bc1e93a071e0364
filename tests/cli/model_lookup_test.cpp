/*
 * Checks where the program finds its model files and runtime library, by running the real binary
 * in scratch directories. Commands try MNEMORA_MODELS alone when it is set, otherwise models/ in
 * the working directory and then the places relative to the program; the service skips the working
 * directory. Each test lays out directories, runs commands or the service, and compares the
 * reported paths as exact strings, so expected paths are made canonical and normal first. When no
 * models are found, commands exit with 2 and the service answers each ping with an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

// The fixture model under the names a models directory holds.
void linkFixtureModels(const std::string& dir) {
  // The fixture's model.onnx is linked as model_quantized.onnx, the name the lookup asks for. The
  // directory must not hold these names yet, since create_symlink throws on an existing one.
  const std::string tiny = std::string(MNEMORA_FIXTURE_DIR) + "/tiny/";
  fs::create_directories(dir);
  fs::create_symlink(tiny + "tokenizer.json", dir + "/tokenizer.json");
  fs::create_symlink(tiny + "model.onnx", dir + "/model_quantized.onnx");
}

// Only text ended by a newline counts: "a\nb" gives just "a". Callers use at(0) or at(1), which
// throws and fails the test when the program printed too little.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) out.push_back(text.substr(p, q - p));
  return out;
}

// Removes ".." by text alone, without looking at the disk: "/t/bin/../models" becomes "/t/models".
// The path need not exist, which the tests for missing models rely on.
std::string normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// The real program in a scratch tree, with its runtime library and the
// fixture model where a build tree or an install prefix keeps them; run from
// an empty working directory elsewhere, with HOME inside the tree.
class ProgramTree {
 public:
  enum Layout { BuildTree, Installed };
  // The scratch path is made canonical because the temporary directory may lie behind a symbolic
  // link, and the paths the program reports are compared with top_ as text.
  explicit ProgramTree(Layout layout) : top_(fs::weakly_canonical(dir_.path()).string()) {
    fs::create_directories(bin());
    fs::create_directories(work());
    fs::create_directories(home());
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems; on an error it is
    // copied instead.
    fs::create_hard_link(MNEMORA_BINARY, program(), ec);
    if (ec) fs::copy_file(MNEMORA_BINARY, program());
    // In a build tree the library lies beside the program; in an install its place is worked out
    // from the bin directory.
    const std::string libDir = layout == BuildTree ? bin() : installedLibraryDir(bin());
    fs::create_directories(libDir);
    fs::create_symlink(MNEMORA_ORT_LIBRARY, libDir + "/libonnxruntime.so.1");
    linkFixtureModels(modelsDir(layout));
    library_ = normal(libDir + "/libonnxruntime.so.1");
  }
  std::string bin() const { return top_ + "/bin"; }
  std::string program() const { return bin() + "/mnemora"; }
  std::string work() const { return top_ + "/work"; }
  std::string home() const { return top_ + "/home"; }
  // The layout is not stored, so a caller must pass the one the tree was built with or it gets a
  // path where nothing was linked.
  std::string modelsDir(Layout layout) const {
    return normal(layout == BuildTree ? bin() + "/../models" : installedModelsDir(bin()));
  }
  const std::string& library() const { return library_; }
  test::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                      std::map<std::string, std::string> env = {}) const {
    // Set last, so a HOME passed by the caller is replaced and the store always lands inside the
    // tree.
    env["HOME"] = home();
    return test::runMnemora(args, env, input, work(), program());
  }

 private:
  // Must stay declared before top_: members are initialised in declaration order, and top_ is
  // computed from this directory's path.
  test::TempDir dir_;
  std::string top_;
  std::string library_;
};

TEST(ModelLookupRun, CommandsAndServiceFindTheProgramsOwnModelsFromAnyDirectory) {
  for (ProgramTree::Layout layout : {ProgramTree::BuildTree, ProgramTree::Installed}) {
    SCOPED_TRACE(layout == ProgramTree::BuildTree ? "build tree" : "installed");
    ProgramTree tree(layout);
    auto r = tree.run({"ltmwrite", "m1", "work", "fact", "0.7", "0", "tom repaired the office printer"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::exists(tree.home() + "/orvane_Memory/ltm/work/m1.md"));

    r = tree.run({"query", "who fixes the printer"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  #0 m1 s="), std::string::npos) << r.out;

    r = tree.run({"serve"}, "{\"op\":\"ping\"}\n");
    EXPECT_EQ(r.status, 0);
    auto reply = nlohmann::json::parse(lines(r.out).at(0));
    EXPECT_EQ(reply["ok"], true) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    r = tree.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> version = lines(r.out);
    // Fatal, because the lines below index version[0] to version[2].
    ASSERT_EQ(version.size(), 3u) << r.out;
    EXPECT_EQ(version[0].rfind("mnemora ", 0), 0u) << version[0];
    // Something must follow the name; a bare "mnemora " would pass the prefix check above.
    EXPECT_GT(version[0].size(), std::string("mnemora ").size());
    EXPECT_EQ(version[1], "models: " + tree.modelsDir(layout));
    EXPECT_EQ(version[2], "runtime: " + tree.library());
  }
}

TEST(ModelLookupRun, ModelsInTheWorkingDirectoryComeFirstForCommandsOnly) {
  ProgramTree tree(ProgramTree::Installed);
  // A models/ that does not load: the command stops there rather than
  // quietly using another model.
  test::writeAll(tree.work() + "/models/tokenizer.json", "not json");
  test::writeAll(tree.work() + "/models/model_quantized.onnx", "not a model");
  auto r = tree.run({"ltmwrite", "m1", "work", "fact", "0.7", "0", "tom repaired the office printer"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[fail] models: " + tree.work() +
                            "/models holds tokenizer.json and model_quantized.onnx but they did not load (",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  // The version report still names this directory, though the files in it do not load: it shows
  // where the lookup stopped.
  EXPECT_EQ(lines(tree.run({"--version"}).out).at(1), "models: " + tree.work() + "/models");

  // The service looks beside the program only.
  r = tree.run({"serve"}, "{\"op\":\"ping\"}\n");
  // Started from the same directory with the broken models/, the service still loads the tree's
  // own models and answers.
  EXPECT_EQ(nlohmann::json::parse(lines(r.out).at(0))["ok"], true) << r.out << r.err;
}

TEST(ModelLookupRun, VariableNamesTheModelsDirectory) {
  test::ProgramWithoutModels program;
  test::TempDir work, home, named;
  linkFixtureModels(named / "models");
  const std::map<std::string, std::string> env = {{"HOME", home.path()}, {"MNEMORA_MODELS", named / "models"}};
  auto r = test::runMnemora({"ltmwrite", "m1", "work", "fact", "0.7", "0", "my dog is a puppy"}, env, "", work.path(),
                            program.path());
  // This program has no models of its own and the working directory is empty, so success can only
  // come from the variable.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::exists(home / "orvane_Memory/ltm/work/m1.md"));
  r = test::runMnemora({"--version"}, env, "", work.path(), program.path());
  EXPECT_EQ(lines(r.out).at(1), "models: " + normal(named / "models") + " (MNEMORA_MODELS)");

  // Named but empty: no other place is tried, whatever the working
  // directory holds.
  linkFixtureModels(work / "models");
  const std::map<std::string, std::string> empty = {{"HOME", home.path()}, {"MNEMORA_MODELS", named.path()}};
  // The models just linked into the working directory would load if the lookup went on to it, so
  // status 2 shows that it stopped at the variable.
  r = test::runMnemora({"query", "dog"}, empty, "", work.path(), program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] models: did not find tokenizer.json and model_quantized.onnx together in " +
                       normal(named.path()) +
                       " (MNEMORA_MODELS); set MNEMORA_MODELS to a directory holding both files, or run "
                       "scripts/get-model.sh and scripts/install.sh in the source tree\n");
  r = test::runMnemora({"--version"}, empty, "", work.path(), program.path());
  // Missing models are not an error for --version, which reports the places searched and exits
  // with 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out).at(1), "models: none found in " + normal(named.path()));
}

TEST(ModelLookupRun, NothingFoundLeavesOneLineNamingEveryPlace) {
  test::ProgramWithoutModels program;
  test::TempDir work, home;
  // The program reports canonical paths, so both expected bases are resolved before the message is
  // put together.
  const std::string bin = fs::weakly_canonical(fs::path(program.path()).parent_path()).string();
  const std::string cwd = fs::weakly_canonical(work.path()).string();
  auto r = test::runMnemora({"ltmwrite", "m1", "work", "fact", "0.7", "0", "text"}, {{"HOME", home.path()}}, "",
                            work.path(), program.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[fail] models: did not find tokenizer.json and model_quantized.onnx together in " + cwd +
                       "/models, " + normal(bin + "/../models") + ", " + normal(installedModelsDir(bin)) +
                       "; set MNEMORA_MODELS to a directory holding both files, or run scripts/get-model.sh and "
                       "scripts/install.sh in the source tree\n");
  // The lookup fails before the write touches the store, so no memory directory is left behind.
  EXPECT_FALSE(test::exists(home / "orvane_Memory"));

  r = test::runMnemora({"--version"}, {{"HOME", home.path()}}, "", work.path(), program.path());
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> version = lines(r.out);
  ASSERT_EQ(version.size(), 3u) << r.out;
  EXPECT_EQ(version[1], "models: none found in " + cwd + "/models, " + normal(bin + "/../models") + ", " +
                            normal(installedModelsDir(bin)));
  EXPECT_EQ(version[2], "runtime: " + bin + "/libonnxruntime.so.1");
}

TEST(ModelLookupRun, ServiceSaysOnceWhereItLookedAndKeepsAnswering) {
  test::ServeSandbox box;
  // Taken away before the service starts, so that its own lookup comes up empty.
  fs::remove_all(box.modelsDir());
  auto r = box.serve("{\"op\":\"ping\"}\n{\"op\":\"ping\"}\n{\"op\":\"gpu\"}\n");
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> out = lines(r.out);
  // Three requests give three replies: a failed load does not end the service. The gpu reply is
  // only counted, not compared.
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], R"({"error":"load failed","op":"ping"})");
  EXPECT_EQ(out[1], R"({"error":"load failed","op":"ping"})");
  const std::vector<std::string> err = lines(r.err);
  // Two pings failed, yet the lookup message appears once.
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_EQ(err[0].rfind("[fail] models: did not find tokenizer.json and model_quantized.onnx together in " +
                             normal(fs::weakly_canonical(box.binDir()).string() + "/../models") + ", ",
                         0),
            0u)
      << err[0];
}

}  // namespace
}  // namespace mnemora
