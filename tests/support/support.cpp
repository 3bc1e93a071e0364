#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "index/index.h"
#include "store/store.h"

namespace mnemora::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/mnemora-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  char* p = mkdtemp(buf.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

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

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

RunResult runMnemora(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::string& input, const std::string& cwd, const std::string& program) {
  std::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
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
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; iIn = n++; }
    if (poll(fds, n, -1) < 0) continue;
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) { close(inFd); inFd = -1; }
    }
    if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP))) {
      ssize_t k = read(outPipe[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.out.append(buf, static_cast<size_t>(k));
    }
    if (iErr >= 0 && (fds[iErr].revents & (POLLIN | POLLHUP))) {
      ssize_t k = read(errPipe[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.err.append(buf, static_cast<size_t>(k));
    }
  }
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace mnemora::test

namespace mnemora::test {

RootState snapshotRoot(const std::string& root, const std::string& indexPath) {
  namespace fs = std::filesystem;
  RootState s;
  std::error_code ec;
  const std::string indexRel = fs::path(indexPath).lexically_relative(root).string();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const bool link = it->is_symlink();
    if (!link && it->is_directory()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    if (!indexRel.empty() && rel.rfind(indexRel, 0) == 0) continue;  // with its -wal and -shm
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
