// Parsing entry files: an ordinary one, and bodies carrying many old-text
// notes (each supersession leaves one).
#include <benchmark/benchmark.h>

#include <sstream>

#include "store/store.h"

namespace {

// Times parseEntryFile on text held in memory: entryFile puts a fixed header before a body, and
// parse reads the result afresh in each iteration and reports bytes per second.
std::string entryFile(const std::string& body) {
  return "---\nid: m1\ndomain: work\ntype: fact\ncluster: work\nstate: ltm\nimportance: 0.5\n"
         "created: 1700000000\nlast_read: 0\nreads: 0\nlevel: 0\n---\n\n" + body + "\n";
}

void parse(benchmark::State& state, const std::string& file) {
  for (auto _ : state) {
    // Parsing uses up the stream, so each iteration needs a new one; copying the text into it is
    // timed too.
    std::istringstream in(file);
    mnemora::MemoryEntry e;
    std::string body;
    benchmark::DoNotOptimize(mnemora::parseEntryFile(in, e, body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_ParseEntryPlain(benchmark::State& state) {
  parse(state, entryFile("The build server moved to /srv/ci on port 8080.\n\nCI runs on every push."));
}
BENCHMARK(BM_ParseEntryPlain);

void BM_ParseEntryOldNotes(benchmark::State& state) {
  std::string body = "current text";
  // The body grows linearly with the count, so a byte rate that falls at larger sizes shows
  // parsing cost growing faster than the input.
  for (int64_t i = 0; i < state.range(0); ++i) body += "<!-- old: earlier text " + std::to_string(i) + " -->";
  parse(state, entryFile(body));
}
BENCHMARK(BM_ParseEntryOldNotes)->Arg(10)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000);

}  // namespace
