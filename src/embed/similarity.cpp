/*
 * Scores two embedding vectors by their plain dot product, and makes such vectors by passing the
 * tokenizer's ids to the embedder.
 */
#include "embed/embed.h"

namespace mnemora {

double similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  float dot = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

std::vector<float> embedText(const Tokenizer& tokenizer, const Embedder& embedder, const std::string& text) {
  return embedder.embed(tokenizer.encode(text, kMaxTokens), kMaxTokens);
}

}  // namespace mnemora
