// Memories import files: one JSON object per line, read by
// readMemoryRecords through parseMemoryRecord.
#include "fuzz_support.h"
#include "lifecycle/lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mnemora::fuzz::MemoryFile& file = *new mnemora::fuzz::MemoryFile();
  file.assign(data, size);
  std::vector<mnemora::MemoryRecord> records;
  mnemora::readMemoryRecords(file.path(), records);
  // The whole input as one line as well: the reader never passes a line
  // feed on.
  mnemora::MemoryRecord record;
  mnemora::parseMemoryRecord(mnemora::fuzz::asString(data, size), record);
  return 0;
}
