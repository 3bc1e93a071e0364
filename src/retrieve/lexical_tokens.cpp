/*
 * Both entry points run splitLexicalTerms, so the list and the callback form yield the same terms
 * in order.
 */
#include "retrieve/internal.h"

namespace mnemora {

std::vector<std::string> lexicalTokens(std::string_view text) {
  std::vector<std::string> terms;
  splitLexicalTerms(text, [&](std::string_view t) { terms.emplace_back(t); });
  return terms;
}

void forEachLexicalToken(std::string_view text, const std::function<void(std::string_view)>& emit) {
  splitLexicalTerms(text, emit);
}

}  // namespace mnemora
