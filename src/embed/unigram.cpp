// SentencePiece Unigram tokenization driven by tokenizer.json: the file's
// normaliser and pre-tokeniser, Viterbi segmentation by the highest total
// piece score, and the special tokens of its post-processor.
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>

#include "embed/embed.h"
#include "embed/internal.h"
#include "store/store.h"

namespace mnemora {

namespace {

using json = nlohmann::json;

// Normaliser steps.
enum TextKind { kNfkc, kNfc, kNfkd, kNfd, kLowercase, kStrip, kReplace, kReplaceRegex, kPrepend };
// Pre-tokeniser steps.
enum SplitKind { kMetaspace, kWhitespaceSplit };
// Metaspace prefix schemes.
enum Prepend { kNever, kFirst, kAlways };

// An uncovered character scores this far below the worst piece, so any
// covering by pieces wins over unknowns.
constexpr double kUnknownPenalty = 10.0;

// Tests against a fixed list of code points, not a Unicode library call, and both strip and
// splitWhitespace rely on it. U+200B (zero width space) is just past the 0x2000 to 0x200A range,
// so it counts as text.
bool isWhitespace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// utf8proc_map allocates the result itself, so it must be released with free on both paths. A
// negative count is an error code, and then the input comes back unchanged instead of being lost.
std::string mapUnicode(const std::string& s, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(out);
    return s;
  }
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

// Maps one code point to one code point without looking at its neighbours, so a capital sigma at
// the end of a word becomes the ordinary small sigma, not the final form.
std::string lowercase(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t len = utf8::decodeStrict(s, i, cp);
    // A length of 0 means that the bytes at i do not decode; one byte is dropped and decoding
    // tries again at the next.
    if (len == 0) {
      ++i;
      continue;
    }
    utf8::append(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += len;
  }
  return out;
}

// Moves two byte offsets towards each other, one whole code point at a time. The right loop stops
// at b, so a text of nothing but whitespace ends as an empty string.
std::string strip(const std::string& s, bool left, bool right) {
  size_t b = 0, e = s.size();
  uint32_t cp;
  while (left && b < e) {
    const size_t len = utf8::decodeStrict(s, b, cp);
    if (len == 0 || !isWhitespace(cp)) break;
    b += len;
  }
  while (right && e > b) {
    // UTF-8 can't be decoded backwards, so step back over continuation bytes (10xxxxxx) to the
    // lead byte. For U+3000, stored as E3 80 80, start moves from the last 80 to E3 and the whole
    // character is cut.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = utf8::decodeStrict(s, start, cp);
    if (len == 0 || !isWhitespace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Replaces from left to right without overlap and never rescans what it inserted: "aa" to "a"
// turns "aaaa" into "aa".
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to) {
  // An empty pattern is found at every position and would not move pos forward, so the loop would
  // never end.
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Whitespace separates parts and is dropped; runs of it, or whitespace at either end, give no
// empty parts.
std::vector<std::string> splitWhitespace(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = utf8::decodeStrict(s, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;
    if (isWhitespace(cp)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s, i, len);
    }
    i += len;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Returns an empty string when there is no usable type. The parsers then reach their "unsupported"
// branch and print the whole JSON value in place of a type name.
std::string typeOf(const json& j) {
  if (!j.is_object()) return "";
  auto t = j.find("type");
  return t != j.end() && t->is_string() ? t->get<std::string>() : "";
}

// A value of the wrong type is treated like a missing one and gives the default, without an error.
bool boolOr(const json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string stringOr(const json& j, const char* key, const std::string& def) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

// Looks at the lead byte alone and answers 4 for whatever fits no shorter form, so the result can
// reach past the end of the text. segmentWord clamps it for that reason.
size_t charLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

// Both early failures reset the object first, so no vocabulary from a previous load stays usable.
// loadJson does its own reset.
bool UnigramTokenizer::load(const std::string& path) {
  std::string bytes;
  if (!readFile(path, bytes)) {
    *this = UnigramTokenizer();
    error = "cannot read " + path;
    return false;
  }
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) {
    *this = UnigramTokenizer();
    error = path + " is not valid JSON";
    return false;
  }
  return loadJson(doc);
}

// Appends steps to normalizer in the order they must run. A Sequence adds no step of its own: its
// items are parsed recursively into the same flat list. A null item is valid and adds nothing. On
// failure, steps already added stay in the list until loadJson resets the object.
bool UnigramTokenizer::parseNormalizer(const json& n) {
  if (n.is_null()) return true;
  const std::string type = typeOf(n);
  TextStep step;
  if (type == "NFKC" || type == "Precompiled") {
    // A precompiled SentencePiece character map is not interpreted; it is
    // approximated by NFKC, the rule most such maps were compiled from.
    step.kind = kNfkc;
  } else if (type == "NFC") {
    step.kind = kNfc;
  } else if (type == "NFKD") {
    step.kind = kNfkd;
  } else if (type == "NFD") {
    step.kind = kNfd;
  } else if (type == "Lowercase") {
    step.kind = kLowercase;
  } else if (type == "Strip") {
    step.kind = kStrip;
    step.left = boolOr(n, "strip_left", true);
    step.right = boolOr(n, "strip_right", true);
  } else if (type == "Prepend") {
    step.kind = kPrepend;
    step.to = stringOr(n, "prepend", "");
  } else if (type == "Replace") {
    step.to = stringOr(n, "content", "");
    // The type matched a name, so n is known to be an object here; value() would throw on other
    // kinds of JSON.
    const json pattern = n.value("pattern", json());
    if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
      step.kind = kReplace;
      step.from = pattern["String"].get<std::string>();
    } else if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
      step.kind = kReplaceRegex;
      step.from = pattern["Regex"].get<std::string>();
      try {
        // Compiled only to reject a bad pattern at load time, with a message. The step keeps the
        // source text, and normalize compiles it again.
        std::regex check(step.from);
      } catch (const std::regex_error&) {
        error = "unsupported normalizer pattern " + step.from;
        return false;
      }
    } else {
      error = "normalizer Replace without a pattern";
      return false;
    }
  } else if (type == "Sequence") {
    const json list = n.value("normalizers", json());
    if (!list.is_array()) {
      error = "normalizer Sequence without a list";
      return false;
    }
    for (const json& item : list)
      if (!parseNormalizer(item)) return false;
    return true;
  } else {
    error = "unsupported normalizer " + (type.empty() ? n.dump() : type);
    return false;
  }
  normalizer.push_back(std::move(step));
  return true;
}

// Builds the flat preTokenizer list the way parseNormalizer builds its own, nested Sequences
// included.
bool UnigramTokenizer::parsePreTokenizer(const json& p) {
  if (p.is_null()) return true;
  const std::string type = typeOf(p);
  SplitStep step;
  if (type == "Metaspace") {
    step.kind = kMetaspace;
    step.replacement = stringOr(p, "replacement", "\xE2\x96\x81");
    const std::string scheme = stringOr(p, "prepend_scheme", "");
    if (scheme == "never") {
      step.prepend = kNever;
    } else if (scheme == "first") {
      step.prepend = kFirst;
    } else if (scheme == "always") {
      step.prepend = kAlways;
    } else {
      // Reached when prepend_scheme is missing or has an unknown value. With add_prefix_space
      // missing too, the result is kAlways.
      step.prepend = boolOr(p, "add_prefix_space", true) ? kAlways : kNever;
    }
    step.split = boolOr(p, "split", true);
    // segment searches for this string and steps forward by its length, so an empty one would keep
    // it looping at the same position.
    if (step.replacement.empty()) {
      error = "pre_tokenizer Metaspace with an empty replacement";
      return false;
    }
  } else if (type == "WhitespaceSplit") {
    step.kind = kWhitespaceSplit;
  } else if (type == "Sequence") {
    const json list = p.value("pretokenizers", json());
    if (!list.is_array()) {
      error = "pre_tokenizer Sequence without a list";
      return false;
    }
    for (const json& item : list)
      if (!parsePreTokenizer(item)) return false;
    return true;
  } else {
    error = "unsupported pre_tokenizer " + (type.empty() ? p.dump() : type);
    return false;
  }
  preTokenizer.push_back(std::move(step));
  return true;
}

// Reduces the post-processor to two id lists, which encode puts before and after the content.
// Processors in a Sequence add to the same lists, so two that both name ids contribute both. Of a
// template, only the "single" form is read.
bool UnigramTokenizer::parsePostProcessor(const json& p) {
  if (p.is_null()) return true;
  const std::string type = typeOf(p);
  if (type == "TemplateProcessing") {
    const json single = p.value("single", json());
    const json specials = p.value("special_tokens", json::object());
    if (!single.is_array()) {
      error = "post_processor template without a \"single\" list";
      return false;
    }
    // The position relative to the Sequence item decides the list: for [CLS], Sequence, [SEP] the
    // id of [CLS] goes to prefixIds and that of [SEP] to suffixIds. A template with no Sequence
    // item puts all its ids in prefixIds.
    bool afterSequence = false;
    for (const json& item : single) {
      if (item.is_object() && item.contains("Sequence")) {
        afterSequence = true;
        continue;
      }
      if (!item.is_object() || !item.contains("SpecialToken") || !item["SpecialToken"].is_object()) {
        error = "post_processor template item not understood: " + item.dump();
        return false;
      }
      const std::string name = stringOr(item["SpecialToken"], "id", "");
      // contains must come before the lookup, because operator[] on a const JSON object requires
      // that the key exists.
      if (!specials.is_object() || !specials.contains(name) || !specials[name].is_object() ||
          !specials[name].value("ids", json()).is_array()) {
        error = "post_processor special token without ids: " + name;
        return false;
      }
      // One special token may stand for several ids; they are kept in their listed order.
      for (const json& id : specials[name]["ids"]) {
        if (!id.is_number()) {
          error = "post_processor special token id is not a number: " + name;
          return false;
        }
        (afterSequence ? suffixIds : prefixIds).push_back(jsonInt32(id));
      }
    }
    return true;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    // Each of the two is a pair of token text and id, so the id is element 1.
    const json cls = p.value("cls", json()), sep = p.value("sep", json());
    if (!cls.is_array() || cls.size() != 2 || !cls[1].is_number() || !sep.is_array() || sep.size() != 2 ||
        !sep[1].is_number()) {
      error = "post_processor " + type + " without cls and sep ids";
      return false;
    }
    prefixIds.push_back(jsonInt32(cls[1]));
    suffixIds.push_back(jsonInt32(sep[1]));
    return true;
  }
  if (type == "ByteLevel") return true;  // changes offsets only, never ids
  if (type == "Sequence") {
    const json list = p.value("processors", json());
    if (!list.is_array()) {
      error = "post_processor Sequence without a list";
      return false;
    }
    for (const json& item : list)
      if (!parsePostProcessor(item)) return false;
    return true;
  }
  error = "unsupported post_processor " + (type.empty() ? p.dump() : type);
  return false;
}

// Stores the piece in a byte trie whose edges all live in one hash map. The key joins the parent's
// index and the next byte: node 3 with byte 0x41 gives 0x341. The root, nodes[0], must exist
// before the first call. Adding a piece again overwrites both id and score.
void UnigramTokenizer::addPiece(const std::string& piece, int32_t id, double score) {
  uint32_t node = 0;
  for (unsigned char b : piece) {
    const uint64_t key = (static_cast<uint64_t>(node) << 8) | b;
    auto it = children.find(key);
    if (it == children.end()) {
      nodes.push_back(Node());
      it = children.emplace(key, static_cast<uint32_t>(nodes.size() - 1)).first;
    }
    node = it->second;
  }
  // An empty piece would write to the root. That has no effect on matching, since segmentWord
  // checks a node only after following an edge.
  nodes[node].id = id;
  nodes[node].score = score;
}

// The order matters. The vocabulary's shape is checked in full first, so that later code can index
// entries freely. The three parsers then fill prefixIds and suffixIds, which decide what is kept
// out of the trie. The byte and boundary ids are looked up in the finished trie, and loaded is set
// last, so a failed load never sets it.
bool UnigramTokenizer::loadJson(const json& doc) {
  *this = UnigramTokenizer();
  const json model = doc.is_object() ? doc.value("model", json()) : json();
  if (typeOf(model) != "Unigram") {
    error = "tokenizer model is neither a WordPiece vocabulary nor a Unigram model";
    return false;
  }
  const json& vocabList = model.contains("vocab") ? model["vocab"] : json();
  if (!vocabList.is_array() || vocabList.empty()) {
    error = "Unigram vocab is not a list of [piece, score] pairs";
    return false;
  }
  for (const json& entry : vocabList) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      error = "Unigram vocab is not a list of [piece, score] pairs";
      return false;
    }
  }
  const json unk = model.value("unk_id", json());
  if (!unk.is_null() && !unk.is_number()) {
    error = "Unigram unk_id is not a number";
    return false;
  }
  // With -1 there is no unknown id, and segmentWord leaves out characters it can't cover.
  unkId = unk.is_number() ? jsonInt32(unk) : -1;
  byteFallback = boolOr(model, "byte_fallback", false);

  if (!parseNormalizer(doc.value("normalizer", json())) || !parsePreTokenizer(doc.value("pre_tokenizer", json())) ||
      !parsePostProcessor(doc.value("post_processor", json()))) {
    // The reset clears error as well, so the message has to be saved and put back.
    const std::string reason = error;
    *this = UnigramTokenizer();
    error = reason;
    return false;
  }

  // Special tokens come only from the post-processor, never from matching the
  // text, so a text cannot smuggle in a control token.
  std::unordered_set<int64_t> excluded(prefixIds.begin(), prefixIds.end());
  excluded.insert(suffixIds.begin(), suffixIds.end());
  const json added = doc.value("added_tokens", json());
  if (added.is_array()) {
    for (const json& t : added) {
      if (t.is_object() && boolOr(t, "special", false) && t.contains("id") && t["id"].is_number())
        excluded.insert(jsonInt32(t["id"]));
    }
  }
  // Copied before unkId joins the set, so specialIds holds only control tokens; nonContentIds adds
  // the unknown id itself.
  specialIds.assign(excluded.begin(), excluded.end());
  // The unknown piece must not be matched by its own spelling in a text. Its id is produced solely
  // by the unknown branch of segmentWord.
  if (unkId >= 0) excluded.insert(unkId);

  nodes.assign(1, Node());
  children.reserve(vocabList.size() * 4);
  double minScore = 0;
  for (size_t id = 0; id < vocabList.size(); ++id) {
    const double score = vocabList[id][1].get<double>();
    // The first entry seeds the minimum, since starting from 0 would be wrong if all scores were
    // positive. Excluded pieces count too, because this runs before the skip. Scores 0, -2.5 and
    // -13 give a minimum of -13 and an unkScore of -23.
    if (id == 0 || score < minScore) minScore = score;
    if (excluded.count(static_cast<int64_t>(id))) continue;
    // A piece listed twice keeps its last id, as the vocabulary is read in order.
    addPiece(vocabList[id][0].get<std::string>(), static_cast<int32_t>(id), score);
  }
  unkScore = minScore - kUnknownPenalty;

  // Finds the pieces that stand for single bytes, spelled "<0x00>" to "<0xFF>"; byte 10 is
  // "<0x0A>". A name that isn't in the trie leaves its entry at -1, and segmentWord then can't use
  // that byte.
  if (byteFallback) {
    byteIds.assign(256, -1);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      uint32_t node = 0;
      bool found = true;
      for (const char* c = name; *c && found; ++c) {
        auto it = children.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(*c));
        found = it != children.end();
        if (found) node = it->second;
      }
      if (found) byteIds[b] = nodes[node].id;
    }
  }
  // Looks for a piece that is exactly the word boundary marker. It carries no text, so
  // nonContentIds reports its id. If several Metaspace steps have such a piece, the last one wins.
  for (const SplitStep& s : preTokenizer) {
    if (s.kind != kMetaspace) continue;
    uint32_t node = 0;
    bool found = true;
    for (unsigned char b : s.replacement) {
      auto it = children.find((static_cast<uint64_t>(node) << 8) | b);
      found = it != children.end();
      if (!found) break;
      node = it->second;
    }
    if (found && nodes[node].id >= 0) boundaryId = nodes[node].id;
  }
  loaded = true;
  return true;
}

// Runs the steps in list order, each on the result of the one before, so the same steps in another
// order can give other text.
std::string UnigramTokenizer::normalize(const std::string& text) const {
  std::string s = utf8::sanitize(text);
  for (const TextStep& step : normalizer) {
    switch (step.kind) {
      case kNfkc:
        // COMPAT replaces compatibility forms, such as a fullwidth letter by the plain one, and
        // COMPOSE joins a base letter with its accent. The other three Unicode forms differ only
        // in these flags.
        s = mapUnicode(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        break;
      case kNfc:
        s = mapUnicode(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
        break;
      case kNfkd:
        s = mapUnicode(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
        break;
      case kNfd:
        s = mapUnicode(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        break;
      case kLowercase:
        s = lowercase(s);
        break;
      case kStrip:
        s = strip(s, step.left, step.right);
        break;
      case kReplace:
        s = replaceAll(s, step.from, step.to);
        break;
      case kReplaceRegex:
        try {
          // The pattern works on bytes, not characters: "." matches one byte of a multi-byte
          // character. In step.to, sequences such as $1 and $& are expanded. If matching throws,
          // the assignment never happens and s keeps its text.
          s = std::regex_replace(s, std::regex(step.from), step.to);
        } catch (const std::regex_error&) {
        }
        break;
      case kPrepend:
        // An empty text stays empty; otherwise the prefix alone would produce ids for no content.
        if (!s.empty()) s = step.to + s;
        break;
    }
  }
  return s;
}

// Finds the split of the word with the highest total score. best[i] is the best total for the
// first i bytes, from[i] is where the last span of that split starts, and piece[i] is its id. With
// a = -1, b = -2 and ab = -2.5, best[2] is first set to -2.5 from offset 0; a then b totals -3 and
// does not replace it, so ab is emitted.
void UnigramTokenizer::segmentWord(const std::string& word, std::vector<int64_t>& out) const {
  const size_t n = word.size();
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  constexpr int32_t kUnknown = -2;
  std::vector<double> best(n + 1, kNone);
  std::vector<uint32_t> from(n + 1, 0);
  std::vector<int32_t> piece(n + 1, kUnknown);
  best[0] = 0;
  for (size_t start = 0; start < n;) {
    // Spans start only at character boundaries, so start moves by whole characters. The clamp
    // keeps a character cut short from reaching past the arrays.
    const size_t charLen = std::min(charLength(static_cast<unsigned char>(word[start])), n - start);
    if (best[start] != kNone) {
      bool single = false;
      uint32_t node = 0;
      for (size_t pos = start; pos < n; ++pos) {
        auto it = children.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(word[pos]));
        if (it == children.end()) break;
        node = it->second;
        const Node& nd = nodes[node];
        // This node is only the inside of longer pieces, so go on: a piece may still end further
        // along.
        if (nd.id < 0) continue;
        const size_t end = pos + 1;
        if (end - start == charLen) single = true;
        const double score = best[start] + nd.score;
        // The strict comparison keeps the first of two equal totals, which is the one whose last
        // span starts earlier.
        if (score > best[end]) {
          best[end] = score;
          from[end] = static_cast<uint32_t>(start);
          piece[end] = nd.id;
        }
      }
      // No piece covers exactly this character, so add an unknown span for it. This makes each
      // character boundary reachable, and with them the end of the word, which the walk back
      // depends on.
      if (!single) {
        const size_t end = start + charLen;
        const double score = best[start] + unkScore;
        if (score > best[end]) {
          best[end] = score;
          from[end] = static_cast<uint32_t>(start);
          piece[end] = kUnknown;
        }
      }
    }
    start += charLen;
  }
  // Walk back from the end, then emit in text order.
  std::vector<std::pair<size_t, size_t>> spans;
  // from[end] is smaller than end for each span recorded, so the walk always reaches 0. It yields
  // the spans last to first, hence the reverse loop below.
  for (size_t end = n; end > 0; end = from[end]) spans.emplace_back(from[end], end);
  bool lastUnknown = false;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const int32_t id = piece[it->second];
    if (id != kUnknown) {
      out.push_back(id);
      lastUnknown = false;
      continue;
    }
    if (byteFallback) {
      // Bytes replace the unknown id only if each byte of the span has an id. For C3 A9 both
      // "<0xC3>" and "<0xA9>" are needed; if one is missing, the whole character is handled as
      // unknown.
      bool all = true;
      for (size_t k = it->first; k < it->second; ++k) all = all && byteIds[static_cast<unsigned char>(word[k])] >= 0;
      if (all) {
        for (size_t k = it->first; k < it->second; ++k) out.push_back(byteIds[static_cast<unsigned char>(word[k])]);
        lastUnknown = false;
        continue;
      }
    }
    if (unkId < 0 || lastUnknown) continue;  // consecutive unknowns become one
    out.push_back(unkId);
    lastUnknown = true;
  }
}

// Each pre-tokeniser step turns the list of parts into a new list, and the final parts are
// segmented one by one, so no piece can span two of them. With a Metaspace step that prepends and
// splits, "hi you" becomes "▁hi" and "▁you". Without any step the whole text is one word.
std::vector<int64_t> UnigramTokenizer::segment(const std::string& normalized) const {
  std::vector<std::string> parts;
  if (!normalized.empty()) parts.push_back(normalized);
  for (const SplitStep& step : preTokenizer) {
    std::vector<std::string> next;
    if (step.kind == kWhitespaceSplit) {
      for (const std::string& p : parts)
        for (std::string& w : splitWhitespace(p)) next.push_back(std::move(w));
    } else {
      const std::string& r = step.replacement;
      for (size_t i = 0; i < parts.size(); ++i) {
        // The word boundary marker goes before the text whatever it starts
        // with: a leading space becomes a second marker.
        std::string s = replaceAll(parts[i], " ", r);
        // kFirst marks only the first part of the current list, which matters when an earlier step
        // has already split the text.
        if (step.prepend == kAlways || (step.prepend == kFirst && i == 0)) s = r + s;
        if (!step.split) {
          next.push_back(std::move(s));
          continue;
        }
        size_t pos = 0;
        for (size_t hit = s.find(r, r.size()); hit != std::string::npos; hit = s.find(r, hit + r.size())) {
          if (hit > pos) next.push_back(s.substr(pos, hit - pos));
          // The next part starts at the marker, not after it, because the vocabulary's pieces are
          // matched with the marker in front.
          pos = hit;
        }
        if (pos < s.size()) next.push_back(s.substr(pos));
      }
    }
    parts.swap(next);
  }
  std::vector<int64_t> ids;
  ids.reserve(64);
  for (const std::string& p : parts) segmentWord(p, ids);
  return ids;
}

// Shortens the content rather than the special tokens. With maxLength 8, one prefix id, one suffix
// id and 10 content ids, 6 content ids are kept and the suffix still closes the list. A maxLength
// of zero or less gives an empty result.
std::vector<int64_t> UnigramTokenizer::encode(const std::string& text, int maxLength) const {
  std::vector<int64_t> content = segment(normalize(text));
  const size_t limit = maxLength > 0 ? static_cast<size_t>(maxLength) : 0;
  const size_t specials = prefixIds.size() + suffixIds.size();
  // The first test also protects the subtraction: with unsigned sizes, limit - specials would wrap
  // round to a huge number.
  if (specials <= limit && content.size() > limit - specials) content.resize(limit - specials);
  std::vector<int64_t> out;
  out.reserve(specials + content.size());
  out.insert(out.end(), prefixIds.begin(), prefixIds.end());
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), suffixIds.begin(), suffixIds.end());
  // Has an effect only when the special ids alone exceed the limit.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Starts from the control tokens and adds the unknown and boundary ids when they exist and aren't
// listed yet. loadModels hands the result to the embedder through Tokenizer. The order follows a
// hash set, so don't rely on it.
std::vector<int64_t> UnigramTokenizer::nonContentIds() const {
  std::vector<int64_t> ids = specialIds;
  for (int64_t id : {static_cast<int64_t>(unkId), static_cast<int64_t>(boundaryId)})
    if (id >= 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

}  // namespace mnemora
