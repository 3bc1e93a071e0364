#include "retrieve/internal.h"

namespace mnemora {

namespace {

// Bytes a character takes, judged by its lead byte alone; a sequence cut
// short by the end of the text counts as one byte.
size_t charLength(std::string_view text, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return pos + len <= text.size() ? len : 1;
}

bool isIdeograph(std::string_view ch) {
  if (ch.size() != 3) return false;
  const uint32_t cp = (static_cast<uint32_t>(static_cast<unsigned char>(ch[0]) & 0x0F) << 12) |
                      (static_cast<uint32_t>(static_cast<unsigned char>(ch[1]) & 0x3F) << 6) |
                      (static_cast<uint32_t>(static_cast<unsigned char>(ch[2]) & 0x3F));
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

template <typename Emit>
void splitTerms(std::string_view text, Emit&& emit) {
  std::string word;
  size_t runStart = 0, runChars = 0;  // ideographs are adjacent 3-byte characters
  auto flushWord = [&] {
    if (word.size() >= 2) emit(std::string_view(word));
    word.clear();
  };
  auto flushRun = [&] {
    for (size_t k = 0; k + 1 < runChars; ++k) emit(text.substr(runStart + 3 * k, 6));
    runChars = 0;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t len = charLength(text, pos);
    const std::string_view ch = text.substr(pos, len);
    const char c = ch[0];
    if (isIdeograph(ch)) {
      flushWord();
      if (runChars == 0) runStart = pos;
      ++runChars;
    } else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      flushRun();
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      flushWord();
      flushRun();
    }
    pos += len;
  }
  flushWord();
  flushRun();
}

}  // namespace

std::vector<std::string> lexicalTokens(std::string_view text) {
  std::vector<std::string> terms;
  splitTerms(text, [&](std::string_view t) { terms.emplace_back(t); });
  return terms;
}

void forEachLexicalToken(std::string_view text, const std::function<void(std::string_view)>& emit) {
  splitTerms(text, emit);
}

}  // namespace mnemora
