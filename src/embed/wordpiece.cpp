// WordPiece tokenization with fixed text rules: only the vocabulary and the
// special ids come from tokenizer.json.
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "embed/internal.h"
#include "store/store.h"

namespace mnemora {

namespace {

// Lenient decoding: a lead byte takes the low six bits of the bytes that
// follow whatever they are; stray bytes and sequences cut short by the end of
// the text are dropped one byte at a time. Returns the bytes consumed; ok is
// false when they produced no code point.
size_t decodeLenient(const std::string& s, size_t i, uint32_t& cp, bool& ok) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    // A continuation byte where a lead byte should be, or a value of 0xF8 and above.
    ok = false;
    return 1;
  }
  // Checked before the loop below, which reads up to s[i + len - 1].
  if (i + len > s.size()) {
    ok = false;
    return 1;
  }
  // Each following byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Covers the main CJK block and Extension A. Ideographs in later extensions fail this test, and
// encode treats them as separators.
bool isIdeograph(uint32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF); }

// ASCII only, so encode can store such a code point as a single char. An accented letter ends the
// word: "café" leaves just "caf".
bool isWordChar(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// Removal leaves no gap, so the letters on both sides join: a, U+1F600, b becomes "ab". normalize
// handles plain ASCII controls before it gets here, so the control tests catch those written as
// overlong sequences.
bool isRemoved(uint32_t cp) {
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || cp == 0xFE0F || cp < 0x20 || cp == 0x7F;
}

}  // namespace

// Clears the state before reading, so a failed read or parse leaves the tokenizer unloaded instead
// of holding the old vocabulary.
bool WordPieceTokenizer::load(const std::string& path) {
  std::string bytes;
  vocab.clear();
  addedTokens.clear();
  loaded = false;
  if (!readFile(path, bytes)) return false;
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return false;
  return loadJson(doc);
}

// Accepts the vocabulary as a whole or not at all: one value or added token id that isn't a number
// empties it. A Unigram file keeps its vocab as a list, so this returns false and Tokenizer::load
// goes on to try the other kind.
bool WordPieceTokenizer::loadJson(const nlohmann::json& doc) {
  vocab.clear();
  addedTokens.clear();
  loaded = false;
  bool numbersOnly = true;
  if (doc.is_object() && doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
    for (const auto& t : doc["added_tokens"]) {
      AddedToken a;
      if (t.is_object()) {
        auto c = t.find("content");
        if (c != t.end() && c->is_string()) a.content = c->get<std::string>();
        auto id = t.find("id");
        if (id != t.end()) {
          if (!id->is_number()) numbersOnly = false;
          a.hasId = true;
          a.id = id->is_number() ? jsonInt32(*id) : 0;
        }
      }
      addedTokens.push_back(std::move(a));
    }
  }
  bool vocabObject = false;
  if (doc.is_object() && doc.contains("model") && doc["model"].is_object() && doc["model"].contains("vocab")) {
    const auto& v = doc["model"]["vocab"];
    vocabObject = v.is_object();
    if (vocabObject) {
      vocab.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_number()) {
          numbersOnly = false;
          break;
        }
        vocab[it.key()] = jsonInt32(it.value());
      }
    }
  }
  // Must come before the lookups below, so that special ids are never taken from a rejected
  // vocabulary.
  if (!numbersOnly || !vocabObject) vocab.clear();
  clsId = lookupSpecial("[CLS]", 101);
  sepId = lookupSpecial("[SEP]", 102);
  unkId = lookupSpecial("[UNK]", 100);
  padId = lookupSpecial("[PAD]", 0);
  loaded = !vocab.empty();
  return loaded;
}

// The vocabulary wins over the added tokens. Among those, the first with this content decides, and
// if it has no id the default is used.
int32_t WordPieceTokenizer::lookupSpecial(const std::string& name, int32_t def) const {
  auto it = vocab.find(name);
  if (it != vocab.end()) return it->second;
  for (const AddedToken& a : addedTokens) {
    if (a.content == name) return a.hasId ? a.id : def;
  }
  return def;
}

// Produces the text encode scans: ASCII letters lowered, fullwidth forms folded to ASCII, and the
// code points of isRemoved left out. Other letters keep their case and accents.
std::string WordPieceTokenizer::normalize(const std::string& text) {
  // Written in place: a code point never comes out longer than the bytes it
  // was read from (n bytes decode to a value that n bytes encode again).
  std::string out(text.size(), '\0');
  char* w = out.data();
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII, the common case: lowered, controls dropped.
      ++i;
      if (b < 0x20 || b == 0x7F) continue;
      *w++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      continue;
    }
    uint32_t cp;
    bool ok;
    i += decodeLenient(text, i, cp, ok);
    if (!ok) continue;
    if (cp == 0x3000) {
      cp = 0x20;
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
      // U+FF21 minus 0xFEE0 is 0x41, "A". The lowering comes after this step, so fullwidth
      // capitals end as small letters too.
      cp -= 0xFEE0;
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (isRemoved(cp)) continue;
    std::string bytes;
    utf8::append(bytes, cp);
    for (char c : bytes) *w++ = c;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

// Takes the longest vocabulary entry at each position, with "##" in front of all but the first.
// For "playing" with entries play and ##ing, end shrinks from 7 to 4 and finds play, then ##ing
// matches the rest. The word is emptied at the end so that encode can reuse it.
void WordPieceTokenizer::flushWord(std::string& word, std::vector<int64_t>& out) const {
  const size_t n = word.size();
  size_t start = 0;
  std::string candidate;
  while (start < n) {
    size_t end = n;
    bool found = false;
    for (; end > start; --end) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word, start, end - start);
      auto it = vocab.find(candidate);
      if (it != vocab.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
    }
    if (!found) {
      // The rest of the word becomes one unknown id. Pieces already emitted for its beginning stay
      // in the output.
      out.push_back(unkId);
      break;
    }
    start = end;
  }
  word.clear();
}

// Collects ASCII letters and digits into a word, and each other character ends it. Ideographs
// become tokens of their own; the remaining characters produce no id.
std::vector<int64_t> WordPieceTokenizer::encode(const std::string& text, int maxLength) const {
  const std::string norm = normalize(text);
  std::vector<int64_t> out;
  out.reserve(64);
  out.push_back(clsId);
  std::string word;
  std::string single;
  for (size_t i = 0; i < norm.size();) {
    const size_t at = i;
    uint32_t cp;
    bool ok;
    i += decodeLenient(norm, i, cp, ok);
    if (!ok) continue;
    if (isIdeograph(cp)) {
      // The pending word comes earlier in the text, so its ids must go out before the ideograph's.
      if (!word.empty()) flushWord(word, out);
      single.assign(norm, at, i - at);
      auto it = vocab.find(single);
      out.push_back(it != vocab.end() ? it->second : unkId);
    } else if (isWordChar(cp)) {
      word += static_cast<char>(cp);
    } else if (!word.empty()) {
      flushWord(word, out);
    }
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  if (!word.empty()) flushWord(word, out);
  out.push_back(sepId);
  const size_t limit = maxLength > 0 ? static_cast<size_t>(maxLength) : 0;
  // Cuts from the end, so a text over the limit loses sepId along with its last pieces;
  // UnigramTokenizer::encode shortens the content instead.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace mnemora
