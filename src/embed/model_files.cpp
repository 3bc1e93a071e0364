// Where the model files and the runtime library are taken from, and the line
// that tells the user where they were looked for when they did not load.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "embed/embed.h"

// Paths from the installed program's directory to its runtime library and its
// models; the build sets them from its install layout.
#ifndef MNEMORA_LIB_FROM_BIN
#define MNEMORA_LIB_FROM_BIN "../lib/mnemora"
#endif
#ifndef MNEMORA_MODELS_FROM_BIN
#define MNEMORA_MODELS_FROM_BIN "../share/mnemora/models"
#endif

namespace mnemora {

namespace fs = std::filesystem;

namespace {

bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

std::string shownPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  std::string s = p.lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string searchedList(const ModelFiles& files) {
  std::vector<std::string> dirs;
  for (const std::string& d : files.searched) {
    const std::string s = shownPath(d);
    if (std::find(dirs.begin(), dirs.end(), s) == dirs.end()) dirs.push_back(s);
  }
  std::string list;
  for (const std::string& d : dirs) list += (list.empty() ? "" : ", ") + d;
  return list;
}

std::string installedModelsDir(const std::string& programDir) {
  return programDir + "/" MNEMORA_MODELS_FROM_BIN;
}

std::string installedLibraryDir(const std::string& programDir) { return programDir + "/" MNEMORA_LIB_FROM_BIN; }

std::string modelsVariableValue() {
  const char* v = std::getenv(kModelsVariable);
  return v ? std::string(v) : std::string();
}

ModelFiles modelFilesIn(const std::string& dir) {
  ModelFiles files;
  files.dir = dir;
  files.tokenizerPath = dir + "/" + kTokenizerFileName;
  files.modelPath = dir + "/" + kModelFileName;
  files.searched = {dir};
  files.found = isFile(files.tokenizerPath) && isFile(files.modelPath);
  return files;
}

ModelFiles locateModels(ModelSearch search, const std::string& programDir) {
  const std::string variable = modelsVariableValue();
  if (!variable.empty()) {
    ModelFiles files = modelFilesIn(variable);
    files.fromVariable = true;
    return files;
  }
  std::vector<std::string> candidates;
  if (search == ModelSearch::WorkingDirectoryFirst) candidates.push_back("models");
  if (!programDir.empty()) {
    candidates.push_back(programDir + "/../models");  // the build tree
    candidates.push_back(installedModelsDir(programDir));
  }
  // The first directory with both files wins. When none has them, the first
  // one is used all the same, so loading fails there as it always has.
  ModelFiles chosen;
  for (const std::string& dir : candidates) {
    ModelFiles files = modelFilesIn(dir);
    if (files.found) {
      chosen = std::move(files);
      break;
    }
  }
  if (!chosen.found && !candidates.empty()) chosen = modelFilesIn(candidates.front());
  chosen.searched = candidates;
  return chosen;
}

std::string findRuntimeLibrary(const std::string& programDir) {
  if (programDir.empty()) return "";
  for (const std::string& path : {programDir + "/" + kRuntimeLibraryName,
                                  installedLibraryDir(programDir) + "/" + kRuntimeLibraryName}) {
    if (isFile(path)) return path;
  }
  return "";
}

std::string modelFailureLine(const ModelFiles& files, const std::string& reason) {
  std::string line = "[fail] models: ";
  if (!files.found) {
    line += std::string("did not find ") + kTokenizerFileName + " and " + kModelFileName + " together in " +
            searchedList(files);
    if (files.fromVariable) line += std::string(" (") + kModelsVariable + ")";
  } else {
    line += shownPath(files.dir) + " holds " + kTokenizerFileName + " and " + kModelFileName + " but they did not load";
    if (!reason.empty()) line += " (" + oneLine(reason) + ")";
  }
  line += std::string("; set ") + kModelsVariable + " to a directory holding both files, or run scripts/get-model.sh" +
          " and scripts/install.sh in the source tree\n";
  return line;
}

}  // namespace mnemora
