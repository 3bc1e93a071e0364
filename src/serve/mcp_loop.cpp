// The MCP server's streams: request lines in, protocol lines out, and every
// other byte the process writes kept off the protocol channel.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "serve/mcp.h"

namespace mnemora {

void mcpStream(ServeContext& ctx, ServeLoop& loop, McpSession& session, std::FILE* in, std::FILE* out) {
  // Lines are read with serve's cap: a longer one is passed over, not held,
  // and answered as too long.
  std::string line;
  while (readRequestLine(in, line)) {
    std::string reply;
    if (!answerMcpLine(ctx, loop, session, line, reply)) continue;
    reply += '\n';
    // A host that stopped reading has gone; there is no one left to answer.
    if (std::fwrite(reply.data(), 1, reply.size(), out) != reply.size() || std::fflush(out) != 0) break;
  }
}

int runMcp(const std::string& root, const std::string& indexPath, int32_t threads, int32_t idleSeconds) {
  // The protocol gets a private copy of standard output; descriptor 1 then
  // points at standard error, so the passes' progress lines and anything a
  // library prints land there instead of between two protocol lines, one
  // line at a time. Nothing has been written to standard output yet.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* out = protocol < 0 ? nullptr : ::fdopen(protocol, "w");
  if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "[fail] mcp: cannot set up the protocol channel\n");
    return 1;
  }
  // A closed reading end shows as a failed write, which ends the loop.
  std::signal(SIGPIPE, SIG_IGN);

  ServeContext ctx = makeServeContext(root, indexPath, threads);
  ServeLoop loop;
  loop.idleSeconds = idleSeconds;
  loop.lastRequestTime = ctx.hooks.now();
  McpSession session;
  mcpStream(ctx, loop, session, stdin, out);
  std::fclose(out);
  return 0;
}

}  // namespace mnemora
