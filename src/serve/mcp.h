// The service as a Model Context Protocol server: newline-delimited JSON-RPC
// 2.0 on standard input and output, in the initialize-handshake form hosts
// speak today. A handful of memory tools run on the service's own operations
// (the same cache, models and handlers as serve mode, reached through
// answerLine), so the host needs no glue of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "serve/serve.h"

namespace mnemora {

// Protocol versions this server speaks, newest first; an initialize naming
// any other version is answered with the newest.
inline constexpr const char* kMcpVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr const char* kMcpLatestVersion = "2025-11-25";
inline constexpr const char* kMcpServerName = "mnemora";
inline constexpr const char* kMcpServerVersion = "0.1.0";

// JSON-RPC error codes used here.
inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;

// Default idle time (seconds) after which the next tool call first runs the
// maintenance: journal consolidation and the temporary sweep here, then the
// service's own forgetting and edge decay.
inline constexpr int32_t kMcpDefaultIdleSeconds = 900;

// What one connection has agreed on and done.
struct McpSession {
  std::string version = kMcpLatestVersion;  // negotiated protocol version
  bool initialized = false;                 // an initialize was answered
  // (domain, session) of every short-term journal memory_note wrote to; the
  // idle maintenance consolidates them.
  std::set<std::pair<std::string, std::string>> journals;
};

// The protocol version answered to a client asking for `requested`.
std::string negotiateMcpVersion(const std::string& requested);

// Answers one input line (without its "\n"). Returns false when nothing is to
// be written: a blank line, a notification, a client's response, or a batch
// of those. Otherwise `reply` holds one JSON line without "\n". A line serve
// would refuse (requestLineProblem) gets an Invalid Request error unparsed.
// Never throws.
bool answerMcpLine(ServeContext& ctx, ServeLoop& loop, McpSession& session, const std::string& line,
                   std::string& reply);

// Reads lines from `in` (readRequestLine: never more than kMaxRequestBytes of
// one held) until end of input, writing and flushing each reply to `out`
// before the next line is read. Stops early when `out` fails.
void mcpStream(ServeContext& ctx, ServeLoop& loop, McpSession& session, std::FILE* in, std::FILE* out);

// The mcp command. Standard output carries protocol lines only: everything
// else the process prints (the passes' progress lines, diagnostics) goes to
// standard error. Returns 0 at end of input.
int runMcp(const std::string& root, const std::string& indexPath, int32_t threads, int32_t idleSeconds);

// ---- Tools (mcp_tool_table.cpp) ----
// The tools/list result for a negotiated version: annotations from
// 2025-03-26, title and outputSchema from 2025-06-18.
nlohmann::json mcpToolList(const std::string& version);
// Runs a tool with the client's arguments and fills the tools/call result
// (content, isError, and structuredContent from 2025-06-18). False, with
// nothing run, when no tool has that name.
bool callMcpTool(ServeContext& ctx, ServeLoop& loop, McpSession& session, const std::string& name,
                 const nlohmann::json& arguments, nlohmann::json& result);

}  // namespace mnemora
