#include <algorithm>
#include <cmath>

#include "retrieve/internal.h"

namespace mnemora {

void LexicalIndex::build(const std::vector<std::string>& texts, TextNormalizer normalize) {
  normalize_ = std::move(normalize);
  termIds_.clear();
  postingStart_.clear();
  postingDoc_.clear();
  postingCount_.clear();
  lengths_.assign(texts.size(), 0);

  // Pass 1: every document's distinct terms with their counts, in one flat
  // list; lastDoc/slot find a term already seen in the current document.
  std::vector<int32_t> pairTerm, pairCount;
  size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  pairTerm.reserve(bytes / 8);
  pairCount.reserve(bytes / 8);
  std::vector<size_t> docStart(texts.size() + 1, 0);
  std::vector<int32_t> lastDoc, slot;
  std::string normalized;
  for (size_t doc = 0; doc < texts.size(); ++doc) {
    docStart[doc] = pairTerm.size();
    const std::string* text = &texts[doc];
    if (normalize_) {
      normalized = normalize_(texts[doc]);
      text = &normalized;
    }
    int32_t length = 0;
    splitLexicalTerms(*text, [&](std::string_view term) {
      ++length;
      auto it = termIds_.find(term);
      int32_t id;
      if (it == termIds_.end()) {
        id = static_cast<int32_t>(termIds_.size());
        termIds_.emplace(std::string(term), id);
        lastDoc.push_back(-1);
        slot.push_back(0);
      } else {
        id = it->second;
      }
      if (lastDoc[id] != static_cast<int32_t>(doc)) {
        lastDoc[id] = static_cast<int32_t>(doc);
        slot[id] = static_cast<int32_t>(pairTerm.size() - docStart[doc]);
        pairTerm.push_back(id);
        pairCount.push_back(1);
      } else {
        ++pairCount[docStart[doc] + slot[id]];
      }
    });
    lengths_[doc] = length;
  }
  docStart[texts.size()] = pairTerm.size();

  // Pass 2: postings per term; documents are visited in order, so every
  // posting list comes out in ascending document order.
  const size_t terms = termIds_.size();
  postingStart_.assign(terms + 1, 0);
  for (int32_t t : pairTerm) ++postingStart_[t + 1];
  for (size_t t = 0; t < terms; ++t) postingStart_[t + 1] += postingStart_[t];
  postingDoc_.resize(pairTerm.size());
  postingCount_.resize(pairTerm.size());
  std::vector<uint32_t> fill(postingStart_.begin(), postingStart_.end() - 1);
  for (size_t doc = 0; doc < texts.size(); ++doc) {
    for (size_t p = docStart[doc]; p < docStart[doc + 1]; ++p) {
      const uint32_t at = fill[pairTerm[p]]++;
      postingDoc_[at] = static_cast<int32_t>(doc);
      postingCount_[at] = pairCount[p];
    }
  }

  int64_t total = 0;
  for (int32_t l : lengths_) total += l;
  averageLength_ = lengths_.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(lengths_.size());
}

int32_t LexicalIndex::termId(std::string_view term) const {
  auto it = termIds_.find(term);
  return it == termIds_.end() ? -1 : it->second;
}

int32_t LexicalIndex::documentFrequency(std::string_view term) const {
  const int32_t t = termId(term);
  return t < 0 ? 0 : static_cast<int32_t>(postingStart_[t + 1] - postingStart_[t]);
}

int32_t LexicalIndex::termCount(int32_t doc, std::string_view term) const {
  const int32_t t = termId(term);
  if (t < 0) return 0;
  auto first = postingDoc_.begin() + postingStart_[t], last = postingDoc_.begin() + postingStart_[t + 1];
  auto it = std::lower_bound(first, last, doc);
  return it != last && *it == doc ? postingCount_[it - postingDoc_.begin()] : 0;
}

std::vector<LexicalHit> LexicalIndex::searchUnordered(const std::string& query, double k1, double b) const {
  std::vector<LexicalHit> hits;
  const int32_t n = documentCount();
  if (n == 0) return hits;
  std::vector<int32_t> queryTerms;
  const std::string normalized = normalize_ ? normalize_(query) : query;
  splitLexicalTerms(normalized, [&](std::string_view term) { queryTerms.push_back(termId(term)); });
  if (queryTerms.empty()) return hits;

  // Each document accumulates its terms' contributions in query-term order,
  // exactly as a per-document pass over the query terms would.
  std::vector<double> score(n, 0.0);
  for (int32_t t : queryTerms) {
    if (t < 0) continue;
    const uint32_t first = postingStart_[t], last = postingStart_[t + 1];
    const int32_t f = static_cast<int32_t>(last - first);
    const double idf = std::log((n - f + 0.5) / (f + 0.5) + 1);
    for (uint32_t p = first; p < last; ++p) {
      const int32_t doc = postingDoc_[p], c = postingCount_[p], len = lengths_[doc];
      score[doc] += c * idf * (k1 + 1) / (c + k1 * (1 - b + b * len / averageLength_));
    }
  }
  for (int32_t doc = 0; doc < n; ++doc) {
    if (score[doc] > 0) hits.push_back({doc, score[doc]});
  }
  return hits;
}

std::vector<LexicalHit> LexicalIndex::search(const std::string& query, double k1, double b) const {
  std::vector<LexicalHit> hits = searchUnordered(query, k1, b);
  std::sort(hits.begin(), hits.end(),
            [](const LexicalHit& x, const LexicalHit& y) { return ranksBefore(x.score, x.index, y.score, y.index); });
  return hits;
}

}  // namespace mnemora
