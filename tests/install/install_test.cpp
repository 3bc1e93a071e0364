#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "support/support.h"

namespace mnemora {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) out.push_back(text.substr(p, q - p));
  return out;
}

// Everything under `dir` that is not a directory, relative to it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory() || e.is_symlink()) files.push_back(fs::relative(e.path(), dir).string());
  }
  return files;
}

// Installs this build tree's program with scripts/install.sh into a scratch
// prefix, runs it the way a host does (another working directory, a small
// environment, a scratch HOME) and removes it again. Only the prefix's own
// model is there to be found: the installed program never looks into the
// build tree.
TEST(Install, InstalledProgramRunsFromAnywhereAndUninstallsCleanly) {
  test::TempDir scratch;
  const std::string prefix = fs::weakly_canonical(scratch.path()).string() + "/pre fix";  // a blank on purpose
  const std::string work = scratch / "work";
  const std::string home = scratch / "home";
  fs::create_directories(work);
  fs::create_directories(home);
  const std::string script = std::string(MNEMORA_SOURCE_DIR) + "/scripts/install.sh";
  ASSERT_TRUE(test::exists(std::string(MNEMORA_SOURCE_DIR) + "/models/model_quantized.onnx"))
      << "the model is installed from models/: run scripts/get-model.sh";

  auto r = test::runMnemora({script, "--no-build", prefix}, {{"BUILD_DIR", MNEMORA_BUILD_DIR}}, "", work, "/bin/bash");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("[install] installed mnemora ", 0), 0u) << r.out;

  const std::string program = prefix + "/bin/mnemora";
  const std::string models = fs::path(installedModelsDir(prefix + "/bin")).lexically_normal().string();
  const std::string library =
      fs::path(installedLibraryDir(prefix + "/bin")).lexically_normal().string() + "/libonnxruntime.so.1";
  for (const std::string& f : {program, library, models + "/tokenizer.json", models + "/model_quantized.onnx"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f))) << f;
  }
  EXPECT_EQ(fs::file_size(models + "/model_quantized.onnx"),
            fs::file_size(std::string(MNEMORA_SOURCE_DIR) + "/models/model_quantized.onnx"));

  // As a host starts it: no inherited environment beyond HOME and PATH.
  auto run = [&](const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "") {
    std::vector<std::string> argv = {"-i", "HOME=" + home, "PATH=/usr/bin:/bin", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runMnemora(argv, {}, input, cwd, "/usr/bin/env");
  };

  r = run({"--version"}, "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{lines(r.out).at(0), "models: " + models, "runtime: " + library}));

  r = run({"ltmwrite", "m1", "work", "fact", "0.7", "0", "The CI server listens on port 8080"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test::exists(home + "/orvane_Memory/ltm/work/m1.md"));
  r = run({"query", "which port does CI use?"}, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  #0 m1 s="), std::string::npos) << r.out;
  r = run({"serve"}, "/", "{\"op\":\"ping\",\"seq\":1}\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out << r.err;
  auto ping = nlohmann::json::parse(lines(r.out)[0]);
  EXPECT_EQ(ping["ok"], true) << r.out << r.err;

  // Without the prefix's model the program fails and says where it looked:
  // nowhere in the build tree.
  fs::rename(models, models + ".aside");
  r = run({"ltmwrite", "m2", "work", "fact", "0.7", "0", "text"}, work);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" together in " + fs::weakly_canonical(work).string() + "/models, " + prefix + "/models, " +
                       models + ";"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(MNEMORA_SOURCE_DIR), std::string::npos) << r.err;
  fs::rename(models + ".aside", models);

  // The list of installed files names exactly what is there.
  std::vector<std::string> listed = lines(test::readAll(fs::path(models).parent_path().string() + "/installed-files"));
  std::vector<std::string> present = filesUnder(prefix);
  std::sort(listed.begin(), listed.end());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(listed, present);

  r = test::runMnemora({script, "--uninstall", prefix}, {{"BUILD_DIR", MNEMORA_BUILD_DIR}}, "", work, "/bin/bash");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(filesUnder(prefix), std::vector<std::string>{});
  for (auto& e : fs::recursive_directory_iterator(prefix)) {
    EXPECT_EQ(fs::relative(e.path(), prefix).string().find("mnemora"), std::string::npos) << e.path();
  }
  // The memories are the user's and stay.
  EXPECT_TRUE(test::exists(home + "/orvane_Memory/ltm/work/m1.md"));

  // A second removal finds nothing and says so.
  r = test::runMnemora({script, "--uninstall", prefix}, {{"BUILD_DIR", MNEMORA_BUILD_DIR}}, "", work, "/bin/bash");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("nothing to remove"), std::string::npos) << r.out;
}

// Uninstall removes regular files and links whose directory resolves inside
// the prefix, and nothing else: not the files of a folder a link made part of
// the prefix, not a directory the list names; it goes through every line
// whatever one of them holds and ends with its summary.
TEST(Install, UninstallRemovesOnlyFilesWhoseDirectoryIsInsideThePrefix) {
  test::TempDir scratch;
  const std::string prefix = fs::weakly_canonical(scratch.path()).string() + "/prefix";
  const std::string shared = scratch / "shared";
  const std::string script = std::string(MNEMORA_SOURCE_DIR) + "/scripts/install.sh";
  test::writeAll(shared + "/models/tokenizer.json", "{}");
  test::writeAll(shared + "/models/model_quantized.onnx", "onnx");
  test::writeAll(shared + "/lib/libonnxruntime.so.1", "so");
  test::writeAll(shared + "/target", "kept");
  fs::create_directories(prefix + "/share/mnemora");
  fs::create_directories(prefix + "/lib");
  // The model folder replaced by a link to a shared one, and lib/mnemora too.
  fs::create_directory_symlink(shared + "/models", prefix + "/share/mnemora/models");
  fs::create_directory_symlink(shared + "/lib", prefix + "/lib/mnemora");
  test::writeAll(prefix + "/bin/mnemora", "program");
  fs::create_symlink(shared + "/target", prefix + "/bin/mnemora-link");
  test::writeAll(prefix + "/share/mnemora/plugins/inside.txt", "x");
  test::writeAll(prefix + "/share/mnemora/plugins/not-listed.txt", "x");
  struct Listed {
    const char* rel;
    bool removed;  // else it is still there afterwards
  };
  const Listed listed[] = {
      {"bin/mnemora", true},
      {"bin/mnemora-link", true},  // the link goes, what it names stays
      {"share/mnemora/plugins", false},
      {"lib/mnemora/libonnxruntime.so.1", false},
      {"share/mnemora/models/tokenizer.json", false},
      {"share/mnemora/models/model_quantized.onnx", false},
      {"share/mnemora/plugins/inside.txt", true},
  };
  std::string list;
  for (const Listed& l : listed) list += std::string(l.rel) + "\n";
  list += "bin/not-there\nshare/mnemora/installed-files";  // no final line feed
  test::writeAll(prefix + "/share/mnemora/installed-files", list);

  auto r = test::runMnemora({script, "--uninstall", prefix}, {{"BUILD_DIR", MNEMORA_BUILD_DIR}}, "", scratch.path(),
                            "/bin/bash");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "[install] removed 4 files from " + prefix + ", skipped 4") << r.out;
  for (const Listed& l : listed) {
    EXPECT_EQ(fs::exists(fs::symlink_status(prefix + "/" + l.rel)), !l.removed) << l.rel;
  }
  EXPECT_NE(r.out.find("[install] skipped share/mnemora/plugins: not a file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[install] skipped share/mnemora/models/tokenizer.json: its directory lies outside"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(test::exists(prefix + "/share/mnemora/installed-files"));
  EXPECT_TRUE(test::exists(prefix + "/share/mnemora/plugins/not-listed.txt"));
  EXPECT_EQ(test::readAll(shared + "/target"), "kept");
  EXPECT_EQ(test::filesBelow(shared).size(), 4u);
  // The links stay: they are not mnemora's files.
  EXPECT_TRUE(fs::is_symlink(prefix + "/share/mnemora/models"));
  EXPECT_TRUE(fs::is_symlink(prefix + "/lib/mnemora"));
}

}  // namespace
}  // namespace mnemora
