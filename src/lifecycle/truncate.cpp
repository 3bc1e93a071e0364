// Shortening of journal texts before they are grouped: keep whole sentences
// where a sentence ends reasonably late, otherwise cut and mark the cut.
#include <algorithm>
#include <string_view>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

constexpr std::string_view kTerminators[] = {"。", "！", "？", "；", "\n"};
constexpr std::string_view kEllipsis = "…";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string truncateAtSentence(const std::string& text, size_t n) {
  if (n >= text.size()) return text;
  while (n > 0 && isContinuationByte(text[n])) --n;
  size_t best = std::string::npos;
  size_t bestLength = 0;
  for (std::string_view t : kTerminators) {
    size_t p = text.rfind(t, n);
    if (p != std::string::npos && (best == std::string::npos || p > best)) {
      best = p;
      bestLength = t.size();
    }
  }
  // A terminator in the first third would throw away most of the allowance.
  if (best == std::string::npos || best + 1 < n / 3) return text.substr(0, n) + std::string(kEllipsis);
  return text.substr(0, std::min(best + bestLength, text.size()));
}

}  // namespace mnemora
