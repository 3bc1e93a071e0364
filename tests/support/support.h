// Helpers shared by the tests: scratch directories, file access and running
// the real mnemora binary as a host would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace mnemora::test {

// A fresh directory under the temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& bytes);  // creates parents
// Every regular file below dir (relative path -> its bytes).
std::map<std::string, std::string> filesBelow(const std::string& dir);
bool exists(const std::string& path);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs bin/mnemora (or `program`) with args; env entries are set (or, with an
// empty value, kept as empty strings) on top of the current environment.
// stdin is fed `input` and then closed.
RunResult runMnemora(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", const std::string& cwd = MNEMORA_SOURCE_DIR,
                     const std::string& program = MNEMORA_BINARY);

// Starts `program` like runMnemora (stdout and stderr discarded, stdin fed
// `input` as far as the pipe takes it, which must be under 64 KiB, then
// closed), sends SIGKILL after `delay` and reaps it. killed is true when the
// signal ended the process, false when it had already exited by itself.
struct KillResult {
  bool killed = false;
  int status = -1;  // exit status, or 128 + signal
};
KillResult runAndKill(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::string& cwd, const std::string& program,
                      std::chrono::microseconds delay);

// A program kept running while the test talks to it: its standard input and
// output are pipes to this side, its standard error goes to a file. The
// child only execs (everything is prepared before fork), so starting one is
// safe from a process with threads. A process still running at destruction
// is killed and reaped.
class LiveProcess {
 public:
  LiveProcess() = default;
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd, const std::string& errPath);
  bool writeLine(const std::string& line);  // adds the line feed
  // The next line of output without its line feed; false at end of output
  // or when none arrives within timeoutMs.
  bool readLine(std::string& line, int timeoutMs);
  void closeInput();
  // True once the process has ended; its status is then in status().
  bool finished();
  // Closes the input, reads the rest of the output and waits for the end.
  int wait(std::string* restOfOutput = nullptr);
  int status() const { return status_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace mnemora::test

namespace mnemora {
class Tokenizer;
class Embedder;
}  // namespace mnemora

namespace mnemora::test {

// The tiny fixture model (16 dims, topic words close together) loaded through
// the real runtime. Sentences of one topic score 0.5-0.9, unrelated ones
// below 0.1, identical texts 1.
struct FixtureModels {
  FixtureModels();
  ~FixtureModels();
  Tokenizer* tokenizer;
  Embedder* embedder;
  bool ok = false;
};

}  // namespace mnemora::test

namespace mnemora::test {

// A working directory whose models/ holds the tiny fixture model under the
// names commands load (models/tokenizer.json, models/model_quantized.onnx),
// so the real binary can run commands that embed text in milliseconds.
// HOME points below it, so the default memory root is home()/orvane_Memory.
class CommandSandbox {
 public:
  CommandSandbox();
  const std::string& cwd() const { return dir_.path(); }
  std::string home() const { return dir_ / "home"; }
  std::string root() const { return home() + "/orvane_Memory"; }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  TempDir dir_;
};

}  // namespace mnemora::test

namespace mnemora::test {

// The real program and its runtime library alone in a scratch bin/ (the
// program hard-linked or copied, as for ServeSandbox): no models beside it
// and no install prefix around it, so only models/ in the working directory
// or MNEMORA_MODELS can give it a model.
class ProgramWithoutModels {
 public:
  ProgramWithoutModels();
  std::string path() const { return dir_ / "bin/mnemora"; }

 private:
  TempDir dir_;
};

// Standard error of a command whose models did not load, without the one
// line that says where they were looked for (which must come first); the
// text unchanged when that line is missing.
std::string afterModelFailureLine(const std::string& err);

}  // namespace mnemora::test

namespace mnemora::test {

// The layout serve mode expects, in a scratch directory: bin/ with the
// runtime library (and, with withProgram, the real program), models/ beside
// bin/ with the tiny fixture model, and an empty memory root. The program is
// hard-linked or copied, not symlinked: serve resolves its own path, so a
// symlink would lead it back to the build tree's models.
class ServeSandbox {
 public:
  // With rootInHome the memory root is home()/orvane_Memory, the default
  // root of commands run with command(), so they share it with the service.
  explicit ServeSandbox(bool withProgram = true, bool rootInHome = false);
  std::string home() const { return dir_ / "home"; }
  std::string binDir() const { return dir_ / "bin"; }
  std::string modelsDir() const { return dir_ / "models"; }
  std::string root() const { return root_; }
  std::string indexPath() const { return root() + "/meta/index.db"; }
  // Runs bin/mnemora serve on root() with one thread and no idle
  // maintenance, feeding `input` on standard input.
  RunResult serve(const std::string& input) const;
  // The same service kept running (see LiveProcess); standard error goes to
  // errPath.
  bool startServe(LiveProcess& process, const std::string& errPath) const;
  // A command of the same program run beside the service as a host runs
  // one: working directory with models/, HOME = home().
  bool startCommand(LiveProcess& process, const std::vector<std::string>& args, const std::string& errPath) const;

 private:
  TempDir dir_;
  std::string root_;
};

}  // namespace mnemora::test

namespace mnemora::test {

// What a memory root holds, for checking that a request changed nothing:
// every file (relative path -> hash of its bytes, or of the link target for
// a symbolic link; empty directories are not data) and the index as rows,
// edge count and event count. The index file itself is compared by content,
// since a read-only connection may still rewrite its bytes; serve's text
// cache (derived, rewritten by any refill) is left out.
struct RootState {
  std::map<std::string, size_t> files;
  std::vector<std::string> rows;  // "id importance path", sorted
  size_t edges = 0;
  size_t events = 0;
  bool operator==(const RootState&) const = default;
};
RootState snapshotRoot(const std::string& root, const std::string& indexPath);
// The differences between two states, for a failure message.
std::string describeChange(const RootState& before, const RootState& after);

}  // namespace mnemora::test
