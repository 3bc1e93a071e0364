/*
 * Checks how the model files and the runtime library are located, and the one-line message printed
 * when models cannot be used. Each test builds directories in a scratch tree, calls locateModels
 * or findRuntimeLibrary, and compares the returned paths as exact strings. The order of search is
 * the main rule: the environment variable alone if set, otherwise the working directory (unless
 * the search is ProgramOnly), the build tree, then the install prefix. The tests change the
 * current directory and the environment, which belong to the whole process, so the fixture puts
 * the directory back and clears the variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "embed/embed.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

// A scratch tree with a program directory bin/ and a working directory work/
// (the current directory during the test); models directories are filled on
// demand. MNEMORA_MODELS is cleared unless a case sets it.
class ModelLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin/ has to exist even though it stays without models: the system resolves "bin/../models"
    // by passing through bin.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "work");
    // Must be read before the change of directory, since TearDown returns to it.
    previous = fs::current_path();
    fs::current_path(dir / "work");
    unsetenv(kModelsVariable);
  }
  void TearDown() override {
    // Leaves the scratch tree before the dir member is destroyed, so the process is not left
    // standing in a directory that goes away.
    fs::current_path(previous);
    unsetenv(kModelsVariable);
  }
  std::string programDir() const { return dir / "bin"; }
  // Keeps the ".." unresolved because locateModels returns the path in this form and the tests
  // compare strings.
  std::string buildTreeModels() const { return programDir() + "/../models"; }
  std::string installedModels() const { return installedModelsDir(programDir()); }
  // Puts the named files into `models` (relative paths are under work/).
  static void fill(const std::string& models, bool tokenizer, bool model) {
    // The contents are mere placeholders that no loader could use. That suffices because the
    // lookup goes by the presence of both files and does not parse them.
    fs::create_directories(models);
    if (tokenizer) test::writeAll(models + "/tokenizer.json", "{}");
    if (model) test::writeAll(models + "/model_quantized.onnx", "x");
  }

  test::TempDir dir;
  fs::path previous;
};

TEST_F(ModelLookup, FirstCompleteDirectoryWinsElseTheFirstSearched) {
  enum Layout { None, TokenizerOnly, Both };
  struct Case {
    const char* what;
    ModelSearch search;
    Layout work, buildTree, installed;
    const char* chosen;  // "work", "build", "installed"
    bool found;
  } cases[] = {
      {"working directory first", ModelSearch::WorkingDirectoryFirst, Both, Both, Both, "work", true},
      {"half-filled working directory is passed over", ModelSearch::WorkingDirectoryFirst, TokenizerOnly, Both, None,
       "build", true},
      {"build tree before install prefix", ModelSearch::WorkingDirectoryFirst, None, Both, Both, "build", true},
      {"install prefix", ModelSearch::WorkingDirectoryFirst, None, TokenizerOnly, Both, "installed", true},
      {"nothing complete: the working directory, as before", ModelSearch::WorkingDirectoryFirst, TokenizerOnly,
       TokenizerOnly, None, "work", false},
      {"service ignores the working directory", ModelSearch::ProgramOnly, Both, None, Both, "installed", true},
      {"service without models: beside the program", ModelSearch::ProgramOnly, Both, None, None, "build", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one scratch tree, so files left by the previous row could make a directory
    // look complete.
    for (const std::string& d : {std::string("models"), buildTreeModels(), installedModels()}) fs::remove_all(d);
    const std::pair<Layout, std::string> layouts[] = {
        {c.work, "models"}, {c.buildTree, buildTreeModels()}, {c.installed, installedModels()}};
    for (const auto& [layout, d] : layouts) {
      // None creates no directory at all, while TokenizerOnly creates one that lacks the model;
      // the lookup must pass over both.
      if (layout != None) fill(d, true, layout == Both);
    }
    const ModelFiles f = locateModels(c.search, programDir());
    // When nothing is complete the expected directory is still the first one searched, "models" or
    // the build tree, and both file paths are still filled in.
    const std::string expected = std::string(c.chosen) == "work"    ? "models"
                                 : std::string(c.chosen) == "build" ? buildTreeModels()
                                                                    : installedModels();
    EXPECT_EQ(f.dir, expected);
    EXPECT_EQ(f.found, c.found);
    EXPECT_FALSE(f.fromVariable);
    EXPECT_EQ(f.tokenizerPath, expected + "/tokenizer.json");
    EXPECT_EQ(f.modelPath, expected + "/model_quantized.onnx");
    // The list holds each candidate place in order, even those after the winner, so it does not
    // depend on where the search succeeded.
    std::vector<std::string> searched;
    if (c.search == ModelSearch::WorkingDirectoryFirst) searched.push_back("models");
    searched.push_back(buildTreeModels());
    searched.push_back(installedModels());
    EXPECT_EQ(f.searched, searched);
  }
}

TEST_F(ModelLookup, VariableOverridesEveryOtherPlace) {
  // Both places are complete, so a result of not found for the empty named directory proves there
  // was no falling back.
  fill("models", true, true);
  fill(buildTreeModels(), true, true);
  const std::string named = dir / "named";
  fs::create_directories(named);

  for (ModelSearch search : {ModelSearch::WorkingDirectoryFirst, ModelSearch::ProgramOnly}) {
    // An empty directory named by the variable is not passed over.
    setenv(kModelsVariable, named.c_str(), 1);
    ModelFiles f = locateModels(search, programDir());
    EXPECT_EQ(f.dir, named);
    EXPECT_FALSE(f.found);
    EXPECT_TRUE(f.fromVariable);
    EXPECT_EQ(f.searched, std::vector<std::string>{named});

    fill(named, true, true);
    f = locateModels(search, programDir());
    EXPECT_EQ(f.dir, named);
    EXPECT_TRUE(f.found);
    // Empties the named directory again so that the second search mode starts from the same state
    // as the first.
    fs::remove_all(named);
    fs::create_directories(named);

    // Set but empty counts as unset.
    setenv(kModelsVariable, "", 1);
    f = locateModels(search, programDir());
    EXPECT_FALSE(f.fromVariable);
    // Found through the places filled at the top: work/models in the first pass, the build tree in
    // the second, where the working directory is not searched.
    EXPECT_TRUE(f.found);
  }
}

TEST_F(ModelLookup, RuntimeLibraryBesideTheProgramThenInTheInstallPrefix) {
  EXPECT_EQ(findRuntimeLibrary(programDir()), "");
  EXPECT_EQ(findRuntimeLibrary(""), "");
  const std::string installed = installedLibraryDir(programDir()) + "/libonnxruntime.so.1";
  test::writeAll(installed, "x");
  // The installed copy is tested alone first, then with a second copy beside the program, which
  // must win from then on.
  EXPECT_EQ(findRuntimeLibrary(programDir()), installed);
  const std::string beside = programDir() + "/libonnxruntime.so.1";
  test::writeAll(beside, "x");
  EXPECT_EQ(findRuntimeLibrary(programDir()), beside);
  // A directory of that name is no library.
  fs::remove(beside);
  // A bare existence check would accept this directory and hide the usable copy in the install
  // prefix.
  fs::create_directories(beside);
  EXPECT_EQ(findRuntimeLibrary(programDir()), installed);
}

TEST_F(ModelLookup, FailureLineNamesTheDirectoriesOrTheReasonOnOneLine) {
  // The working directory as the system reports it; the program's as given.
  const std::string work = fs::current_path().string();
  // Only tidied as text, without following links, whereas the system may report the working
  // directory with links resolved. The two can differ if the temporary directory is reached
  // through a link.
  const std::string base = fs::path(dir.path()).lexically_normal().string();
  const std::string fix =
      "; set MNEMORA_MODELS to a directory holding both files, or run scripts/get-model.sh and scripts/install.sh"
      " in the source tree\n";

  // Nothing found: every directory searched, absolute and without "..".
  ModelFiles f = locateModels(ModelSearch::WorkingDirectoryFirst, programDir());
  // The reason passed in does not appear in the expected line: when no directory is complete, the
  // places searched are reported instead.
  EXPECT_EQ(modelFailureLine(f, "cannot read models/tokenizer.json"),
            "[fail] models: did not find tokenizer.json and model_quantized.onnx together in " + work + "/models, " + base +
                "/models, " + fs::path(installedModels()).lexically_normal().string() + fix);

  // The same directory reached twice is listed once.
  f.searched = {"models", work + "/models", work + "/./models/", "../work/models"};
  EXPECT_EQ(modelFailureLine(f, ""),
            "[fail] models: did not find tokenizer.json and model_quantized.onnx together in " + work + "/models" + fix);

  // Named by the variable.
  setenv(kModelsVariable, "elsewhere", 1);
  // A relative value is resolved against the working directory for the message, even under
  // ProgramOnly.
  f = locateModels(ModelSearch::ProgramOnly, programDir());
  EXPECT_EQ(modelFailureLine(f, ""), "[fail] models: did not find tokenizer.json and model_quantized.onnx together in " +
                                         work + "/elsewhere (MNEMORA_MODELS)" + fix);

  // Found but not loadable: the reason, kept on one line.
  unsetenv(kModelsVariable);
  fill("models", true, true);
  f = locateModels(ModelSearch::WorkingDirectoryFirst, programDir());
  // The line break inside the reason becomes a space, which leaves the one at the end as the only
  // line break.
  EXPECT_EQ(modelFailureLine(f, "models/tokenizer.json is not valid JSON\nat byte 1"),
            "[fail] models: " + work +
                "/models holds tokenizer.json and model_quantized.onnx but they did not load "
                "(models/tokenizer.json is not valid JSON at byte 1)" +
                fix);
}

}  // namespace
}  // namespace mnemora
