#include <algorithm>
#include <filesystem>

#include "store/store.h"

namespace mnemora {

std::string formatEntryFile(const MemoryEntry& e, const std::string& body) {
  std::string s;
  s.reserve(body.size() + 160);
  s += "---\n";
  s += "id: " + e.id + "\n";
  s += "domain: " + e.domain + "\n";
  s += "type: " + e.type + "\n";
  s += "cluster: " + e.cluster + "\n";
  s += "state: " + e.state + "\n";
  s += "importance: " + formatG(e.importance) + "\n";
  s += "created: " + std::to_string(e.created) + "\n";
  s += "last_read: " + std::to_string(e.last_read) + "\n";
  s += "reads: " + std::to_string(e.reads) + "\n";
  s += "level: " + std::to_string(e.level) + "\n";
  s += "---\n\n";
  s += body;
  s += "\n";
  return s;
}

namespace {

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Header values that would split a header line or fail the name rules make
// the write fail before anything touches the disk.
bool headerWritable(const MemoryEntry& e) {
  if (!isSafeName(e.id) || !isSafeName(e.domain)) return false;
  if (!e.cluster.empty() && e.cluster != e.domain && !isSafeCluster(e.cluster)) return false;
  return !hasLineBreak(e.type) && !hasLineBreak(e.state);
}

}  // namespace

bool writeEntryFile(const std::string& root, const MemoryEntry& e, const std::string& body) {
  if (!headerWritable(e)) return false;
  // A link planted at ltm/, ltm/<domain>/ or a cluster directory would take
  // the file (and the directories made for it) outside the root.
  const std::string path = entryPath(root, e);
  if (!staysInRoot(root, path)) return false;
  if (!makeDirectories(entryDir(root, e)) || !staysInRoot(root, path)) return false;
  return writeFileAtomic(path, formatEntryFile(e, body));
}

bool writeEntryFileAt(const std::string& path, const MemoryEntry& e, const std::string& body) {
  if (!headerWritable(e)) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !makeDirectories(dir)) return false;
  return writeFileAtomic(path, formatEntryFile(e, body));
}

namespace {

bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  return true;
}

void assignHeader(MemoryEntry& e, const std::string& key, const std::string& value) {
  if (key == "id") e.id = value;
  else if (key == "domain") e.domain = value;
  else if (key == "type") e.type = value;
  else if (key == "cluster") e.cluster = value;
  else if (key == "state") e.state = value;
  else if (key == "importance") e.importance = static_cast<float>(readReal(value));
  else if (key == "created") e.created = readInt64(value);
  else if (key == "last_read") e.last_read = readInt64(value);
  else if (key == "reads") e.reads = readInt32(value);
  else if (key == "level") e.level = readInt32(value);
}

// Erases old-text notes as if searching again from the start after every
// erasure (the joined text can form a new note), in one pass: the text before
// an erased note is unchanged and held no note, so a new one can only begin
// in the last 8 bytes kept before the gap. Erasing in place instead costs a
// copy of the rest per note, which turns a body of many notes quadratic.
std::string removeOldNotes(const std::string& body) {
  static const std::string open = "<!-- old:";
  static const std::string close = "-->";
  constexpr size_t kReach = 8;  // open.size() - 1
  std::string out;              // the text is out + body.substr(i)
  out.reserve(body.size());
  size_t i = 0;
  for (;;) {
    // First note opener: across the gap between out and the rest, or in the rest.
    size_t keep = std::min(out.size(), kReach);
    std::string seam = out.substr(out.size() - keep) + body.substr(i, kReach);
    size_t note;  // position in out + rest
    size_t k = seam.find(open);
    if (k != std::string::npos) {
      note = out.size() - keep + k;
    } else {
      size_t r = body.find(open, i);
      if (r == std::string::npos) {
        out.append(body, i, std::string::npos);
        return out;
      }
      note = out.size() + (r - i);
    }
    // The opener always ends in the rest, where its closer is searched.
    size_t afterOpen = i + (note + open.size() - out.size());
    size_t q = body.find(close, afterOpen);
    if (note < out.size()) out.resize(note);
    else out.append(body, i, note - out.size());
    if (q == std::string::npos) return out;  // unterminated: cut here
    i = q + close.size();
  }
}

std::string dropCommentLines(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    bool hasNl = nl != std::string::npos;
    size_t end = hasNl ? nl : body.size();
    std::string line = body.substr(pos, end - pos);
    size_t k = line.find_first_not_of(" \t\r");
    std::string form = k == std::string::npos ? std::string() : line.substr(k);
    bool drop = form == "-->" || (form.size() > 3 && form.compare(0, 4, "<!--") == 0);
    if (!drop) {
      out += line;
      if (hasNl) out += '\n';
    }
    pos = hasNl ? nl + 1 : body.size();
  }
  return out;
}

std::string normalizeSpace(const std::string& body) {
  std::string t;
  t.reserve(body.size());
  for (char c : body) {
    if (c == ' ' || c == '\t') {
      if (!t.empty() && t.back() != ' ' && t.back() != '\n') t += ' ';
    } else if (c == '\n') {
      int removed = 0;
      while (!t.empty() && t.back() == '\n') {
        t.pop_back();
        ++removed;
      }
      if (!t.empty()) t += removed > 0 ? "\n\n" : "\n";
    } else {
      t += c;
    }
  }
  return t;
}

std::string trimBlank(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string normalizeBody(const std::string& raw) {
  return trimBlank(normalizeSpace(dropCommentLines(removeOldNotes(raw))));
}

bool parseEntryFile(std::istream& in, MemoryEntry& entry, std::string& body) {
  std::string line;
  if (!readLine(in, line) || line != "---") return false;
  while (readLine(in, line)) {
    if (line == "---") break;
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    assignHeader(entry, key, value);
  }
  std::string raw;
  while (readLine(in, line)) {
    raw += line;
    raw += '\n';
  }
  body = normalizeBody(raw);
  return !entry.id.empty();
}

}  // namespace mnemora
