/*
 * Cuts text into runs of ASCII letters, digits, '-', '_' and slashes, returned lowercased, sorted
 * and unique.
 */
#include <algorithm>

#include "retrieve/internal.h"

namespace mnemora {

std::vector<std::string> aliasTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::string term;
  auto finish = [&] {
    // Shorter runs are dropped: "C:\Tmp" yields only "\tmp", as ':' ends the one-letter run.
    if (term.size() >= 3) {
      for (char& c : term) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      terms.push_back(term);
    }
    term.clear();
  };
  for (char c : text) {
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '/' || c == '\\' || c == '_';
    if (part) {
      term.push_back(c);
    } else {
      finish();
    }
  }
  // A run reaching the end of the text has no separator to close it.
  finish();
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace mnemora
