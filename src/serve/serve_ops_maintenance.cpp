// The maintenance operations: lifecycle passes run on the service's root,
// index and loaded models, plus read tracking and two views of the graph.
#include <cmath>
#include <unordered_set>

#include "lifecycle/lifecycle.h"
#include "serve/serve.h"

namespace mnemora {

using nlohmann::json;

namespace {

// Answers the host's maintenance requests by handing each to a lifecycle function or by reading
// the cached rows and edges. Operations that need the models or the cache load them first and stop
// with "load failed" otherwise; those that work on the root alone skip the load. Apart from the
// markdown import and the graph counts, each takes the root's write lock here and holds it until
// it returns. Passes that may rewrite the index set ctx.stale, so the next ensureLoaded refills
// the cache instead of serving old rows.
bool loadOrFail(ServeContext& ctx, json& reply) {
  if (ensureLoaded(ctx)) return true;
  reply["error"] = "load failed";
  return false;
}

// An empty string is blank too, since the search finds nothing in it.
bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

void opTouch(ServeContext& ctx, const json& request, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  // A read changes the entry file's header and the event log, nothing the
  // cache holds; a change by another process before it is still noticed.
  checkIndexChanges(ctx);
  reply["ok"] = touchMemory(ctx.root, getString(request, "id", ""));
  // Takes this operation's own changes as known, so they do not cost a reload later. With the
  // cache already stale this is skipped, or another writer's change would be taken as seen.
  if (!ctx.stale) adoptIndexChanges(ctx);
}

void opForget(ServeContext& ctx, const json& request, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  const double tauH = getDouble(request, "tau_h", 168.0);
  const double theta = getDouble(request, "theta", 0.6);
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  ForgetCounts c = forgetPass(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, theta, tauH);
  // Set whatever the counts say, because a pass that failed on the index may already have changed
  // files. The counts are still reported beside the error.
  ctx.stale = true;
  reply["compressed"] = c.compressed;
  reply["archived"] = c.archived;
  reply["exempt"] = c.exempt;
  if (c.indexFailed) reply["error"] = "index write failed";
}

void opRevive(ServeContext& ctx, const json& request, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  ReviveCounts c = reviveArchived(ctx.root, ctx.indexPath, getString(request, "text", ""), ctx.tokenizer,
                                  ctx.embedder, 0.7, 0.1);
  ctx.stale = true;
  reply["revived"] = c.revived;
  reply["low_hits"] = c.low_hits;
  if (c.indexFailed) reply["error"] = "index write failed";
}

void opSweep(ServeContext& ctx, const json&, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  bool indexFailed = false;
  const int archived = sweepTemporary(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, &indexFailed);
  ctx.stale = true;
  reply["archived"] = archived;
  if (indexFailed) reply["error"] = "index write failed";
}

void opTtlclean(ServeContext& ctx, const json& request, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  // Only the root is passed on, so neither the models nor a cache refill are needed here.
  reply["deleted"] = purgeArchive(ctx.root, getInt(request, "days", 180));
}

void opPendexpire(ServeContext& ctx, const json& request, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  reply["expired"] = expirePending(ctx.root, getInt(request, "days", 14));
}

void opPendadd(ServeContext& ctx, const json& request, json& reply) {
  const std::string text = getString(request, "text", "");
  if (isBlank(text)) {
    reply["error"] = "empty text";
    return;
  }
  double imp = getDouble(request, "importance", 0.5);
  float importance = static_cast<float>(imp);
  // The negated test matters: NaN fails every comparison, so a plain "importance < 0" would let it
  // through both clamps. For example, -0.2 becomes 0, 1.7 becomes 1 and 0.5 stays.
  if (!(importance >= 0.0f)) importance = 0.0f;  // also NaN
  if (importance > 1.0f) importance = 1.0f;
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  reply["ok"] = addPending(ctx.root, getString(request, "id", ""), getString(request, "domain", "global"),
                           getString(request, "type", "fact"), importance, text);
}

void opPendconfirm(ServeContext& ctx, const json& request, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  const std::string id = getString(request, "id", "");
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  const bool ok = confirmPending(ctx.root, ctx.indexPath, id, ctx.tokenizer, ctx.embedder);
  // Marked stale even when ok is false, as the cache is not told how far the confirmation got.
  ctx.stale = true;
  reply["ok"] = ok;
}

void opImportmd(ServeContext& ctx, const json& request, json& reply) {
  const std::string file = getString(request, "file", "");
  // The path is checked before the load, so a refused file costs no model or cache work.
  if (!isSafeImportPath(ctx.root, file, {".md", ".txt"})) {
    reply["error"] = "unsafe file path";
    return;
  }
  if (!loadOrFail(ctx, reply)) return;
  const bool dryRun = getBool(request, "dryrun", false);
  const float importance = static_cast<float>(getDouble(request, "importance", 0.6));
  const std::vector<std::string> before = cachedIds(ctx);
  MarkdownImportCounts c =
      importMarkdown(ctx.root, ctx.indexPath, file, getString(request, "domain", "global"),
                     getString(request, "type", "fact"), importance, dryRun, ctx.tokenizer, ctx.embedder);
  // Applies to a dry run as well, which therefore also leads to a refill.
  ctx.stale = true;
  reply["entries"] = c.entries;
  reply["imported"] = c.imported;
  reply["merged"] = c.merged;
  reply["failed"] = c.failed;
  reply["dryrun"] = c.dryRun;
}

void opCluster(ServeContext& ctx, const json&, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  bool indexFailed = false;
  const int moved = clusterPass(ctx.root, ctx.indexPath, ctx.tokenizer, ctx.embedder, 0.6, 0.35, &indexFailed);
  ctx.stale = true;
  reply["moved"] = moved;
  if (indexFailed) reply["error"] = "index write failed";
}

void opGraphstats(ServeContext& ctx, const json&, json& reply) {
  if (!loadOrFail(ctx, reply)) return;
  const size_t nodes = ctx.rows.size(), edges = ctx.edges.size();
  // An end that names no row names no memory of the rows either.
  std::vector<uint8_t> linked(nodes, 0);
  // Both ends are flagged, so a memory counts as linked whichever side of an edge it is on.
  for (const std::vector<int32_t>* ends : {&ctx.edges.endA, &ctx.edges.endB}) {
    for (int32_t end : *ends) {
      if (end >= 0) linked[static_cast<size_t>(end)] = 1;
    }
  }
  size_t isolated = 0;
  for (size_t i = 0; i < nodes; ++i) isolated += linked[i] == 0;
  reply["nodes"] = nodes;
  reply["edges"] = edges;
  // Each edge adds to the degree of two nodes: 3 edges over 4 nodes give 1.5. An empty store gives
  // 0 instead of dividing by zero.
  reply["avg_degree"] = nodes < 1 ? 0.0 : static_cast<double>(edges) * 2.0 / static_cast<double>(nodes);
  reply["isolated"] = isolated;
}

void opRelink(ServeContext& ctx, const json&, json& reply) {
  FileLock lock;
  if (!lockForWrite(ctx, lock, reply)) return;
  if (ensureLoaded(ctx)) {
    int relinked = 0;
    // The ids are copied up front, and the row count is tested again on each turn, because linking
    // works on the same cache the loop walks.
    const std::vector<std::string> ids = cachedIds(ctx);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Rows without a cached vector have nothing to compare, so they are passed over and not
      // counted as relinked.
      if (i >= ctx.rows.size() || cachedVector(ctx, static_cast<int32_t>(i)).empty()) continue;
      autoLink(ctx, ids[i]);
      ++relinked;
    }
    adoptIndexChanges(ctx);  // the cached edges already match the index
    reply["relinked"] = relinked;
  } else {
    reply["error"] = "load failed";
  }
  // Asked again so that the totals come from a refilled cache if the linking left it stale.
  if (ensureLoaded(ctx)) {
    reply["nodes"] = ctx.rows.size();
    reply["edges"] = ctx.edges.size();
  } else {
    reply["error"] = "load failed";
  }
}

}  // namespace mnemora
