/*
 * Implements the helpers that give tests scratch directories, file access, child processes and
 * comparable snapshots of a memory root. runMnemora runs a program to its end and collects its
 * output, runAndKill cuts one short, and LiveProcess keeps one running between start and wait. All
 * three ignore SIGPIPE for the whole test process and report a death by signal as 128 plus its
 * number. snapshotRoot reads files and index into a RootState, and describeChange puts the
 * difference between two of them into words.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "index/index.h"
#include "store/store.h"

namespace mnemora::test {

namespace fs = std::filesystem;

// mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in NUL.
TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/mnemora-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  char* p = mkdtemp(buf.data());
  if (!p) std::abort();
  path_ = p;
}

// Errors go into ec throughout, because a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove. A link is
  // left alone: changing it would change whatever it points to, which may lie
  // outside the directory (the project's own files, say).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so a link to a file is listed with its target's bytes. Linked
    // directories are not entered.
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = readAll(it->path().string());
  }
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Links are followed, so a dangling link counts as absent, and so does a path whose lookup fails.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Serves all three pipes from one poll loop. Writing all the input first could deadlock: the child
// may block on a full output pipe while this side blocks on its full input pipe.
RunResult runMnemora(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::string& input, const std::string& cwd, const std::string& program) {
  // A child may exit without reading its input. The write then fails with EPIPE instead of killing
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child must not keep the write end of its own input pipe, or it would never see end of
    // input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string bin = program;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The same holds on this side: with the output write ends still open here, the reads below would
  // never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // Without O_NONBLOCK, a write larger than the free space in the pipe would block and leave the
    // outputs undrained.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    int n = 0;
    // Slots shift as streams close: once stdout has ended, stderr moves to slot 0. An index of -1
    // marks a stream that is not polled in this round.
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; iIn = n++; }
    if (poll(fds, n, -1) < 0) continue;
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A failed write drops the rest of the input, while a short one goes on from written in the
      // next round.
      if (w < 0 || written == input.size()) { close(inFd); inFd = -1; }
    }
    // A hang-up can be reported without POLLIN. The read then returns 0 and marks the stream as
    // ended.
    if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP))) {
      ssize_t k = read(outPipe[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.out.append(buf, static_cast<size_t>(k));
    }
    if (iErr >= 0 && (fds[iErr].revents & (POLLIN | POLLHUP))) {
      ssize_t k = read(errPipe[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.err.append(buf, static_cast<size_t>(k));
    }
  }
  // The child may close both outputs before it has taken all its input.
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // SIGKILL (9) gives 137. A failed chdir or exec in the child gives 127.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The delay starts only after the input has been written and closed, so it measures time the child
// can spend working on that input.
KillResult runAndKill(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::string& cwd, const std::string& program,
                      std::chrono::microseconds delay) {
  std::signal(SIGPIPE, SIG_IGN);
  int inPipe[2];
  if (pipe(inPipe)) std::abort();
  std::vector<std::string> copy = args;
  std::string bin = program;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    close(devNull);
    close(inPipe[0]);
    close(inPipe[1]);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(inPipe[0]);
  // Whatever fits into the pipe now; the rest would only wait for a reader.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  while (written < input.size()) {
    ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  close(inPipe[1]);
  std::this_thread::sleep_for(delay);
  // If the child has already exited, it is still unreaped, so its pid cannot belong to another
  // process. The signal then has no effect and waitpid returns the real exit status.
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  KillResult r;
  r.killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

LiveProcess::~LiveProcess() {
  // A status_ below 0 means the child has not been reaped. After reaping, the pid could belong to
  // another process and must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  closeInput();
  if (out_ >= 0) close(out_);
}

bool LiveProcess::start(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& cwd,
                        const std::string& errPath) {
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is built here: after fork it only execs.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited variables that env overrides are left out, so that each of those names appears
    // once, with the new value.
    if (!env.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
  }
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int inPipe[2], outPipe[2];
  if (errFd < 0) return false;
  // Close-on-exec keeps these ends out of other programs started later. A stray copy of the
  // input's write end would keep this child from seeing end of input after closeInput. The copies
  // made by dup2 lack the flag, so descriptors 0 to 2 survive the exec.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC)) {
    close(errFd);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errFd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // There is no PATH search, and a relative program path is resolved against cwd, because chdir
    // comes first. A failure here shows up as status 127, not as false from start.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errFd);
  if (pid < 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return false;
  }
  // The members are set only once everything has succeeded, so a failed start leaves the object as
  // if it had never been started.
  pid_ = pid;
  in_ = inPipe[1];
  out_ = outPipe[0];
  return true;
}

// The pipe is blocking, so this waits while it is full. False means that the input is closed or
// the write failed, for example because the reader is gone.
bool LiveProcess::writeLine(const std::string& line) {
  if (in_ < 0) return false;
  std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(in_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Takes lines from buffered_ first and reads only when it holds no complete one. If one read
// brings "a\nb", this call returns "a" and "b" waits for its line feed. timeoutMs limits each wait
// for more bytes, not the call as a whole.
bool LiveProcess::readLine(std::string& line, int timeoutMs) {
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    struct pollfd p = {out_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t k = read(out_, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      close(out_);
      out_ = -1;
      continue;  // a last line without its line feed stays in the buffer
    }
    buffered_.append(buf, static_cast<size_t>(k));
  }
}

void LiveProcess::closeInput() {
  if (in_ >= 0) close(in_);
  // The -1 makes further calls do nothing, which wait and the destructor rely on.
  in_ = -1;
}

// Polls without blocking. The status is stored because a child can be reaped only once; later
// calls and wait use the stored value.
bool LiveProcess::finished() {
  if (status_ >= 0) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// The order matters. Closing the input lets a program that reads to end of input finish, and
// draining the output before waitpid keeps it from blocking forever on a full pipe. restOfOutput
// also receives lines that readLine had buffered but not returned.
int LiveProcess::wait(std::string* restOfOutput) {
  closeInput();
  if (out_ >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t k = read(out_, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      buffered_.append(buf, static_cast<size_t>(k));
    }
    close(out_);
    out_ = -1;
  }
  if (restOfOutput) *restOfOutput = buffered_;
  buffered_.clear();
  if (status_ < 0 && pid_ > 0) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_;
}

}  // namespace mnemora::test

namespace mnemora::test {

// Both calls of a comparison need the same root and indexPath, since the file keys are relative to
// root and the index files are skipped by their relative name.
RootState snapshotRoot(const std::string& root, const std::string& indexPath) {
  namespace fs = std::filesystem;
  RootState s;
  std::error_code ec;
  const std::string indexRel = fs::path(indexPath).lexically_relative(root).string();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const bool link = it->is_symlink();
    // Links are checked first because is_directory follows them. A link to a directory is recorded
    // as a link, not skipped.
    if (!link && it->is_directory()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    if (!indexRel.empty() && rel.rfind(indexRel, 0) == 0) continue;  // with its -wal and -shm
    // The text cache is derived and may be written by any refill, a read's
    // included, once the entry files are old enough to be recorded.
    if (rel == "meta/serve-texts.cache") continue;
    // The "link:" prefix makes a link to "a" hash differently from a file that contains "a".
    s.files[rel] = link ? std::hash<std::string>{}("link:" + fs::read_symlink(it->path()).string())
                        : std::hash<std::string>{}(readAll(it->path().string()));
  }
  std::vector<IndexEntry> rows;
  loadEntries(indexPath, rows);
  for (const IndexEntry& r : rows) s.rows.push_back(r.id + " " + formatG(r.importance) + " " + r.path);
  std::sort(s.rows.begin(), s.rows.end());  // a rebuild may store them in another order
  std::vector<Edge> edges;
  loadEdges(indexPath, edges);
  s.edges = edges.size();
  std::vector<Event> events;
  listEvents(indexPath, "", 0, events);
  s.events = events.size();
  return s;
}

// The first pass finds new and changed files, the second removed ones. Rows appear as counts only,
// so an edited row reads as "rows 3->3". Edge and event counts are printed even when equal, so the
// text is never empty.
std::string describeChange(const RootState& a, const RootState& b) {
  std::ostringstream o;
  for (const auto& [k, v] : b.files)
    if (!a.files.count(k) || a.files.at(k) != v) o << " changed/new " << k;
  for (const auto& [k, v] : a.files)
    if (!b.files.count(k)) o << " removed " << k;
  if (a.rows != b.rows) o << " rows " << a.rows.size() << "->" << b.rows.size();
  o << " edges " << a.edges << "->" << b.edges << " events " << a.events << "->" << b.events;
  return o.str();
}

}  // namespace mnemora::test
