// The export operation: every long-term memory into one Markdown or
// JSON-lines file.
#include <cstdio>
#include <filesystem>

#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

std::string formatMarkdownExport(const std::vector<MemoryEntry>& entries) {
  std::string out = "# mnemora记忆导出\n\n> 共 " + std::to_string(entries.size()) + " 条；格式：Markdown（可读/可迁移）\n\n";
  for (const MemoryEntry& e : entries) {
    out += "## [" + e.id + "] " + e.domain + "/" + e.type + " (importance=" + formatG(e.importance) +
           ", reads=" + std::to_string(e.reads) + ", level=" + std::to_string(e.level) + ")\n\n" + e.body +
           "\n\n---\n\n";
  }
  return out;
}

std::string formatJsonLinesExport(const std::vector<MemoryEntry>& entries) {
  std::string out;
  for (const MemoryEntry& e : entries) {
    json line = {{"cluster", e.cluster}, {"created", e.created},   {"domain", e.domain}, {"id", e.id},
                 {"importance", e.importance}, {"last_read", e.last_read}, {"level", e.level}, {"reads", e.reads},
                 {"state", e.state},     {"text", e.body},         {"type", e.type}};
    out += formatReply(line);
    out += '\n';
  }
  return out;
}

void opExport(ServeContext& ctx, const json& request, json& reply) {
  const std::string format = getString(request, "format", "jsonl");
  std::string out = getString(request, "out", "");
  const bool markdown = format == "md";
  if (out.empty()) {
    makeDirectories(ctx.root + "/exports");  // a failure shows up at the write
    out = ctx.root + "/exports/mnemora-export-" + std::to_string(nowSeconds()) + (markdown ? ".md" : ".jsonl");
  }
  std::vector<MemoryEntry> entries;
  scanLtm(ctx.root, entries);

  const std::string bytes = markdown ? formatMarkdownExport(entries) : formatJsonLinesExport(entries);
  // A full disk must not pass for a complete export; a crash leaves the old
  // file or the whole new one. The default place is inside the root and must
  // not lead outside it through a link.
  const bool defaultPlace = getString(request, "out", "").empty();
  const size_t slash = out.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  std::error_code ec;
  if (std::filesystem::is_directory(out, ec) || !std::filesystem::is_directory(dir, ec) ||
      (defaultPlace && !staysInRoot(ctx.root, out))) {
    reply["error"] = "open failed: " + out;
    return;
  }
  if (!writeFileAtomic(out, bytes)) {
    reply["error"] = "write failed: " + out;
    return;
  }
  reply["exported"] = entries.size();
  reply["format"] = format;
  reply["path"] = out;
}

}  // namespace mnemora
