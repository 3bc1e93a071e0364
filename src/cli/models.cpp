#include "cli/commands.h"
#include "embed/embed.h"

namespace mnemora {

int setUpModels(Tokenizer& tokenizer, Embedder& embedder, int threads) {
  return loadModels(tokenizer, embedder, kTokenizerFile, kRuntimeLibrary, kModelFile, threads);
}

}  // namespace mnemora
