// Short-term journals: a whole journal file read back by stmRead, which
// hands every line to parseStmLine.
#include "fuzz_support.h"
#include "lifecycle/lifecycle.h"
#include "store/store.h"

namespace {

// The journal of domain "work", session "s1" under the scratch root is a
// link to a memory file that holds the current input.
mnemora::fuzz::MemoryFile& journal() {
  static mnemora::fuzz::MemoryFile& file = *[] {
    auto* f = new mnemora::fuzz::MemoryFile();
    const std::string& root = mnemora::fuzz::scratchRoot();
    if (!mnemora::makeDirectories(root + "/stm/work")) std::abort();
    std::filesystem::create_symlink(f->path(), mnemora::stmPath(root, "work", "s1"));
    return f;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  journal().assign(data, size);
  std::vector<mnemora::StmItem> items;
  mnemora::stmRead(mnemora::fuzz::scratchRoot(), "work", "s1", items);
  // The whole input as one line as well: stmRead never passes a line feed on.
  mnemora::StmItem item;
  mnemora::parseStmLine(mnemora::fuzz::asString(data, size), item);
  return 0;
}
