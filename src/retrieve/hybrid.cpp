// The hybrid ranking: score fusion of a stemmed BM25 and the standardised
// cosine, widened along the write order when the store is a conversation.
#include <libstemmer.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "retrieve/internal.h"

namespace mnemora {
namespace {

// A general English stop-word list: function words that carry no topic.
const std::unordered_set<std::string_view>& stopWords() {
  // Built once on first use; the views point at literals that live as long as the program. Entries
  // are lower case because splitLexicalTerms lowers a word before handing it over.
  static const std::unordered_set<std::string_view> words = {
      "a",      "about",  "above",   "after",  "again",   "against", "all",      "am",     "an",     "and",
      "any",    "are",    "as",      "at",     "be",      "because", "been",     "before", "being",  "below",
      "between", "both",  "but",     "by",     "can",     "could",   "did",      "do",     "does",   "doing",
      "down",   "during", "each",    "few",    "for",     "from",    "further",  "had",    "has",    "have",
      "having", "he",     "her",     "here",   "hers",    "herself", "him",      "himself", "his",   "how",
      "i",      "if",     "in",      "into",   "is",      "it",      "its",      "itself", "just",   "me",
      "more",   "most",   "my",      "myself", "no",      "nor",     "not",      "now",    "of",     "off",
      "on",     "once",   "only",    "or",     "other",   "our",     "ours",     "ourselves", "out", "over",
      "own",    "same",   "she",     "should", "so",      "some",    "such",     "than",   "that",   "the",
      "their",  "theirs", "them",    "themselves", "then", "there",  "these",    "they",   "this",   "those",
      "through", "to",    "too",     "under",  "until",   "up",      "very",     "was",    "we",     "were",
      "what",   "when",   "where",   "which",  "while",   "who",     "whom",     "why",    "will",   "with",
      "would",  "you",    "your",    "yours",  "yourself", "yourselves"};
  return words;
}

struct StemmerFree {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// One Snowball stemmer per thread (a stemmer keeps state between calls).
sb_stemmer* englishStemmer() {
  // Created on a thread's first call and freed when that thread ends. The library returns null
  // when it cannot make the stemmer, so callers test the pointer and fall back to the unstemmed
  // word.
  thread_local std::unique_ptr<sb_stemmer, StemmerFree> stemmer(sb_stemmer_new("english", "UTF_8"));
  return stemmer.get();
}

bool endsWithQuestion(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
    --end;
  }
  if (end >= 1 && text[end - 1] == '?') return true;
  // The length test comes first because end - 3 would wrap around on a shorter text.
  return end >= 3 && text.compare(end - 3, 3, "\xEF\xBC\x9F") == 0;  // U+FF1F, the full-width mark
}

// Row scores for the query terms: BM25 over the weighted documents.
std::vector<double> lexicalScores(const HybridIndex& index, const std::vector<std::string>& terms,
                                  const HybridParams& p) {
  // A term that appears twice in the query is added twice, and a term no row holds adds nothing.
  std::vector<double> score(index.rows, 0.0);
  const double n = index.rows;
  for (const std::string& term : terms) {
    auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    const double f = static_cast<double>(it->second.size());
    // The 1 added inside the logarithm keeps the weight positive even for a term found in every
    // row: with n = 10, f = 10 gives about 0.05 and f = 1 about 1.99.
    const double idf = std::log((n - f + 0.5) / (f + 0.5) + 1.0);
    for (const auto& [row, w] : it->second) {
      // Rows longer than average get a larger norm and so a smaller score. At exactly average
      // length norm equals k1, and a weight of 1 then scores just idf.
      const double norm = p.k1 * (1.0 - p.b + p.b * index.lengths[row] / index.averageLength);
      score[row] += w * idf * (p.k1 + 1.0) / (w + norm);
    }
  }
  return score;
}

// The cosines standardised over every row: (cos - mean) / std, 0 when all
// are equal.
std::vector<double> standardised(std::span<const float> cos) {
  const int32_t n = static_cast<int32_t>(cos.size());
  double sum = 0.0, squares = 0.0;
  for (float c : cos) sum += c;
  const double mean = n > 0 ? sum / n : 0.0;
  for (float c : cos) squares += (c - mean) * (c - mean);
  const double sd = n > 0 ? std::sqrt(squares / n) : 0.0;
  std::vector<double> z(n, 0.0);
  // Without this threshold, cosines that differ only by rounding would be blown up into large
  // scores. A NaN deviation fails the test too and leaves all zeros.
  if (sd > 1e-12) {
    for (int32_t i = 0; i < n; ++i) z[i] = (cos[i] - mean) / sd;
  }
  return z;
}

// Returns up to count row numbers, best first. An empty mask admits every row, while rows past the
// end of a shorter mask are left out.
std::vector<int32_t> bestRows(const std::vector<double>& score, std::span<const uint8_t> candidate, size_t count) {
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < static_cast<int32_t>(score.size()); ++i) {
    if (candidate.empty() || (i < static_cast<int32_t>(candidate.size()) && candidate[i])) rows.push_back(i);
  }
  // Equal scores fall back to the lower row number, so the order is fully determined and
  // repeatable.
  auto before = [&](int32_t a, int32_t b) { return ranksBefore(score[a], a, score[b], b); };
  if (rows.size() > count) {
    std::partial_sort(rows.begin(), rows.begin() + count, rows.end(), before);
    rows.resize(count);
  } else {
    std::sort(rows.begin(), rows.end(), before);
  }
  return rows;
}

}  // namespace

// Matches the exact lower-case names; on any other text mode keeps the value the caller gave it.
bool parseRankingMode(std::string_view text, RankingMode& mode) {
  if (text == "rrf") {
    mode = RankingMode::Rrf;
    return true;
  }
  if (text == "hybrid") {
    mode = RankingMode::Hybrid;
    return true;
  }
  return false;
}

// Removes every ranking flag from args, valid or not, and keeps the other arguments in order. The
// last valid flag decides mode, while bad reports the first invalid value: foo followed by rrf
// sets Rrf, puts foo in bad and returns false.
bool takeRankingFlag(std::vector<std::string>& args, RankingMode& mode, std::string& bad) {
  constexpr std::string_view kFlag = "--ranking=";
  bool ok = true;
  std::vector<std::string> kept;
  for (std::string& a : args) {
    if (a.compare(0, kFlag.size(), kFlag) != 0) {
      kept.push_back(std::move(a));
      continue;
    }
    const std::string value = a.substr(kFlag.size());
    // The parse stands before the ok test so that a valid flag after a bad one still takes effect.
    if (!parseRankingMode(value, mode) && ok) {
      ok = false;
      bad = value;
    }
  }
  args = std::move(kept);
  return ok;
}

std::string stemEnglish(std::string_view word) {
  sb_stemmer* stemmer = englishStemmer();
  const sb_symbol* s = stemmer ? sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                                 static_cast<int>(word.size()))
                               : nullptr;
  if (!s) return std::string(word);
  // The stem lies in a buffer the stemmer owns and reuses on its next call, so it is copied out
  // here; the length refers to the latest stem only.
  return std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(sb_stemmer_length(stemmer)));
}

// Index and query texts both pass through here, which is what makes their terms comparable.
// Repeats are kept, since the index builder counts them as term frequency.
std::vector<std::string> hybridTerms(const std::string& normalizedText) {
  std::vector<std::string> terms;
  sb_stemmer* stemmer = englishStemmer();
  const auto& stop = stopWords();
  splitLexicalTerms(normalizedText, [&](std::string_view t) {
    // Reading t[0] needs no length check: the splitter emits words of at least two characters and
    // ideograph pairs of six bytes. Pairs skip the stop list and the stemmer, which are for
    // English.
    if (static_cast<unsigned char>(t[0]) >= 0x80) {  // a pair of ideographs
      terms.emplace_back(t);
      return;
    }
    // Stop words are looked up before stemming because the list holds unstemmed forms.
    if (stop.count(t)) return;
    const sb_symbol* s = stemmer ? sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(t.data()),
                                                   static_cast<int>(t.size()))
                                 : nullptr;
    if (s) {
      terms.emplace_back(reinterpret_cast<const char*>(s), static_cast<size_t>(sb_stemmer_length(stemmer)));
    } else {
      terms.emplace_back(t);
    }
  });
  return terms;
}

// Returns the byte offset just past the opening sentence, or 0 when there is none or nothing but
// white space follows it. "Hi. Bye" gives 3, "Hi. " gives 0. Leading white space is skipped first,
// so a real end is always above 0.
size_t openingSentenceEnd(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;  // leading blank lines open nothing
  size_t end = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {  // a line of its own: a title or a heading
      end = i;
      break;
    }
    // The mark must be followed by white space, so the point in 3.5 does not end a sentence.
    if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() && space(text[i + 1])) {
      end = i + 1;
      break;
    }
    // These three-byte marks end a sentence without a space after them, and the end is placed
    // behind the whole mark.
    if (text.compare(i, 3, "\xE3\x80\x82") == 0 || text.compare(i, 3, "\xEF\xBC\x81") == 0 ||
        text.compare(i, 3, "\xEF\xBC\x9F") == 0) {
      end = i + 3;
      break;
    }
  }
  if (end == 0) return 0;
  // A text that is all opening gets 0, otherwise every one of its terms would earn the opening
  // bonus.
  for (size_t k = end; k < text.size(); ++k) {
    if (!space(text[k])) return end;
  }
  return 0;
}

// Measures how often rows next to each other in write order are more alike than a typical random
// pair. Unrelated neighbours beat the median about half the time, which maps to 0; a store whose
// neighbours share topics moves towards 1.
double conversationStrength(const VectorMatrix& vectors, std::span<const int32_t> byOrder) {
  const int64_t n = static_cast<int64_t>(byOrder.size());
  // Too few rows give no usable share, and the second test keeps the row numbers in byOrder within
  // the matrix.
  if (n < 8 || vectors.rows() < n) return 0.0;
  // Sampled pairs from a fixed generator, so a store always gets the same value.
  const int32_t samples = 4096;
  std::vector<float> sampled(samples);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 31 bits, as the low bits of such a generator repeat with short
    // periods.
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(n));
  };
  for (int32_t k = 0; k < samples; ++k) {
    const int32_t a = next(), b = next();
    sampled[k] = vectors.dotRows(byOrder[a], byOrder[b]);
  }
  // Only the middle element has to be in its sorted place, so a full sort is not needed.
  std::nth_element(sampled.begin(), sampled.begin() + samples / 2, sampled.end());
  const float median = sampled[samples / 2];
  int64_t above = 0;
  for (int64_t i = 0; i + 1 < n; ++i) {
    // The comparison is strict, so a store of identical vectors counts no pair and gets strength
    // 0.
    if (vectors.dotRows(byOrder[i], byOrder[i + 1]) > median) ++above;
  }
  const double share = static_cast<double>(above) / static_cast<double>(n - 1);
  // A share of 0.55 or less gives 0, 0.60 gives about 0.5, and 0.65 or more gives 1.
  return std::clamp((share - 0.55) / 0.10, 0.0, 1.0);
}

HybridIndex buildHybridIndex(const std::vector<std::string>& texts, std::span<const int64_t> created,
                             const VectorMatrix& vectors, TextNormalizer normalize, const HybridParams& p) {
  HybridIndex index;
  const int32_t n = static_cast<int32_t>(texts.size());
  index.rows = n;
  index.byOrder.resize(n);
  for (int32_t i = 0; i < n; ++i) index.byOrder[i] = i;
  // Without one time per row the write order is simply the row order. The stable sort keeps rows
  // with equal times in row order.
  if (static_cast<int32_t>(created.size()) == n) {
    std::stable_sort(index.byOrder.begin(), index.byOrder.end(),
                     [&](int32_t a, int32_t b) { return created[a] < created[b]; });
  }
  index.position.resize(n);
  // The inverse of byOrder: times 30, 10, 20 give byOrder 1, 2, 0 and position 2, 0, 1.
  for (int32_t k = 0; k < n; ++k) index.position[index.byOrder[k]] = k;
  // Must be set before the opening weight and the neighbour weights below, which both depend on
  // it.
  index.conversation = conversationStrength(vectors, index.byOrder);

  std::vector<std::vector<std::string>> terms(n);
  std::vector<std::vector<std::string>> opening(n);
  // The opening bonus fades as the store looks more like a conversation and vanishes at strength
  // 1, where openings are not even split.
  const float openingWeight = static_cast<float>(p.openingWeight * (1.0 - index.conversation));
  index.question.resize(n);
  for (int32_t i = 0; i < n; ++i) {
    // Terms of all rows are gathered before any weights are summed, because a row also draws on
    // rows that come later.
    terms[i] = hybridTerms(normalize ? normalize(texts[i]) : texts[i]);
    index.question[i] = endsWithQuestion(texts[i]) ? 1 : 0;
    const size_t end = openingWeight > 0.0f ? openingSentenceEnd(texts[i]) : 0;
    if (end > 0) {
      const std::string first = texts[i].substr(0, end);
      opening[i] = hybridTerms(normalize ? normalize(first) : first);
    }
  }
  index.lengths.assign(n, 0.0f);
  double total = 0.0;
  std::unordered_map<std::string, float> weights;
  for (int32_t i = 0; i < n; ++i) {
    weights.clear();
    for (const std::string& t : terms[i]) weights[t] += 1.0f;
    // Opening terms were already counted with the full text, so a word used once, in the opening,
    // ends at 1 + openingWeight.
    for (const std::string& t : opening[i]) weights[t] += openingWeight;
    if (index.conversation > 0.0) {
      const int32_t at = index.position[i];
      for (int32_t d = 1; d <= p.window; ++d) {
        // The share falls with distance: a row two steps away adds half of what a direct neighbour
        // adds.
        const float w = static_cast<float>(index.conversation * p.neighbourWeight / d);
        for (int32_t side : {at - d, at + d}) {
          if (side < 0 || side >= n) continue;
          // Neighbours lend their own terms only, never what they borrowed themselves, so text
          // spreads no further than the window.
          for (const std::string& t : terms[index.byOrder[side]]) weights[t] += w;
        }
      }
    }
    // Postings in term order, so equal inputs build equal indexes.
    std::vector<std::pair<std::string_view, float>> sorted(weights.begin(), weights.end());
    // The views point at the keys of weights, which must stay untouched until this row's postings
    // are written. The fixed order also makes the float sum of the length repeatable.
    std::sort(sorted.begin(), sorted.end());
    float length = 0.0f;
    for (const auto& [t, w] : sorted) {
      index.postings[std::string(t)].emplace_back(i, w);
      length += w;
    }
    index.lengths[i] = length;
    total += length;
  }
  // The fallback of 1 keeps the division by averageLength in lexicalScores defined when no row has
  // terms.
  index.averageLength = n > 0 && total > 0.0 ? total / n : 1.0;
  return index;
}

// Scores every row, then picks among the candidates. The matrix must have exactly as many rows as
// the index, and a mask that is not empty needs an entry for each row, as it is read by row number
// below.
std::vector<HybridHit> rankHybrid(const HybridIndex& index, const VectorMatrix& vectors, const std::string& queryText,
                                  std::span<const float> queryVector, std::span<const uint8_t> candidate,
                                  int32_t count, TextNormalizer normalize, std::span<const float> queryCosines,
                                  const HybridParams& p) {
  const int32_t n = index.rows;
  if (n == 0 || count <= 0 || vectors.rows() != n) return {};
  std::vector<double> lexical = lexicalScores(index, hybridTerms(normalize ? normalize(queryText) : queryText), p);
  // The best candidate's lexical score becomes 1, so rows outside the mask do not set the scale
  // and may themselves exceed 1.
  double top = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    if (candidate.empty() || candidate[i]) top = std::max(top, lexical[i]);
  }
  // When no candidate matches a query term there is nothing to scale by, and the cosines alone
  // order the candidates.
  if (top > 0.0) {
    for (double& s : lexical) s /= top;
  }

  std::vector<float> cos(n, 0.0f);
  // Fills cos unless it already holds the query's cosines, then adds the weighted standardised
  // values to the lexical scores. The mean and deviation cover all rows, not just candidates.
  auto fuse = [&](std::span<const float> q, bool known) {
    if (!known) vectors.dotAll(q, cos.data());
    const std::vector<double> z = standardised(cos);
    std::vector<double> score(n);
    for (int32_t i = 0; i < n; ++i) score[i] = lexical[i] + p.denseWeight * z[i];
    return score;
  };
  const bool given = static_cast<int32_t>(queryCosines.size()) == n;
  if (given) std::copy(queryCosines.begin(), queryCosines.end(), cos.begin());
  std::vector<double> score = fuse(queryVector, given);

  // Feedback: the query vector moves towards its best memories.
  if (p.feedbackDocs > 0 && !queryVector.empty() && static_cast<int32_t>(queryVector.size()) == vectors.width()) {
    const std::vector<int32_t> best = bestRows(score, candidate, static_cast<size_t>(p.feedbackDocs));
    if (!best.empty()) {
      std::vector<float> q(queryVector.begin(), queryVector.end());
      // Each of the best rows adds an equal part, so with three rows the query gains
      // feedbackWeight times their mean. The sum is not normalised again; standardising the
      // cosines cancels its length.
      const float share = static_cast<float>(p.feedbackWeight / static_cast<double>(best.size()));
      for (int32_t row : best) {
        const std::vector<float> v = vectors.row(row);
        if (v.size() != q.size()) continue;
        for (size_t d = 0; d < q.size(); ++d) q[d] += share * v[d];
      }
      // The moved query has no cosines yet, so they are computed anew over the old ones; the
      // lexical part stays as it was.
      score = fuse(q, false);
    }
  }

  // In a conversation the answer follows the question.
  if (index.conversation > 0.0) {
    // Changes go to a copy so that each row reads its predecessor's original score; otherwise a
    // run of questions would pass a score on down the chain.
    std::vector<double> widened(score);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t at = index.position[i];
      if (at > 0) {
        const int32_t prev = index.byOrder[at - 1];
        // With strength 1 and a questionPass of 0.5, a question scoring 2.0 adds 1.0 to the row
        // written right after it. The question need not be a candidate itself.
        if (index.question[prev]) widened[i] += index.conversation * p.questionPass * score[prev];
      }
      if (index.question[i]) widened[i] -= index.conversation * p.questionCost;
    }
    score = std::move(widened);
  }

  std::vector<HybridHit> hits;
  // The mask is applied again here, so hits hold candidates only, best first, and may be fewer
  // than count.
  for (int32_t row : bestRows(score, candidate, static_cast<size_t>(count))) hits.push_back({row, score[row]});
  return hits;
}

}  // namespace mnemora
