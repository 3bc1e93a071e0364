#include <algorithm>
#include <cmath>

#include "serve/serve.h"

namespace mnemora {

namespace {

// Shared by the load sampler and the automatic thread count for the life of
// the process; the first sample compares against zero (load since boot).
struct ProcessorSample {
  double idle = 0;
  double total = 0;
};
ProcessorSample gSample;

}  // namespace

double sampleProcessorLoad() {
  uint64_t idle = 0, kernel = 0, user = 0;
  if (!processorTimes(idle, kernel, user)) return 0;
  double nowIdle = static_cast<double>(idle);
  double nowTotal = static_cast<double>(kernel) + static_cast<double>(user);  // kernel includes idle
  double dIdle = nowIdle - gSample.idle;
  double dTotal = nowTotal - gSample.total;
  gSample.idle = nowIdle;
  gSample.total = nowTotal;
  if (dTotal <= 0) return 0;
  return std::clamp(1.0 - dIdle / dTotal, 0.0, 1.0);
}

int idleThreadCount(int hw, double load) {
  if (hw < 2) hw = 1;
  long n = std::lround(hw * (1.0 - load));
  return static_cast<int>(std::clamp<long>(n, 1, hw));
}

int automaticThreadCount() { return idleThreadCount(hardwareThreads(), sampleProcessorLoad()); }

TreeSize measureTreeSize(const std::string& root, int64_t limit) {
  namespace fs = std::filesystem;
  TreeSize t;
  t.max = limit;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || fileEc) continue;
    uintmax_t size = it->file_size(fileEc);
    if (fileEc) continue;  // unreadable size: not counted
    t.used += static_cast<int64_t>(size);
  }
  t.over = t.max < t.used;
  return t;
}

}  // namespace mnemora
