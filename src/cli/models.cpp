/*
 * Locates the model files and runtime library, loads tokenizer and embedder, and prints one line
 * to standard error on failure.
 */
#include <cstdio>

#include "cli/commands.h"
#include "embed/embed.h"
#include "platform/platform.h"

namespace mnemora {

int setUpModels(Tokenizer& tokenizer, Embedder& embedder, int threads) {
  const std::string programDir = executableDir();
  const ModelFiles files = locateModels(ModelSearch::WorkingDirectoryFirst, programDir);
  std::string library = findRuntimeLibrary(programDir);
  if (library.empty()) library = kRuntimeLibraryName;  // left to the system's search
  const int status = loadModels(tokenizer, embedder, files.tokenizerPath, library, files.modelPath, threads);
  if (status != 0) {
    // Status 2 means the tokenizer failed; for 3 the reason is in the embedder's loadError.
    const std::string& reason = status == 2 ? tokenizer.error : embedder.loadError;
    std::fputs(modelFailureLine(files, reason).c_str(), stderr);
  }
  return status;
}

}  // namespace mnemora
