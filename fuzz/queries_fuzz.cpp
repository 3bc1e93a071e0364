// Queries files of bench and verify.
#include "eval/eval.h"
#include "fuzz_support.h"

// Parses the input as one queries text and, when that fails, formats the error it left as a
// failure line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<mnemora::EvalQuery> queries;
  std::string error;
  if (!mnemora::parseQueries(mnemora::fuzz::asString(data, size), queries, error)) {
    (void)mnemora::formatQueriesFailureLine(error);
  }
  return 0;
}
