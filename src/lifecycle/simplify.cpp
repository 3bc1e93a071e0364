// Rule-based shortening of memory texts in three levels: filler words and
// separators first, then the two most informative sentences, then a short
// head plus the Latin-script fragments (names, versions, identifiers) that
// tend to carry the meaning of Chinese technical notes.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "lifecycle/lifecycle.h"

namespace mnemora {
namespace {

// Longer words come before the single characters they contain ("就是" before
// "就"), so the order is part of the rule.
constexpr std::string_view kFillerWords[] = {
    "非常", "特别", "比较", "十分", "相当", "其实", "反正", "就是", "大概", "可能", "应该",
    "好像", "然后", "而且", "但是", "因为", "所以", "以及", "并且", "另外", "不过", "那么",
    "这样", "那种", "的",   "了",   "呢",   "吧",   "啊",   "呀",   "嘛",   "哦",   "嗯",
    "吗",   "很",   "太",   "都",   "就",   "还",   "又",   "也",   "和",   "与",   "或",
    "及",   "一个", "一些", "这个", "那个", "这些", "那些", "一下", "来说", "的话",
};
static_assert(std::size(kFillerWords) == 54);

constexpr std::string_view kSeparators[] = {" ", "\t", ",", "，"};
constexpr std::string_view kDelimiters[] = {"。", "；", ";"};
constexpr std::string_view kJoiner = "；";
constexpr size_t kHeadBytes = 24;

// Length of the character starting at i, judged from its first byte; a
// character that would run past the end counts as one byte.
size_t charLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return i + n > s.size() ? 1 : n;
}

template <size_t N>
bool isOneOf(std::string_view ch, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), ch) != std::end(set);
}

// Removes every occurrence left to right. Searching resumes where the removed
// word began, which never sees a match starting before that point, so one
// copying pass gives the same result as repeated in-place erasure.
std::string removeAll(const std::string& text, std::string_view word) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, from)) {
    out.append(text, from, at - from);
    from = at + word.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string levelOne(const std::string& text) {
  std::string stripped = text;
  for (std::string_view w : kFillerWords) stripped = removeAll(stripped, w);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size();) {
    size_t n = charLength(stripped, i);
    std::string_view ch(stripped.data() + i, n);
    if (isOneOf(ch, kSeparators)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(ch);
    }
    i += n;
  }
  return out;
}

std::vector<std::string_view> splitSentences(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = charLength(text, i);
    if (isOneOf(text.substr(i, n), kDelimiters)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Maximal runs of bytes below 0x80.
std::vector<std::string_view> asciiRuns(std::string_view s) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    runs.push_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

double sentenceScore(std::string_view s) {
  return static_cast<double>(s.size()) / 40.0 + 1.5 * static_cast<double>(asciiRuns(s).size());
}

std::string levelTwo(const std::vector<std::string_view>& sentences) {
  std::vector<size_t> order(sentences.size());
  std::vector<double> score(sentences.size());
  for (size_t i = 0; i < sentences.size(); ++i) {
    order[i] = i;
    score[i] = sentenceScore(sentences[i]);
  }
  // Stable, so equal scores keep text order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  size_t first = std::min(order[0], order[1]), second = std::max(order[0], order[1]);
  std::string out(sentences[first]);
  out += kJoiner;
  out += sentences[second];
  return out;
}

std::string levelThree(const std::vector<std::string_view>& sentences) {
  std::string_view head = sentences[0];
  size_t cut = 0;
  while (cut < head.size()) {
    size_t n = charLength(head, cut);
    if (cut + n > kHeadBytes) break;
    cut += n;
  }
  std::string out(head.substr(0, cut));
  for (size_t i = 1; i < sentences.size(); ++i) {
    for (std::string_view run : asciiRuns(sentences[i])) {
      out += ' ';
      out += run;
    }
  }
  return out;
}

}  // namespace

std::string simplifyText(const std::string& text, int level) {
  if (level <= 0 || text.empty()) return text;
  std::string one = levelOne(text);
  if (level == 1) return one;
  std::vector<std::string_view> sentences = splitSentences(one);
  if (sentences.size() < 2) return one;
  return level == 2 ? levelTwo(sentences) : levelThree(sentences);
}

}  // namespace mnemora
