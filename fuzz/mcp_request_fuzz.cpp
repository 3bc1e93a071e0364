// MCP request lines handled end to end as the server reads them from standard
// input (mcpStream, the JSON-RPC shell, the tools and the service operations
// behind them), against the small fixture store under a scratch root with the
// tiny fixture model. The tools take no file paths, so every input reaches
// the server unchanged.
#include <cstdio>
#include <cstdlib>

#include "serve/mcp.h"
#include "serve_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  mnemora::ServeContext& ctx = mnemora::fuzz::fixtureService();
  static int inputs = 0;
  if (++inputs % mnemora::fuzz::kInputsPerStore == 0) mnemora::fuzz::resetStore(ctx);
  mnemora::ServeLoop loop;  // no idle-time maintenance
  loop.lastRequestTime = mnemora::fuzz::fixedNow();
  mnemora::McpSession session;  // every input is a connection of its own
  std::string input(reinterpret_cast<const char*>(data), size);
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  char* replies = nullptr;
  size_t repliesSize = 0;
  std::FILE* out = ::open_memstream(&replies, &repliesSize);
  if (in && out) mnemora::mcpStream(ctx, loop, session, in, out);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::free(replies);
  return 0;
}
