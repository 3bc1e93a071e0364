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

void answerRequest(ServeContext& ctx, ServeLoop& loop, const std::string& line, std::string& reply, bool& stop) {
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

void serveStream(ServeContext& ctx, ServeLoop& loop, std::FILE* in, std::FILE* out) {
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t n = ::getline(&buffer, &capacity, in);
    if (n < 0) break;  // end of input or a read error
    std::string line(buffer, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string reply;
    bool stop = false;
    if (!answerLine(ctx, loop, line, reply, stop)) continue;
    reply += '\n';
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fflush(out);
    if (stop) break;
  }
  std::free(buffer);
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
