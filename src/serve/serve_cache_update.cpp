// The cache kept up to date in place: the service's own changes to the index
// are applied row by row, so a write costs what it changes and not a refill
// of every row, vector and text.
#include <algorithm>
#include <fstream>

#include "serve/serve.h"

namespace mnemora {

namespace {

// The body a full refill would give the row: that of the entry file the row
// names, when it lies in the long-term tree and still holds the memory.
std::string cachedBodyOf(const ServeContext& ctx, const IndexEntry& row) {
  // As the tree scan does: nothing through a link, nothing oversized.
  if (!staysInRoot(ctx.root + "/ltm", row.path) || pathKind(row.path) != PathKind::kFile) return {};
  const int64_t size = fileSize(row.path);
  if (size < 0 || size > kMaxEntryFileBytes) return {};
  std::ifstream in(row.path, std::ios::binary);
  if (!in) return {};
  MemoryEntry e;
  std::string body;
  if (!parseEntryFile(in, e, body) || e.id != row.id) return {};
  return body;
}

bool cacheConsistent(const ServeContext& ctx) {
  const size_t n = ctx.rows.size();
  return ctx.rowOrder.size() == n && ctx.texts.size() == n && static_cast<size_t>(ctx.vectors.rows()) == n &&
         static_cast<size_t>(ctx.lexicalIndex.documentCount()) == n;
}

// The live columns follow a row leaving or arriving at `at`: the positions
// after it shift by one, and a live row's own entry goes or comes.
void eraseLiveColumn(LiveColumns& c, int32_t at) {
  const size_t k = static_cast<size_t>(std::lower_bound(c.rows.begin(), c.rows.end(), at) - c.rows.begin());
  if (k < c.rows.size() && c.rows[k] == at) {
    c.rows.erase(c.rows.begin() + k);
    c.importance.erase(c.importance.begin() + k);
    c.lastRead.erase(c.lastRead.begin() + k);
  }
  for (size_t j = k; j < c.rows.size(); ++j) --c.rows[j];
}

void insertLiveColumn(LiveColumns& c, int32_t at, const IndexEntry& row) {
  const size_t k = static_cast<size_t>(std::lower_bound(c.rows.begin(), c.rows.end(), at) - c.rows.begin());
  for (size_t j = k; j < c.rows.size(); ++j) ++c.rows[j];
  if (row.state != "ltm") return;
  c.rows.insert(c.rows.begin() + k, at);
  c.importance.insert(c.importance.begin() + k, row.importance);
  c.lastRead.insert(c.lastRead.begin() + k, row.last_read);
}

// Each says whether an edge end changed.
bool eraseCachedRow(ServeContext& ctx, int32_t at) {
  const bool endsChanged = edgesLoseRow(ctx, at);
  if (ctx.columnsFresh) eraseLiveColumn(ctx.columns, at);
  ctx.lexicalIndex.eraseDocument(at, ctx.texts[at]);
  ctx.vectors.eraseRow(at);
  ctx.rows.erase(ctx.rows.begin() + at);
  ctx.rowOrder.erase(ctx.rowOrder.begin() + at);
  ctx.texts.erase(ctx.texts.begin() + at);
  return endsChanged;
}

bool insertCachedRow(ServeContext& ctx, int32_t at, IndexEntry row, int64_t order, std::string text) {
  if (ctx.columnsFresh) insertLiveColumn(ctx.columns, at, row);
  ctx.lexicalIndex.insertDocument(at, text);
  ctx.vectors.insertRow(at, row.vector);
  std::vector<float>().swap(row.vector);  // held once, in the matrix
  ctx.rows.insert(ctx.rows.begin() + at, std::move(row));
  ctx.rowOrder.insert(ctx.rowOrder.begin() + at, order);
  ctx.texts.insert(ctx.texts.begin() + at, std::move(text));
  return edgesGainRow(ctx, at);
}

}  // namespace

void refreshCachedRows(ServeContext& ctx, std::vector<std::string> ids, bool textsRequired) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ctx.stale || ids.empty()) return;
  std::vector<IndexEntry> fresh;
  std::vector<int64_t> order;
  // Past the documents the lexical index holds postings for, a removal
  // would bring a document into range without its postings: a refill
  // indexes it.
  if (!cacheConsistent(ctx) || ctx.rows.size() >= static_cast<size_t>(kMaxLexicalDocuments) ||
      !loadEntriesOf(ctx.indexPath, ids, fresh, order)) {
    ctx.stale = true;
    return;
  }
  // Each row's text as its entry file holds it. A row another process
  // wrote may name its file in a way the service does not (a relative or
  // differently spelled root): a refill finds that text by scanning.
  std::vector<std::string> texts(fresh.size());
  for (size_t k = 0; k < fresh.size(); ++k) {
    texts[k] = cachedBodyOf(ctx, fresh[k]);
    if (textsRequired && texts[k].empty()) {
      ctx.stale = true;
      return;
    }
  }
  std::vector<int32_t> old;
  for (const std::string& id : ids) {
    const int32_t i = findRow(ctx, id);
    if (i >= 0) old.push_back(i);
  }
  std::sort(old.begin(), old.end());
  old.erase(std::unique(old.begin(), old.end()), old.end());
  bool moved = false, endsChanged = false;
  for (auto it = old.rbegin(); it != old.rend(); ++it) {
    moved = moved || *it + 1 != static_cast<int32_t>(ctx.rows.size());
    // Once rows shift, the table's positions go stale: lookups scan the rows
    // until it is built again below.
    if (moved) clearRowIds(ctx.rowIndex);
    else eraseRowId(ctx.rowIndex, ctx.rows, ctx.rows[*it].id);
    endsChanged = eraseCachedRow(ctx, *it) || endsChanged;
  }
  // Each row goes where its position key puts it, as in a full load.
  std::vector<size_t> byOrder(fresh.size());
  for (size_t k = 0; k < fresh.size(); ++k) byOrder[k] = k;
  std::sort(byOrder.begin(), byOrder.end(), [&](size_t a, size_t b) { return order[a] < order[b]; });
  for (size_t k : byOrder) {
    const int32_t at = static_cast<int32_t>(
        std::upper_bound(ctx.rowOrder.begin(), ctx.rowOrder.end(), order[k]) - ctx.rowOrder.begin());
    moved = moved || at != static_cast<int32_t>(ctx.rows.size());
    if (moved) clearRowIds(ctx.rowIndex);
    endsChanged = insertCachedRow(ctx, at, std::move(fresh[k]), order[k], std::move(texts[k])) || endsChanged;
    if (!moved) addRowId(ctx.rowIndex, ctx.rows, at);
  }
  // The edges' ends followed every row. Rows only added at the end, with no
  // edge gaining or losing an end, leave the graph to take the new rows in
  // on next use; anything else rebuilds it.
  if (moved) buildRowIds(ctx.rowIndex, ctx.rows);
  if (moved || !old.empty() || endsChanged) ctx.graphFresh = false;
  ctx.hybridFresh = false;
}

}  // namespace mnemora
