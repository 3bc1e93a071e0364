// Splitting of Markdown and plain-text notes into memory entries: timestamp
// headers and list items open an entry, blank lines and "§" close it, other
// lines continue the open entry.
#include <cstdio>
#include <istream>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

constexpr size_t kPreviewBytes = 60;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[YYYY-MM-DD..." or "[HH:MM]..."
bool isTimestampHeader(const std::string& t) {
  if (t.size() >= 11 && t[0] == '[' && isDigit(t[1]) && isDigit(t[2]) && isDigit(t[3]) && isDigit(t[4]) &&
      t[5] == '-' && isDigit(t[6]) && isDigit(t[7]) && t[8] == '-' && isDigit(t[9]) && isDigit(t[10])) {
    return true;
  }
  return t.size() >= 7 && t[0] == '[' && isDigit(t[1]) && isDigit(t[2]) && t[3] == ':' && isDigit(t[4]) &&
         isDigit(t[5]) && t[6] == ']';
}

// The part after the first "] " of a text that opens with a bracketed tag.
std::string dropLeadingTag(const std::string& s) {
  if (s.empty() || s[0] != '[') return s;
  size_t p = s.find("] ");
  return p == std::string::npos ? s : s.substr(p + 2);
}

class EntrySplitter {
 public:
  explicit EntrySplitter(std::vector<std::string>& out) : out_(out) {}

  void line(std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    size_t lead = l.find_first_not_of(' ');
    std::string t = lead == std::string::npos ? std::string() : l.substr(lead);
    if (isTimestampHeader(t)) {
      flush();
      size_t p = t.find("] ");
      open(dropLeadingTag(p == std::string::npos ? t : t.substr(p + 2)));
    } else if (t.empty() || t == "§") {
      flush();
    } else if (t.size() >= 2 && t[0] == '-' && (t[1] == ' ' || t[1] == '[')) {
      flush();
      open(cleanListItem(t));
    } else if (inEntry_) {
      current_ += '\n';
      current_ += t;
    }
  }

  void flush() {
    if (!inEntry_) return;
    size_t end = current_.find_last_not_of("\n ");
    current_.erase(end == std::string::npos ? 0 : end + 1);
    if (!current_.empty()) out_.push_back(std::move(current_));
    current_.clear();
    inEntry_ = false;
  }

 private:
  void open(std::string text) {
    current_ = std::move(text);
    inEntry_ = true;
  }

  std::vector<std::string>& out_;
  std::string current_;
  bool inEntry_ = false;
};

}  // namespace

std::string cleanListItem(const std::string& line) {
  size_t p = line.find_first_not_of(" -");
  std::string t = p == std::string::npos ? std::string() : line.substr(p);
  size_t q = t.find_first_not_of(' ');
  t.erase(0, q == std::string::npos ? t.size() : q);
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find("] ");
    if (close != std::string::npos) t.erase(0, close + 2);
  }
  return t;
}

std::vector<std::string> splitMarkdownEntries(std::istream& file) {
  std::vector<std::string> entries;
  EntrySplitter splitter(entries);
  std::string l;
  bool tooLong = false;
  size_t number = 0;
  while (readBoundedLine(file, l, kMaxRecordBytes, tooLong)) {
    ++number;
    if (tooLong) {
      std::fprintf(stderr, "[skip] line larger than 1 MiB: line %zu\n", number);
      continue;
    }
    splitter.line(std::move(l));
  }
  splitter.flush();
  return entries;
}

std::string markdownEntryId(const std::string& domain, size_t position) {
  return "mig_" + domain + "_" + std::to_string(position);
}

std::string markdownPreview(const std::string& entry) {
  if (entry.size() <= kPreviewBytes) return entry;
  size_t n = kPreviewBytes;
  while (n > 0 && (static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) --n;
  return entry.substr(0, n) + "…";
}

std::string formatMarkdownDryRunLine(const std::string& domain, const std::string& entry) {
  // The preview is file text: its line feeds are escaped so a note can never
  // put a line of its own (say, a forged serve reply) on standard output.
  return "[md-dry] " + escapeControlBytes(domain) + " | " + escapeControlBytes(markdownPreview(entry)) + "\n";
}

bool isDryRunArgument(const std::string& arg) { return arg == "dryrun" || readInt32(arg) == 1; }

void tallyMarkdownWrite(int ltmResult, MarkdownImportCounts& counts) {
  switch (ltmResult) {
    case 0: ++counts.failed; break;
    case 4: ++counts.failed; break;  // the root was busy: not written
    case 5: ++counts.failed; break;  // the file is written, its index row is not
    case 1: ++counts.imported; break;
    case 2: ++counts.merged; break;
    default: break;  // 3: the id exists already, nothing was written
  }
}

}  // namespace mnemora
