// The same-fact decision: two texts (the input split at its first NUL byte)
// and a cosine taken from the first byte, read as words and ideographs.
#include "fuzz_support.h"
#include "lifecycle/lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const double cosine = 0.5 + data[0] / 512.0;
  const std::string rest = mnemora::fuzz::asString(data + 1, size - 1);
  const size_t cut = rest.find('\0');
  const std::string older = rest.substr(0, cut);
  const std::string newer = cut == std::string::npos ? rest : rest.substr(cut + 1);
  const mnemora::FactDecision d = mnemora::sameFact(older, newer, cosine, mnemora::kSupersedeThreshold);
  if (d.reason.empty()) __builtin_trap();
  (void)mnemora::differOnlyInValues(older, newer);
  return 0;
}
