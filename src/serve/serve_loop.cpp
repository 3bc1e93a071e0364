#include <cstdio>
#include <cstdlib>
#include <exception>

#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

ServeContext makeServeContext(const std::string& root, const std::string& indexPath, int32_t threads) {
  ServeContext ctx;
  ctx.root = root;
  ctx.indexPath = indexPath;
  ctx.programDir = executableDir();
  if (ctx.programDir.empty()) ctx.programDir = ".";
  const ModelFiles models = locateModels(ModelSearch::ProgramOnly, ctx.programDir);
  ctx.modelsDir = models.dir;
  ctx.modelsSearched = models.searched;
  ctx.threads = threads >= 1 ? threads : automaticThreadCount();
  return ctx;
}

namespace {

// Runs one step of request handling and turns any escaping failure into the
// request's error, so one bad request never ends the service.
template <typename Step>
bool guarded(const char* what, Step step, std::string& message) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    message = std::string("internal error: ") + e.what();
  } catch (...) {
    message = "internal error";
  }
  std::fprintf(stderr, "[fail] serve %s: %s\n", what, message.c_str());
  return false;
}

// Deepest nesting of arrays and objects in a JSON text, counted outside
// strings; stops counting once past `limit`. Checked before parsing, so a
// line of ten million "[" costs a scan, not a parse tree.
size_t nestingDepth(const std::string& text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

const char* requestLineProblem(const std::string& line) {
  if (line.size() > kMaxRequestBytes) return "request too long";
  if (nestingDepth(line, kMaxRequestDepth) > kMaxRequestDepth) return "request nested too deeply";
  return nullptr;
}

namespace {

void answerRequest(ServeContext& ctx, ServeLoop& loop, const std::string& line, std::string& reply, bool& stop) {
  if (const char* problem = requestLineProblem(line)) {
    reply = formatReply(json{{"error", problem}});
    return;
  }
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever follows it; no valid JSON text holds one.
  json request;
  if (line.find('\0') == std::string::npos) request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  else request = json(json::value_t::discarded);
  if (request.is_discarded()) {
    reply = formatReply(json{{"error", "bad json"}});
    return;
  }

  std::string message;
  int64_t now = ctx.hooks.now();
  if (loop.idleSeconds > 0 && now - loop.lastRequestTime > loop.idleSeconds) {
    // A failed maintenance run is reported on stderr only; the request that
    // triggered it is still answered normally. A pass that broke off may
    // have changed the store already, so the cache is dropped either way.
    if (!guarded("idle maintenance", [&] {
          if (!ensureLoaded(ctx)) return;
          ctx.hooks.idlePasses(ctx);
          ctx.stale = true;
        }, message)) {
      ctx.stale = true;
    }
  }

  std::string op = getString(request, "op", "");
  json out = json::object();
  out["op"] = op;
  std::string seq = getString(request, "seq", "");
  if (!seq.empty()) out["seq"] = seq;

  const ServeOp* entry = findServeOp(op);
  if (!entry) {
    out["error"] = "unknown op";
  } else {
    json result = out;
    if (guarded(op.c_str(), [&] { entry->handler(ctx, request, result); }, message)) {
      out = std::move(result);
    } else {
      out["error"] = message;
    }
  }

  reply = formatReply(out);
  if (op == "shutdown") {
    stop = true;
  } else {
    loop.lastRequestTime = now;
  }
}

}  // namespace

bool answerLine(ServeContext& ctx, ServeLoop& loop, const std::string& line, std::string& reply, bool& stop) {
  stop = false;
  if (line.empty()) return false;
  std::string message;
  // Whatever escapes (say, memory running out while parsing a huge line)
  // still gets a reply.
  if (!guarded("request", [&] { answerRequest(ctx, loop, line, reply, stop); }, message)) {
    reply = formatReply(json{{"error", message}});
  }
  return true;
}

bool readRequestLine(std::FILE* in, std::string& line) {
  line.clear();
  bool any = false, over = false;
  for (int c; (c = getc_unlocked(in)) != EOF;) {
    any = true;
    if (c == '\n') return true;
    if (over) continue;
    if (line.size() >= kMaxRequestBytes) {
      over = true;
      line.push_back(' ');  // one byte over: refused as too long
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

void serveStream(ServeContext& ctx, ServeLoop& loop, std::FILE* in, std::FILE* out) {
  std::string line;
  for (;;) {
    if (!readRequestLine(in, line)) break;  // end of input or a read error
    std::string reply;
    bool stop = false;
    if (!answerLine(ctx, loop, line, reply, stop)) continue;
    reply += '\n';
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fflush(out);
    if (stop) break;
  }
}

int runServe(const std::string& root, const std::string& indexPath, int32_t threads, int32_t idleSeconds) {
  ServeContext ctx = makeServeContext(root, indexPath, threads);
  ServeLoop loop;
  loop.idleSeconds = idleSeconds;
  loop.lastRequestTime = ctx.hooks.now();
  serveStream(ctx, loop, stdin, stdout);
  return 0;
}

}  // namespace mnemora
