// Markdown and plain-text notes for importmd: the entry splitter, the list
// item cleaner on every line, and the dry-run preview of every entry.
#include <sstream>

#include "fuzz_support.h"
#include "lifecycle/lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = mnemora::fuzz::asString(data, size);
  std::istringstream in(text);
  for (const std::string& entry : mnemora::splitMarkdownEntries(in)) {
    (void)mnemora::formatMarkdownDryRunLine("notes", entry);
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) (void)mnemora::cleanListItem(line);
  return 0;
}
