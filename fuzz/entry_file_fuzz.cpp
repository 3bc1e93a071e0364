// Entry files: front-matter header and body, as the tree scans read them.
#include <sstream>

#include "fuzz_support.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(mnemora::fuzz::asString(data, size));
  mnemora::MemoryEntry entry;
  std::string body;
  if (mnemora::parseEntryFile(in, entry, body)) {
    // What the scans do next with a parsed entry: lay out its path and, when
    // maintenance rewrites it, format it again.
    (void)mnemora::entryPath("/root", entry);
    (void)mnemora::formatEntryFile(entry, body);
  }
  return 0;
}
