/*
 * Prints the version, the models directory and the runtime library, and returns 0 even when models
 * or library are not found.
 */
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "embed/embed.h"
#include "platform/platform.h"

#ifndef MNEMORA_VERSION
#define MNEMORA_VERSION "unknown"
#endif

namespace mnemora {

int cmdVersion(const Args&) {
  const std::string programDir = executableDir();
  const ModelFiles files = locateModels(ModelSearch::WorkingDirectoryFirst, programDir);
  // Adjacent literals are joined at compile time, so MNEMORA_VERSION has to expand to a string
  // literal.
  std::string text = "mnemora " MNEMORA_VERSION "\n";
  if (files.found) {
    text += "models: " + shownPath(files.dir);
    if (files.fromVariable) text += std::string(" (") + kModelsVariable + ")";
  } else {
    text += "models: none found in " + searchedList(files);
  }
  const std::string library = findRuntimeLibrary(programDir);
  // An empty path means only the library name is shown, with a note that the system search
  // applies.
  text += "\nruntime: " + (library.empty() ? std::string(kRuntimeLibraryName) + " (system search)" : shownPath(library));
  text += "\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace mnemora
