// The changing tools: memory_write, memory_note, memory_update, memory_delete.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "lifecycle/lifecycle.h"
#include "serve/mcp_internal.h"

namespace mnemora::mcp {

namespace {

// Floor and ceiling rather than fixed values: toolUpdate raises importance to at least the first
// when pinning and lowers it to at most the second when unpinning.
constexpr double kPinnedImportance = 0.9;
constexpr double kUnpinnedImportance = 0.5;

// A fresh memory id: the time, a per-process random part and a counter, so
// two servers on one root never mint the same id.
std::string generatedId(int64_t now) {
  // Drawn once per process and masked to 24 bits, which fills the six hex digits below. The atomic
  // counter separates ids made within the same second, even from several threads:
  // mem-1700000000-00ab12-0, then mem-1700000000-00ab12-1.
  static const uint32_t processPart = std::random_device{}() & 0xffffff;
  static std::atomic<uint32_t> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "mem-%lld-%06x-%u", static_cast<long long>(now), processPart, counter++);
  return buf;
}

// An empty string counts as blank too, since the search then finds nothing.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The target and similarity of the supersession that just happened to `id`,
// from the event the long-term write logged for it.
bool supersededInto(ToolCall& call, const std::string& id, std::string& target, double& similarity) {
  // Only one event is requested, so this has to run right after the write; if the event returned
  // is of another type, the answer is false and the outputs stay untouched.
  const json reply = call.serve({{"op", "history"}, {"id", id}, {"limit", 1}});
  const json events = reply.value("events", json::array());
  if (events.empty() || events[0].value("type", "") != "superseded") return false;
  const std::string detail = events[0].value("detail", "");
  const std::string prefix = "merged into ";
  const size_t simAt = detail.find(" sim=");
  // rfind from position 0 is a starts-with test. For "merged into mem-7 sim=0.93" the prefix takes
  // 12 bytes and simAt is 17, so the target is the 5 bytes "mem-7" and the number starts 5 bytes
  // after simAt, past " sim=".
  if (detail.rfind(prefix, 0) != 0 || simAt == std::string::npos) return false;
  target = detail.substr(prefix.size(), simAt - prefix.size());
  similarity = std::atof(detail.c_str() + simAt + 5);
  return true;
}

// Returns the message for the caller to report, or "" when the text may be stored. The limit
// counts bytes, so a non-ASCII character uses up several; the message spells the number out and
// has to change together with kMaxMemoryTextBytes.
std::string checkMemoryText(const std::string& text) {
  if (isBlank(text)) return "'text' must not be empty.";
  if (text.size() > kMaxMemoryTextBytes) {
    return "'text' is longer than 20000 bytes; store shorter, self-contained memories.";
  }
  return "";
}

// Accepts 1 to 40 digits and underscores, so a slash, dot or blank never reaches the restore
// request. The explicit empty check is needed because all_of is true for an empty string.
bool isVersionTs(const std::string& ts) {
  if (ts.empty() || ts.size() > 40) return false;
  return std::all_of(ts.begin(), ts.end(), [](char c) { return (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Sends one write request and turns its numeric result into a status: created, merged, exists or
// an error. Text is checked first, so a refused text never reaches the service.
ToolResult toolWrite(ToolCall& call, const json& args) {
  const std::string text = argText(args, "text", "");
  const std::string problem = checkMemoryText(text);
  if (!problem.empty()) return toolError(problem);
  std::string id = argText(args, "id", "");
  if (id.empty()) id = generatedId(call.ctx.hooks.now());
  json request = {{"op", "write"},
                  {"id", id},
                  {"text", text},
                  {"domain", argText(args, "domain", "global")},
                  {"type", argText(args, "type", "fact")}};
  // Forwarded only when given, which leaves the choice of a default to the write operation.
  if (const json* importance = arg(args, "importance")) request["importance"] = importance->get<double>();
  const std::string replaces = argText(args, "replaces", "");
  if (!replaces.empty()) request["replaces"] = replaces;
  request["similar"] = true;
  const json reply = call.serve(request);
  if (reply.contains("error")) return serviceError(reply, replaces);

  // Memories alike to the text that were kept beside it: the model decides
  // whether the new text replaces one of them.
  json similar = json::array();
  std::string alike;
  // A reply without the key yields an empty array, so the loop is skipped and no note is added.
  for (const json& m : reply.value("similar", json::array())) {
    // Rounded once here, so the structured data and the sentence built from it show the same
    // number.
    json item = {{"id", m.value("id", "")},           {"text", m.value("text", "")},
                 {"created", m.value("created", "")}, {"updated", m.value("updated", "")},
                 {"similarity", rounded(m.value("similarity", 0.0))}};
    // Reads from item, so it must come before the move below. Only the sentence shortens the text
    // to 120 bytes; the data keeps it as received.
    alike += (alike.empty() ? "" : "; ") + inQuotes(item["id"].get<std::string>()) + " " +
             inQuotes(cutText(item["text"].get<std::string>(), 120)) + " (updated " +
             item["updated"].get<std::string>() + ", similarity " + formatG(item["similarity"].get<double>()) + ")";
    similar.push_back(std::move(item));
  }
  const std::string alikeNote =
      alike.empty() ? ""
                    : " Similar memories are kept beside it: " + alike +
                          ". If the new text replaces one of them, call memory_update or memory_delete on that "
                          "one (or write again with replaces set to its id).";

  // A reply without a result reads as 0 and falls to the default branch, so it is reported as a
  // failure, not as a success.
  switch (reply.value("result", 0)) {
    case 1:
      return toolOk("Stored as new memory " + inQuotes(id) + "." + alikeNote,
                    {{"status", "created"}, {"id", id}, {"similar", std::move(similar)}});
    case 2: {
      // Here id is the one the write asked for, under which no memory was made; merged_into names
      // the memory that holds the text.
      json data = {{"status", "merged"}, {"id", id}, {"similar", std::move(similar)}};
      // The target named in the reply wins; the logged event fills it in only when the reply has
      // none, and is the sole source of the similarity.
      std::string target = reply.value("superseded", "");
      double sim = 0;
      std::string summary = "An existing memory stated the same fact; it now holds this text";
      std::string logged;
      if (supersededInto(call, id, logged, sim)) {
        if (target.empty()) target = logged;
        data["similarity"] = rounded(sim);
      }
      // With neither source naming a target, the general summary above stands and merged_into is
      // left out.
      if (!target.empty()) {
        data["merged_into"] = target;
        summary = "Memory " + inQuotes(target) + (replaces.empty() ? " stated the same fact (similarity " +
                                                                          formatG(rounded(sim)) + ") and"
                                                                    : " was replaced as asked and") +
                  " now holds this text";
        // Asks for a single version of the target, after the write; with none stored,
        // previous_text is simply absent.
        const std::vector<VersionFile> kept = readVersions(call.ctx.root, target, 1);
        if (!kept.empty()) data["previous_text"] = cutText(kept.front().content, 600);
      }
      return toolOk(summary + "; its previous text is kept among its versions and in its history. No new memory "
                              "was made." + alikeNote,
                    std::move(data));
    }
    // Reported as a normal result with its own status, because the text was not stored and the
    // caller has to choose another tool.
    case 3:
      return toolOk("A memory with the id " + inQuotes(id) +
                        " already exists and was left unchanged; use memory_update to change it.",
                    {{"status", "exists"}, {"id", id}});
    default:
      return toolError("The memory could not be stored (writing its file or computing its embedding failed). "
                       "Details are on the server's standard error.");
  }
}

ToolResult toolNote(ToolCall& call, const json& args) {
  const std::string text = argText(args, "text", "");
  if (isBlank(text)) return toolError("'text' must not be empty.");
  const std::string session = argText(args, "session", "default");
  const std::string domain = argText(args, "domain", "global");
  const json reply =
      call.serve({{"op", "stm"}, {"text", text}, {"session", session}, {"domain", domain}});
  if (reply.contains("error")) return serviceError(reply);
  const bool accepted = reply.value("accepted", false);
  const double importance = rounded(reply.value("imp", 0.0));
  json data = {{"accepted", accepted}, {"importance", importance}, {"session", session}, {"domain", domain}};
  // A note below the gate is an ordinary outcome, not a tool error: the score goes back and no
  // journal is recorded in the session.
  if (!accepted) {
    return toolOk("Not kept: the importance gate scored the note " + formatG(importance) +
                      " and keeps notes from 1. Use memory_write for a fact that must be stored.",
                  std::move(data));
  }
  call.session.journals.emplace(domain, session);
  return toolOk("Kept in the short-term journal " + inQuotes(session) + " (gate score " + formatG(importance) +
                    "); kept notes become long-term memories while the server is idle.",
                std::move(data));
}

ToolResult toolUpdate(ToolCall& call, const json& args) {
  const std::string id = argText(args, "id", "");
  const json* text = arg(args, "text");
  const json* pin = arg(args, "pin");
  const json* restore = arg(args, "restore_version");
  // Each comparison adds 0 or 1, so none (0) and several (2 or 3) are both refused. Pointers are
  // counted, not values, so pin set to false still counts as given.
  if ((text != nullptr) + (pin != nullptr) + (restore != nullptr) != 1) {
    return toolError("Give exactly one of 'text', 'pin' and 'restore_version'.");
  }

  if (text) {
    const std::string problem = checkMemoryText(text->get<std::string>());
    if (!problem.empty()) return toolError(problem);
    const json reply = call.serve({{"op", "correct"}, {"id", id}, {"text", *text}});
    if (reply.contains("error")) return serviceError(reply, id);
    return toolOk("Memory " + inQuotes(id) + " now holds the corrected text; the old text is kept among its versions.",
                  {{"id", id}, {"action", "corrected"}});
  }

  if (pin) {
    // The current importance is read first because the new one is derived from it; an unknown id
    // also ends here, before any change.
    const json current = call.serve({{"op", "get"}, {"id", id}});
    if (current.contains("error")) return serviceError(current, id);
    const double now = current.value("importance", 0.5);
    const bool pinning = pin->get<bool>();
    // Pinning turns 0.5 into 0.9 but keeps 0.95; unpinning turns 0.9 into 0.5 but keeps 0.3, so
    // neither moves a value the wrong way.
    const double importance = pinning ? std::max(now, kPinnedImportance) : std::min(now, kUnpinnedImportance);
    const json reply = call.serve({{"op", "pin"}, {"id", id}, {"importance", importance}});
    if (reply.contains("error")) return serviceError(reply, id);
    // Reports the importance the service says it set, falling back to the requested one.
    const double set = rounded(reply.value("importance", importance));
    return toolOk("Memory " + inQuotes(id) + (pinning ? " is pinned" : " is unpinned") + " (importance " +
                      formatG(set) + ").",
                  {{"id", id}, {"action", pinning ? "pinned" : "unpinned"}, {"importance", set}});
  }

  // The count check above leaves restore non-null once text and pin are ruled out.
  const std::string ts = restore->get<std::string>();
  if (!isVersionTs(ts)) {
    return toolError("'restore_version' must be the ts of a stored version (digits and '_'), as memory_get with "
                     "versions true lists them.");
  }
  const json reply = call.serve({{"op", "restore"}, {"id", id}, {"ts", ts}});
  if (reply.contains("error")) {
    // Indexing a const json requires the key to exist, which the contains test guarantees.
    if (reply["error"] == "version not found") {
      return toolError("Memory " + inQuotes(id) + " has no stored version " + inQuotes(ts) +
                       "; memory_get with versions true lists the stored ones.");
    }
    return serviceError(reply, id);
  }
  const bool undeleted = reply.value("undeleted", false);
  json data = {{"id", id}, {"action", "restored"}};
  if (undeleted) data["undeleted"] = true;
  return toolOk("Memory " + inQuotes(id) + " holds version " + inQuotes(ts) + " again" +
                    (undeleted ? ", brought back from deletion." : "; the text it replaced is kept among its versions."),
                std::move(data));
}

ToolResult toolDelete(ToolCall& call, const json& args) {
  const std::string id = argText(args, "id", "");
  const json reply = call.serve({{"op", "delete"}, {"id", id}});
  if (reply.contains("error")) {
    // Deleting an unknown id succeeds with deleted false, so repeating a delete does no harm;
    // other errors are passed on as errors.
    if (reply["error"] == "not found") {
      return toolOk("No memory has the id " + inQuotes(id) + "; nothing was deleted.", {{"id", id}, {"deleted", false}});
    }
    return serviceError(reply, id);
  }
  return toolOk("Memory " + inQuotes(id) +
                    " is deleted. A snapshot of its text is kept: memory_get with versions true lists it, and "
                    "memory_update with restore_version brings it back.",
                {{"id", id}, {"deleted", true}});
}

}  // namespace mnemora::mcp
