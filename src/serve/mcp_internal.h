// Shared by the MCP tool files: argument descriptions, the call in progress
// and tool results. Not part of the serve module's interface.
#pragma once

#include <string>

#include "serve/mcp.h"

namespace mnemora::mcp {

using nlohmann::json;

enum class ArgKind {
  Text,        // any string
  Name,        // an id, domain or type: letters, digits, ".", "-", "_" (isSafeName)
  JournalKey,  // a journal's domain or session: a Name that is also a journal key (isJournalKey)
  Integer,
  Number,
  Boolean,
};

// One argument of a tool: the source of both its input schema and the check
// of what a client sends.
struct ArgSpec {
  const char* name;
  ArgKind kind;
  bool required;
  const char* description;
  bool ranged = false;  // min and max apply (Integer, Number)
  double min = 0;
  double max = 0;
};

// One tool call in progress.
struct ToolCall {
  ServeContext& ctx;
  ServeLoop& loop;
  McpSession& session;
  // Runs one service request through the service's own request path (idle
  // maintenance, failure guard, operation table) and returns its reply.
  json serve(const json& request);
};

struct ToolResult {
  bool isError = false;
  std::string summary;  // what the model reads first: the outcome in words
  json data;            // the structured result; unused for errors
};
ToolResult toolError(std::string message);
ToolResult toolOk(std::string summary, json data);
// The tool error for a service reply that carries "error"; `id` names the
// memory the request was about, when there is one.
ToolResult serviceError(const json& reply, const std::string& id = "");

// A validated argument, or nullptr when it is absent (or null).
const json* arg(const json& args, const char* key);
std::string argText(const json& args, const char* key, const std::string& def);

// Numbers for the model: four decimals are plenty for scores and importance.
double rounded(double value);
// A string quoted as JSON, for repeating client text inside a sentence.
std::string inQuotes(const std::string& text);

// Adds "created" and "updated" (ISO 8601, UTC: when the memory was made and
// when its text last changed) and, when earlier texts are kept,
// "earlier_versions" (their count) to `out`.
void addTextDates(const ServeContext& ctx, const std::string& id, int64_t created, json& out);

// The tools.
ToolResult toolSearch(ToolCall& call, const json& args);
ToolResult toolGet(ToolCall& call, const json& args);
ToolResult toolList(ToolCall& call, const json& args);
ToolResult toolWrite(ToolCall& call, const json& args);
ToolResult toolNote(ToolCall& call, const json& args);
ToolResult toolUpdate(ToolCall& call, const json& args);
ToolResult toolDelete(ToolCall& call, const json& args);

// Longest text memory_write and memory_update accept, as the service's write.
inline constexpr size_t kMaxMemoryTextBytes = 20000;

}  // namespace mnemora::mcp
