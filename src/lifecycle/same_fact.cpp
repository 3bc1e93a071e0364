// The "same fact?" decision behind every merge by similarity. A cosine says
// two texts are about the same thing; it cannot tell a new value of one fact
// from a different fact in the same words (another person, another host,
// staging beside production). The texts are compared word by word: what the
// new one adds and what it drops, whether it reads as an update, and whose
// fact it is. Anything unclear keeps both memories.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "lifecycle/lifecycle.h"
#include "retrieve/retrieve.h"

namespace mnemora {
namespace {

enum class Kind : uint8_t { Word, Number, Code, Ideograph };

struct Token {
  Kind kind = Kind::Word;
  std::string text;      // lowered, stemmed word; normalised number; code; one ideograph
  std::string shown;     // as written, for the reason
  bool actor = false;    // a capitalised word inside a sentence, or "user"
  bool stop = false;     // a function word: never counted as a difference
  bool cue = false;      // a word that marks an update ("now", "moved", "改为")
  bool negation = false;
};

struct Reading {
  std::vector<Token> tokens;
  bool negated = false;
};

// Function words: they carry no fact of their own.
bool isStopWord(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "a",     "about", "above",  "after", "again", "all",   "also",  "am",    "an",    "and",   "any",
      "are",   "as",    "at",     "be",    "been",  "being", "both",  "but",   "by",    "can",   "could",
      "did",   "do",    "does",   "each",  "every", "for",   "from",  "had",   "has",   "have",  "having",
      "he",    "her",   "here",   "hers",  "him",   "his",   "i",     "if",    "in",    "into",  "is",
      "it",    "its",   "just",   "me",    "my",    "of",    "on",    "or",    "our",   "ours",  "per",
      "she",   "so",    "some",   "still", "such",  "than",  "that",  "the",   "their", "them",  "then",
      "there", "these", "they",   "this",  "those", "to",    "too",   "very",  "was",   "we",    "were",
      "what",  "when",  "where",  "which", "while", "who",   "whom",  "will",  "with",  "would", "you",
      "your",  "s",     "t",      "via",   "rather", "being", "get",  "gets",  "got",   "up",    "down",
      "out",   "over",  "under",  "off",   "should", "must", "need",  "needs", "let",   "lets",  "one's"};
  return words.count(w) != 0;
}

bool isNegation(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {"not", "no", "never", "none", "nothing", "without",
                                                             "nor", "cannot"};
  return words.count(w) != 0;
}

// Words that say a fact changed. Matched on the lowered word as written.
bool isCueWord(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "now",        "moved",      "switched",   "changed",   "actually",  "correction", "corrected",
      "instead",    "anymore",    "rescheduled", "postponed", "delayed",  "updated",
      "upgraded",   "downgraded", "raised",     "lowered",   "increased", "decreased", "reduced",
      "renamed",    "migrated",   "replaced",   "promoted",  "relocated", "cancelled", "canceled"};
  return words.count(w) != 0;
}

// Common verbs that mark an update only with their particle ("went up",
// "pushed back"); alone they say nothing of a change.
bool isCuePhrase(std::string_view first, std::string_view second) {
  static const std::string_view phrases[][2] = {{"went", "up"},   {"went", "down"}, {"pushed", "back"},
                                                {"cut", "down"},  {"moved", "up"},  {"brought", "forward"},
                                                {"gone", "up"},   {"gone", "down"}, {"no", "longer"}};
  for (const auto& p : phrases) {
    if (first == p[0] && second == p[1]) return true;
  }
  return false;
}

// Ideograph runs that say a fact changed.
constexpr std::string_view kIdeographCues[] = {
    "改为", "改到", "改成", "改在", "改了", "调整", "搬到", "搬去", "搬家", "迁移", "换成", "换到", "换了",
    "现在", "已经", "不再", "更新", "升级", "推迟", "提前", "延期", "停用", "其实", "更正", "纠正", "变成",
    "变为", "涨到", "降到", "改用"};

// Ideographs that only join words (particles, prepositions, the copula).
bool isStopIdeograph(std::string_view c) {
  static const std::unordered_set<std::string_view> chars = {"的", "了", "在", "是", "和", "与", "把", "从",
                                                             "对", "被", "将", "也", "都", "就", "着", "过",
                                                             "吗", "呢", "啊", "吧", "个", "这", "那", "及"};
  return chars.count(c) != 0;
}

constexpr std::string_view kIdeographNegations[] = {"不", "没", "未", "别", "无"};

// Ideographic numerals 〇 to 九 and 十, two as 两; the value or -1.
int ideographDigit(std::string_view c) {
  static const std::string_view digits[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  for (int d = 0; d < 10; ++d) {
    if (c == digits[d]) return d;
  }
  if (c == "零") return 0;
  if (c == "两") return 2;
  if (c == "十") return 10;
  return -1;
}

bool isIdeograph(uint32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF); }

// The code point at pos and its byte length (an invalid byte reads as itself).
uint32_t decodeAt(std::string_view s, size_t pos, size_t& len) {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (pos + len > s.size()) len = 1;
  if (len == 1) return b;
  uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  return cp;
}

bool isAsciiAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A number as a comparable text: thousands separators dropped ("1,200" is
// "1200"), leading zeros of whole numbers dropped, times as minutes.
std::string normalNumber(std::string_view s) {
  std::string t;
  const bool grouped = s.find(',') != std::string_view::npos;
  for (char c : s) {
    if (c == ',' && grouped) continue;
    t += c;
  }
  const size_t colon = t.find(':');
  if (colon != std::string::npos && t.find(':', colon + 1) == std::string::npos && colon > 0 && colon <= 2 &&
      t.size() - colon - 1 == 2) {
    const int h = std::atoi(t.substr(0, colon).c_str());
    const int m = std::atoi(t.substr(colon + 1).c_str());
    return "t" + std::to_string(h * 60 + m);
  }
  size_t z = 0;
  while (z + 1 < t.size() && t[z] == '0' && std::isdigit(static_cast<unsigned char>(t[z + 1]))) ++z;
  return t.substr(z);
}

bool allDigitsOrSeparators(std::string_view s) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != ',' && c != ':') return false;
  }
  return std::isdigit(static_cast<unsigned char>(s.back())) != 0;
}

int numberWord(std::string_view w) {
  static const std::string_view words[] = {"zero", "one", "two",   "three", "four", "five", "six",
                                           "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (int i = 0; i < 13; ++i) {
    if (w == words[i]) return i;
  }
  return -1;
}

class Reader {
 public:
  Reading read(std::string_view text) {
    size_t pos = 0;
    sentenceStart_ = true;
    while (pos < text.size()) {
      size_t len = 0;
      const uint32_t cp = decodeAt(text, pos, len);
      // An overlong form of an ASCII letter is not one: it is skipped.
      if (len == 1 && cp < 0x80 && isAsciiAlnum(static_cast<char>(cp))) {
        pos = readChunk(text, pos);
        continue;
      }
      if (isIdeograph(cp)) {
        readIdeograph(text, pos, len);
      } else if (cp == '.' || cp == '!' || cp == '?' || cp == ':' || cp == ';' || cp == 0x3002 || cp == 0xFF01 ||
                 cp == 0xFF1F || cp == 0xFF1B || cp == 0xFF1A || cp == '\n') {
        sentenceStart_ = true;
      }
      pos += len;
    }
    markIdeographCues(text);
    markCuePhrases();
    return std::move(out_);
  }

 private:
  // One run of letters and digits joined by inner marks ("db-stg-02",
  // "3.2.0", "Tamsin's", "mother-in-law").
  size_t readChunk(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size()) {
      const char c = text[end];
      if (isAsciiAlnum(c)) {
        ++end;
        continue;
      }
      const bool joiner = c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '\'' || c == ',' ||
                          c == '@' || c == '+';
      if (joiner && end + 1 < text.size() && isAsciiAlnum(text[end + 1]) && end > pos) {
        // A comma joins only digit groups ("1,200"), a colon only digits ("9:30").
        if ((c == ',' || c == ':') && !(std::isdigit(static_cast<unsigned char>(text[end - 1])) &&
                                        std::isdigit(static_cast<unsigned char>(text[end + 1])))) {
          break;
        }
        ++end;
        continue;
      }
      break;
    }
    std::string_view chunk = text.substr(pos, end - pos);
    // Possessive and contracted forms: "Tamsin's", "doesn't".
    possessive_ = chunk.size() > 2 && (chunk.ends_with("'s") || chunk.ends_with("'S"));
    if (possessive_) chunk.remove_suffix(2);
    if (chunk.size() > 3 && (chunk.ends_with("n't") || chunk.ends_with("N'T"))) {
      out_.negated = true;
      chunk.remove_suffix(3);
      addWord(chunk, chunk);
      Token t;
      t.text = "not";
      t.shown = "n't";
      t.stop = true;
      t.negation = true;
      out_.tokens.push_back(std::move(t));
      sentenceStart_ = false;
      return end;
    }
    classify(chunk);
    sentenceStart_ = false;
    return end;
  }

  void classify(std::string_view chunk) {
    bool letters = false, digits = false, inner = false;
    for (char c : chunk) {
      if (std::isalpha(static_cast<unsigned char>(c))) letters = true;
      else if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
      else inner = true;
    }
    if (!letters) {
      if (allDigitsOrSeparators(chunk)) {
        addNumber(chunk, chunk);
      } else {
        addCode(chunk);
      }
      return;
    }
    if (!digits) {
      // Hyphenated words are their parts ("mother-in-law"); a dotted or
      // slashed name ("vpn.lanxi.internal") is one code.
      if (inner && chunk.find_first_of("./_@+") != std::string_view::npos) {
        addCode(chunk);
        return;
      }
      size_t start = 0;
      while (start <= chunk.size()) {
        size_t dash = chunk.find_first_of("-'", start);
        if (dash == std::string_view::npos) dash = chunk.size();
        if (dash > start) addWord(chunk.substr(start, dash - start), chunk.substr(start, dash - start));
        start = dash + 1;
      }
      return;
    }
    // Digits then a short unit or suffix: "2pm", "15th", "500mg", "1Gbps".
    size_t d = 0;
    while (d < chunk.size() && (std::isdigit(static_cast<unsigned char>(chunk[d])) || chunk[d] == '.' ||
                                chunk[d] == ',')) {
      ++d;
    }
    const std::string_view tail = chunk.substr(d);
    const bool alphaTail =
        d > 0 && !tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (alphaTail && tail.size() <= 4) {
      const std::string unit = lowered(tail);
      if (unit == "st" || unit == "nd" || unit == "rd" || unit == "th") {
        addNumber(chunk.substr(0, d), chunk);
      } else {
        addNumber(chunk.substr(0, d), chunk);
        addWord(tail, tail);
      }
      return;
    }
    addCode(chunk);
  }

  void addNumber(std::string_view digits, std::string_view shown) {
    Token t;
    t.kind = Kind::Number;
    t.text = normalNumber(digits);
    t.shown = std::string(shown);
    out_.tokens.push_back(std::move(t));
  }

  void addCode(std::string_view chunk) {
    Token t;
    t.kind = Kind::Code;
    t.text = lowered(chunk);
    t.shown = std::string(chunk);
    out_.tokens.push_back(std::move(t));
  }

  void addWord(std::string_view word, std::string_view shown) {
    const std::string low = lowered(word);
    // "5 pm" and "17:00" are the same time.
    if ((low == "pm" || low == "am") && !out_.tokens.empty() && out_.tokens.back().kind == Kind::Number) {
      Token& n = out_.tokens.back();
      const std::string& v = n.text;
      int minutes = -1;
      if (!v.empty() && v[0] == 't') minutes = std::atoi(v.c_str() + 1);
      else if (!v.empty() && v.size() <= 2) minutes = std::atoi(v.c_str()) * 60;
      if (minutes >= 0 && minutes < 13 * 60) {
        if (low == "pm" && minutes < 12 * 60) minutes += 12 * 60;
        if (low == "am" && minutes >= 12 * 60) minutes -= 12 * 60;
        n.text = "t" + std::to_string(minutes);
        n.shown += " " + std::string(shown);
        return;
      }
    }
    const int number = numberWord(low);
    if (number >= 0) {
      Token t;
      t.kind = Kind::Number;
      t.text = std::to_string(number);
      t.shown = std::string(shown);
      out_.tokens.push_back(std::move(t));
      return;
    }
    Token t;
    t.kind = Kind::Word;
    t.shown = std::string(shown);
    t.negation = isNegation(low);
    if (t.negation) out_.negated = true;
    t.cue = isCueWord(low);
    t.stop = t.negation || isStopWord(low);
    const bool capital = std::isupper(static_cast<unsigned char>(word[0])) != 0;
    const bool allCaps = std::all_of(word.begin(), word.end(), [](char c) { return !std::islower(static_cast<unsigned char>(c)); });
    // Memories are about the user unless they say otherwise, so "the user"
    // names no one new; it still counts as an actor for who does what.
    const bool user = low == "user" || low == "users";
    // An owner ("Lucia's", "the user's sister") qualifies a noun; it does not act.
    t.actor = ((capital && !allCaps && !sentenceStart_ && word.size() > 1) || user) && !possessive_;
    if (user) t.stop = true;
    t.text = stemEnglish(low);
    out_.tokens.push_back(std::move(t));
  }

  void readIdeograph(std::string_view text, size_t pos, size_t len) {
    const std::string_view c = text.substr(pos, len);
    sentenceStart_ = false;
    const int digit = ideographDigit(c);
    if (digit >= 0) {
      // A run of numerals reads as one number ("二十" 20, "三" 3).
      if (!out_.tokens.empty() && out_.tokens.back().kind == Kind::Number && lastWasIdeographNumber_ &&
          lastIdeographEnd_ == pos && out_.tokens.back().text.size() < 9) {
        Token& n = out_.tokens.back();
        int v = std::atoi(n.text.c_str());
        v = digit == 10 ? (v == 0 ? 10 : v * 10) : (v % 10 == 0 && v >= 10 ? v + digit : v * 10 + digit);
        n.text = std::to_string(v);
        n.shown += std::string(c);
      } else {
        Token t;
        t.kind = Kind::Number;
        t.text = std::to_string(digit);
        t.shown = std::string(c);
        out_.tokens.push_back(std::move(t));
      }
      lastWasIdeographNumber_ = true;
      lastIdeographEnd_ = pos + len;
      return;
    }
    lastWasIdeographNumber_ = false;
    Token t;
    t.kind = Kind::Ideograph;
    t.text = std::string(c);
    t.shown = t.text;
    t.stop = isStopIdeograph(c);
    for (std::string_view n : kIdeographNegations) {
      if (c == n) {
        t.negation = true;
        t.stop = true;
        out_.negated = true;
      }
    }
    ideographStarts_.emplace_back(pos, out_.tokens.size());
    out_.tokens.push_back(std::move(t));
  }

  void markCuePhrases() {
    std::vector<Token>& ts = out_.tokens;
    for (size_t i = 0; i + 1 < ts.size(); ++i) {
      if (ts[i].kind == Kind::Word && ts[i + 1].kind == Kind::Word &&
          isCuePhrase(lowered(ts[i].shown), lowered(ts[i + 1].shown))) {
        ts[i].cue = true;
        ts[i].stop = false;
      }
    }
  }

  // Marks both ideographs of every cue pair found in the text.
  void markIdeographCues(std::string_view text) {
    for (size_t k = 0; k + 1 < ideographStarts_.size(); ++k) {
      const auto [pos, token] = ideographStarts_[k];
      const auto [nextPos, nextToken] = ideographStarts_[k + 1];
      if (nextToken != token + 1 || nextPos != pos + 3) continue;
      const std::string_view pair = text.substr(pos, 6);
      for (std::string_view cue : kIdeographCues) {
        if (pair == cue) {
          out_.tokens[token].cue = out_.tokens[nextToken].cue = true;
          out_.tokens[token].stop = out_.tokens[nextToken].stop = false;
        }
      }
    }
  }

  Reading out_;
  bool sentenceStart_ = true;
  bool possessive_ = false;  // the chunk being read ended in "'s"
  bool lastWasIdeographNumber_ = false;
  size_t lastIdeographEnd_ = 0;
  std::vector<std::pair<size_t, size_t>> ideographStarts_;  // byte position, token
};

// Two words match when their stems are equal or one stem of at least four
// letters starts the other ("physio" / "physiotherapi", "repo" / "repositori").
bool sameTerm(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  if (a.text == b.text) return true;
  if (a.kind != Kind::Word) return false;
  const std::string& s = a.text.size() <= b.text.size() ? a.text : b.text;
  const std::string& l = a.text.size() <= b.text.size() ? b.text : a.text;
  return s.size() >= 4 && l.compare(0, s.size(), s) == 0;
}

bool counts(const Token& t) { return !t.stop; }

bool foundIn(const Token& t, const std::vector<Token>& in) {
  return std::any_of(in.begin(), in.end(), [&](const Token& u) { return counts(u) && sameTerm(t, u); });
}

// The content tokens of `from` missing in `in`, each once; cue words excepted.
std::vector<const Token*> missing(const std::vector<Token>& from, const std::vector<Token>& in) {
  std::vector<const Token*> out;
  for (const Token& t : from) {
    if (!counts(t) || t.cue || foundIn(t, in)) continue;
    if (std::none_of(out.begin(), out.end(), [&](const Token* u) { return sameTerm(*u, t); })) out.push_back(&t);
  }
  return out;
}

bool onlyNumbers(const std::vector<const Token*>& ts) {
  return std::all_of(ts.begin(), ts.end(), [](const Token* t) { return t->kind == Kind::Number; });
}

std::string listed(const std::vector<const Token*>& ts) {
  std::string s;
  for (size_t i = 0; i < ts.size() && i < 4; ++i) {
    if (i) s += ", ";
    s += ts[i]->shown;
  }
  if (ts.size() > 4) s += ", …";
  return s;
}

// Two actors named by both texts, in opposite order ("the user owes Farid" /
// "Farid owes the user"); empty when there are none. A word is an actor when
// either text writes it capitalised inside a sentence (or it is "user").
std::string swappedActors(const std::vector<Token>& a, const std::vector<Token>& b) {
  auto firstWord = [](const std::vector<Token>& ts, const std::string& text) -> long {
    for (size_t i = 0; i < ts.size(); ++i) {
      if (ts[i].kind == Kind::Word && ts[i].text == text) return static_cast<long>(i);
    }
    return -1;
  };
  std::vector<std::string> shared;
  for (const std::vector<Token>* ts : {&a, &b}) {
    for (const Token& t : *ts) {
      if (t.kind != Kind::Word || !t.actor) continue;
      if (std::find(shared.begin(), shared.end(), t.text) != shared.end()) continue;
      if (firstWord(a, t.text) >= 0 && firstWord(b, t.text) >= 0) shared.push_back(t.text);
    }
  }
  for (size_t i = 0; i < shared.size(); ++i) {
    for (size_t j = i + 1; j < shared.size(); ++j) {
      const bool before = firstWord(a, shared[i]) < firstWord(a, shared[j]);
      const bool beforeNew = firstWord(b, shared[i]) < firstWord(b, shared[j]);
      if (before != beforeNew) return shared[i] + " / " + shared[j];
    }
  }
  return {};
}

size_t contentCount(const std::vector<Token>& ts) {
  std::vector<const Token*> seen;
  for (const Token& t : ts) {
    if (!counts(t) || t.cue) continue;
    if (std::none_of(seen.begin(), seen.end(), [&](const Token* u) { return sameTerm(*u, t); })) seen.push_back(&t);
  }
  return seen.size();
}

// The first cue of the new text that the old one does not hold; -1: none.
long updateCue(const std::vector<Token>& older, const std::vector<Token>& newer) {
  for (size_t i = 0; i < newer.size(); ++i) {
    if (!newer[i].cue) continue;
    const bool inOld = std::any_of(older.begin(), older.end(),
                                   [&](const Token& t) { return t.cue && t.text == newer[i].text; });
    if (!inOld) return static_cast<long>(i);
  }
  return -1;
}

FactDecision decide(FactMatch match, std::string reason) { return FactDecision{match, std::move(reason)}; }

}  // namespace

const char* factMatchName(FactMatch m) {
  switch (m) {
    case FactMatch::Same: return "same";
    case FactMatch::Update: return "update";
    case FactMatch::Different: return "different";
    case FactMatch::Unsure: return "unsure";
  }
  return "unsure";
}

FactDecision sameFact(std::string_view olderText, std::string_view newerText, double cosine, double threshold) {
  if (!(cosine > factFloor(threshold))) return decide(FactMatch::Different, "not alike (cosine " + formatG(cosine) + ")");
  Reader r1, r2;
  const Reading older = r1.read(olderText);
  const Reading newer = r2.read(newerText);
  const std::vector<const Token*> dropped = missing(older.tokens, newer.tokens);
  const std::vector<const Token*> added = missing(newer.tokens, older.tokens);
  const long cue = updateCue(older.tokens, newer.tokens);

  const std::string swapped = swappedActors(older.tokens, newer.tokens);
  if (!swapped.empty()) return decide(FactMatch::Different, "roles swapped: " + swapped);

  if (cue < 0) {
    if (older.negated != newer.negated) return decide(FactMatch::Unsure, "one text negates, the other does not");
    if (!(cosine > threshold)) {
      return decide(FactMatch::Unsure, "alike (cosine " + formatG(cosine) + ") but no sign of an update");
    }
    if (dropped.empty() && added.empty()) return decide(FactMatch::Same, "the same words, reworded");
    if (onlyNumbers(dropped) && onlyNumbers(added)) {
      return decide(FactMatch::Unsure, "a value differs (" + listed(dropped) + " / " + listed(added) +
                                           ") with no sign of an update");
    }
    if (dropped.empty()) return decide(FactMatch::Different, "the new text adds " + listed(added));
    if (added.empty()) return decide(FactMatch::Different, "the new text drops " + listed(dropped));
    return decide(FactMatch::Different, "differs: " + listed(dropped) + " / " + listed(added));
  }

  // An update: the new text says the fact changed. It must be the same
  // fact: what comes before the cue (whose fact) names nothing the old text
  // does not, and the two share most of what they say.
  const std::string cueWord = newer.tokens[static_cast<size_t>(cue)].shown;
  if (cue == 0) {
    // "Actually, ...", "Correction: ...": the sentence after the cue is the
    // fact itself; only its values may change.
    if (!onlyNumbers(added)) {
      return decide(FactMatch::Unsure, "a correction (" + cueWord + ") that also adds " + listed(added));
    }
  } else {
    std::vector<const Token*> subject;
    size_t subjectCount = 0;
    for (long i = 0; i < cue; ++i) {
      const Token& t = newer.tokens[static_cast<size_t>(i)];
      if (!counts(t) || t.cue) continue;
      ++subjectCount;
      if (!foundIn(t, older.tokens)) subject.push_back(&t);
    }
    // Ideographs are single characters: a synonym costs one or two of them,
    // so a quarter of the subject may differ; words must all be there.
    const bool ideographic = !subject.empty() && subject.front()->kind == Kind::Ideograph;
    const bool fits = subject.empty() || (ideographic && subject.size() * 4 <= subjectCount);
    if (!fits) return decide(FactMatch::Unsure, "an update (" + cueWord + ") of something else: " + listed(subject));
  }
  const size_t shared = contentCount(newer.tokens) - added.size();
  const size_t smaller = std::min(contentCount(older.tokens), contentCount(newer.tokens));
  if (shared * 2 < smaller) {
    return decide(FactMatch::Unsure, "an update (" + cueWord + ") with too little in common");
  }
  return decide(FactMatch::Update, "an update (" + cueWord + ")" +
                                       (added.empty() ? std::string() : ": " + listed(added)));
}

bool differOnlyInValues(std::string_view olderText, std::string_view newerText) {
  Reader r1, r2;
  const Reading older = r1.read(olderText);
  const Reading newer = r2.read(newerText);
  const std::vector<const Token*> dropped = missing(older.tokens, newer.tokens);
  const std::vector<const Token*> added = missing(newer.tokens, older.tokens);
  return (!dropped.empty() || !added.empty()) && onlyNumbers(dropped) && onlyNumbers(added) &&
         updateCue(older.tokens, newer.tokens) < 0 && older.negated == newer.negated;
}

}  // namespace mnemora
