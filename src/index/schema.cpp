// Table definitions, bound values and the vector byte layout.
#include <bit>
#include <cstring>

#include "index/index.h"
#include "store/store.h"

namespace mnemora {

// These texts are the schema as stored in sqlite_master; keep them verbatim.
const char* const kCreateEntries =
    "CREATE TABLE entries (id TEXT PRIMARY KEY, path TEXT, domain TEXT, type TEXT, cluster TEXT,state TEXT, "
    "importance REAL, created INTEGER, last_read INTEGER,reads INTEGER, level INTEGER);";
// SQLite drops IF NOT EXISTS from the text it stores, so the column list here must match
// kCreateEntries character for character.
const char* const kCreateEntriesIfMissing =
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, path TEXT, domain TEXT, type TEXT, cluster "
    "TEXT,state TEXT, importance REAL, created INTEGER, last_read INTEGER,reads INTEGER, level INTEGER);";
// A rebuild compares this text, less its semicolon, with the stored one: changing even a space
// makes it drop the vectors table and write every row anew.
const char* const kCreateVectors = "CREATE TABLE vectors (id TEXT PRIMARY KEY, dim INTEGER, vec BLOB);";
const char* const kCreateVectorsIfMissing =
    "CREATE TABLE IF NOT EXISTS vectors (id TEXT PRIMARY KEY, dim INTEGER, vec BLOB);";
const char* const kCreateStats = "CREATE TABLE stats (key TEXT PRIMARY KEY, value TEXT);";
// The key is the ordered pair, so (x,y) and (y,x) are two rows.
const char* const kCreateEdges = "CREATE TABLE edges (a TEXT, b TEXT, w REAL, last_co INTEGER,PRIMARY KEY(a,b));";
const char* const kCreateAliases = "CREATE TABLE aliases (alias TEXT, id TEXT);";
// A rebuild creates this table only when absent and never drops it, so logged events outlive the
// derived tables.
const char* const kCreateEventsIfMissing =
    "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, mem_id TEXT,type "
    "TEXT, detail TEXT);";

SqlValue sqlText(std::string_view s) {
  SqlValue v;
  v.kind = SqlValue::Kind::kText;
  v.bytes = s;
  return v;
}

SqlValue sqlInteger(int64_t i) {
  SqlValue v;
  v.kind = SqlValue::Kind::kInteger;
  v.integer = i;
  return v;
}

// Carries the text formatF makes of the number, not the double itself, so precision ends where
// that text does.
SqlValue sqlReal(double r) {
  SqlValue v;
  v.kind = SqlValue::Kind::kReal;
  v.fixed = formatF(r);
  return v;
}

SqlValue sqlBlob(std::string_view bytes) {
  SqlValue v;
  v.kind = SqlValue::Kind::kBlob;
  v.bytes = bytes;
  return v;
}

// Doubles each single quote, so it's becomes it''s; the enclosing quotes are left to the caller.
std::string sqlQuote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

[[maybe_unused]] void reverse4(char* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

}  // namespace

// Stores four little-endian bytes per float on every platform: 3 floats give 12 bytes, an empty
// vector an empty string.
std::string encodeVector(const std::vector<float>& v) {
  std::string bytes(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
  if constexpr (!kLittleEndian) {
    for (size_t i = 0; i < bytes.size(); i += 4) reverse4(&bytes[i]);
  }
  return bytes;
}

// With dim 3, a blob of 11 bytes fails and empties `out`; one of 16 succeeds and its last 4 bytes
// are ignored.
bool decodeVector(const void* blob, int64_t bytes, int64_t dim, std::vector<float>& out) {
  if (dim <= 0 || !blob || bytes < dim * static_cast<int64_t>(sizeof(float))) {
    out.clear();
    return false;
  }
  // Straight from the row's bytes into the vector's own storage.
  out.resize(static_cast<size_t>(dim));
  // Copying bytes, unlike reading through a float pointer, needs no alignment of the blob.
  std::memcpy(out.data(), blob, static_cast<size_t>(dim) * sizeof(float));
  if constexpr (!kLittleEndian) {
    char* p = reinterpret_cast<char*>(out.data());
    for (int64_t i = 0; i < dim; ++i) reverse4(p + i * 4);
  }
  return true;
}

}  // namespace mnemora
