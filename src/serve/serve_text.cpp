/*
 * Cuts text to a byte budget between whole UTF-8 characters, and strips leading blanks.
 */
#include "serve/serve.h"

namespace mnemora {

std::string cutText(const std::string& text, size_t maxBytes) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A character's length is judged from its first byte alone.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() + len > maxBytes || i + len > n) break;
    if (len == 1 && (c < 0x20 || c == 0x7F)) {
      out += ' ';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  // The mark's three bytes come on top of maxBytes: with 40, a cut result can reach 43.
  if (i < n) out += "\xE2\x80\xA6";  // …
  return out;
}

std::string trimLeftBlanks(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone comes back unchanged, not empty.
  if (i == std::string::npos) return text;
  return text.substr(i);
}

}  // namespace mnemora
