#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "retrieve/internal.h"

namespace mnemora {

namespace {

constexpr uint32_t kCountMask = 0xFF;  // the low 8 bits; all set: a big count

uint32_t packPosting(int32_t doc, int32_t count) {
  return static_cast<uint32_t>(doc) << 8 | static_cast<uint32_t>(std::min<int32_t>(count, kCountMask));
}
int32_t postingDoc(uint32_t p) { return static_cast<int32_t>(p >> 8); }
uint64_t bigCountKey(int32_t term, int32_t doc) {
  return static_cast<uint64_t>(static_cast<uint32_t>(term)) << 32 | static_cast<uint32_t>(doc);
}
// The first posting of a list at or after document `doc`.
template <typename List>
auto firstAtOrAfter(List& list, int32_t doc) {
  return std::lower_bound(list.begin(), list.end(), doc, [](uint32_t p, int32_t d) { return postingDoc(p) < d; });
}

// A range of documents read into their distinct terms: (term, count) pairs
// document by document, the terms numbered by first appearance in the range.
struct RangeTerms {
  std::vector<std::string_view> names;  // by range term number; views into the dictionary's keys
  std::vector<int32_t> pairTerm, pairCount;
  std::vector<size_t> docStart;  // per document of the range, and the end
};

template <typename Dictionary>
void readRange(const std::vector<std::string>& texts, size_t first, size_t last, const TextNormalizer& normalize,
               Dictionary& ids, std::vector<int32_t>& lengths, RangeTerms& out) {
  size_t bytes = 0;
  for (size_t doc = first; doc < last; ++doc) bytes += texts[doc].size();
  out.pairTerm.reserve(bytes / 8);
  out.pairCount.reserve(bytes / 8);
  out.docStart.assign(last - first + 1, 0);
  // lastDoc/slot find a term already seen in the current document.
  std::vector<int32_t> lastDoc, slot;
  std::string normalized;
  for (size_t doc = first; doc < last; ++doc) {
    const size_t start = out.pairTerm.size();
    out.docStart[doc - first] = start;
    const std::string* text = &texts[doc];
    if (normalize) {
      normalized = normalize(texts[doc]);
      text = &normalized;
    }
    int32_t length = 0;
    splitLexicalTerms(*text, [&](std::string_view term) {
      ++length;
      auto it = ids.find(term);
      int32_t id;
      if (it == ids.end()) {
        id = static_cast<int32_t>(out.names.size());
        it = ids.emplace(std::string(term), id).first;
        out.names.push_back(it->first);
        lastDoc.push_back(-1);
        slot.push_back(0);
      } else {
        id = it->second;
      }
      if (lastDoc[id] != static_cast<int32_t>(doc)) {
        lastDoc[id] = static_cast<int32_t>(doc);
        slot[id] = static_cast<int32_t>(out.pairTerm.size() - start);
        out.pairTerm.push_back(id);
        out.pairCount.push_back(1);
      } else {
        ++out.pairCount[start + slot[id]];
      }
    });
    lengths[doc] = length;
  }
  out.docStart[last - first] = out.pairTerm.size();
}

}  // namespace

void LexicalIndex::build(const std::vector<std::string>& texts, TextNormalizer normalize) {
  normalize_ = std::move(normalize);
  termIds_.clear();
  postings_.clear();
  bigCounts_.clear();
  lengths_.assign(texts.size(), 0);

  // Pass 1: every document's distinct terms with their counts. A large list
  // is read in two halves at once, the second with a dictionary of its own;
  // its terms then join the first half's in the order they first appear, so
  // every term gets the number a single pass would give it.
  const size_t n = texts.size();
  const size_t half = n >= static_cast<size_t>(kParallelRows) && hardwareThreads() > 1 ? n / 2 : n;
  RangeTerms ranges[2];
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> secondIds;
  runParts(half < n ? 2 : 1, [&](int part) {
    if (part == 0) {
      readRange(texts, 0, half, normalize_, termIds_, lengths_, ranges[0]);
    } else {
      readRange(texts, half, n, normalize_, secondIds, lengths_, ranges[1]);
    }
  });
  std::vector<int32_t> secondToId(ranges[1].names.size());
  for (size_t t = 0; t < ranges[1].names.size(); ++t) {
    auto it = termIds_.find(ranges[1].names[t]);
    if (it != termIds_.end()) {
      secondToId[t] = it->second;
    } else {
      // The key moves over as is: the views in `names` stay valid.
      auto node = secondIds.extract(secondIds.find(ranges[1].names[t]));
      node.mapped() = secondToId[t] = static_cast<int32_t>(termIds_.size());
      termIds_.insert(std::move(node));
    }
  }
  for (int32_t& t : ranges[1].pairTerm) t = secondToId[t];

  // Pass 2: postings per term; documents are visited in order, so every
  // posting list comes out in ascending document order.
  const size_t terms = termIds_.size();
  std::vector<uint32_t> sizes(terms, 0);
  // Every (document, term, count) of the documents that hold postings, in
  // document order: once to size the lists, once to fill them.
  const size_t indexed = std::min(n, static_cast<size_t>(kMaxLexicalDocuments));
  auto forEachPair = [&](auto&& take) {
    for (int r = 0; r < 2; ++r) {
      const size_t first = r == 0 ? 0 : half;
      const RangeTerms& range = ranges[r];
      for (size_t doc = 0; doc + 1 < range.docStart.size() && first + doc < indexed; ++doc) {
        for (size_t p = range.docStart[doc]; p < range.docStart[doc + 1]; ++p) {
          take(static_cast<int32_t>(first + doc), range.pairTerm[p], range.pairCount[p]);
        }
      }
    }
  };
  forEachPair([&](int32_t, int32_t t, int32_t) { ++sizes[t]; });
  postings_.assign(terms, {});
  for (size_t t = 0; t < terms; ++t) postings_[t].reserve(sizes[t]);
  forEachPair([&](int32_t d, int32_t t, int32_t count) {
    postings_[t].push_back(packPosting(d, count));
    if (count >= static_cast<int32_t>(kCountMask)) bigCounts_[bigCountKey(t, d)] = count;
  });

  totalLength_ = 0;
  longestDocument_ = 0;
  for (int32_t l : lengths_) {
    totalLength_ += l;
    longestDocument_ = std::max(longestDocument_, l);
  }
  updateAverage();
}

void LexicalIndex::updateAverage() {
  averageLength_ =
      lengths_.empty() ? 1.0 : static_cast<double>(totalLength_) / static_cast<double>(lengths_.size());
}

int32_t LexicalIndex::countTerms(const std::string& text, std::vector<std::pair<std::string, int32_t>>& terms) const {
  const std::string normalized = normalize_ ? normalize_(text) : text;
  int32_t length = 0;
  std::vector<std::string> order;
  std::unordered_map<std::string, int32_t> counts;
  splitLexicalTerms(normalized, [&](std::string_view term) {
    ++length;
    auto [it, fresh] = counts.try_emplace(std::string(term), 0);
    if (fresh) order.push_back(it->first);
    ++it->second;
  });
  terms.clear();
  for (const std::string& t : order) terms.emplace_back(t, counts[t]);
  return length;
}

int32_t LexicalIndex::postingCount(int32_t term, Posting p) const {
  const uint32_t count = p & kCountMask;
  if (count < kCountMask) return static_cast<int32_t>(count);
  auto it = bigCounts_.find(bigCountKey(term, postingDoc(p)));
  return it == bigCounts_.end() ? static_cast<int32_t>(count) : it->second;
}

void LexicalIndex::renumber(int32_t from, int32_t delta) {
  for (std::vector<Posting>& list : postings_) {
    auto it = firstAtOrAfter(list, from);
    const auto start = it;
    for (; it != list.end(); ++it) *it = packPosting(postingDoc(*it) + delta, static_cast<int32_t>(*it & kCountMask));
    // A document pushed past the last that can hold postings leaves them.
    while (it != start && postingDoc(*(it - 1)) >= kMaxLexicalDocuments) --it;
    list.erase(it, list.end());
  }
  if (bigCounts_.empty()) return;
  std::unordered_map<uint64_t, int32_t> moved;
  for (const auto& [key, count] : bigCounts_) {
    const int32_t doc = static_cast<int32_t>(key & 0xFFFFFFFFu), term = static_cast<int32_t>(key >> 32);
    const int32_t now = doc >= from ? doc + delta : doc;
    if (now < kMaxLexicalDocuments) moved[bigCountKey(term, now)] = count;
  }
  bigCounts_ = std::move(moved);
}

void LexicalIndex::insertDocument(int32_t at, const std::string& text) {
  std::vector<std::pair<std::string, int32_t>> terms;
  const int32_t length = countTerms(text, terms);
  if (at < documentCount()) renumber(at, 1);
  if (at < kMaxLexicalDocuments) {
    for (const auto& [term, count] : terms) {
      auto it = termIds_.find(std::string_view(term));
      int32_t id;
      if (it == termIds_.end()) {
        id = static_cast<int32_t>(postings_.size());
        termIds_.emplace(term, id);
        postings_.emplace_back();
      } else {
        id = it->second;
      }
      std::vector<Posting>& list = postings_[id];
      list.insert(firstAtOrAfter(list, at), packPosting(at, count));
      if (count >= static_cast<int32_t>(kCountMask)) bigCounts_[bigCountKey(id, at)] = count;
    }
  }
  lengths_.insert(lengths_.begin() + at, length);
  totalLength_ += length;
  longestDocument_ = std::max(longestDocument_, length);
  updateAverage();
}

void LexicalIndex::eraseDocument(int32_t at, const std::string& text) {
  std::vector<std::pair<std::string, int32_t>> terms;
  countTerms(text, terms);
  for (const auto& [term, count] : terms) {
    auto it = termIds_.find(std::string_view(term));
    if (it == termIds_.end()) continue;
    std::vector<Posting>& list = postings_[it->second];
    auto pos = firstAtOrAfter(list, at);
    if (pos != list.end() && postingDoc(*pos) == at) {
      if ((*pos & kCountMask) == kCountMask) bigCounts_.erase(bigCountKey(it->second, at));
      list.erase(pos);
    }
    if (list.empty()) {
      std::vector<Posting>().swap(list);
      termIds_.erase(it);
    }
  }
  totalLength_ -= lengths_[at];
  lengths_.erase(lengths_.begin() + at);
  renumber(at + 1, -1);
  updateAverage();
}

int32_t LexicalIndex::termId(std::string_view term) const {
  auto it = termIds_.find(term);
  return it == termIds_.end() ? -1 : it->second;
}

int32_t LexicalIndex::documentFrequency(std::string_view term) const {
  const int32_t t = termId(term);
  return t < 0 ? 0 : static_cast<int32_t>(postings_[t].size());
}

int32_t LexicalIndex::termCount(int32_t doc, std::string_view term) const {
  const int32_t t = termId(term);
  if (t < 0) return 0;
  const std::vector<Posting>& list = postings_[t];
  auto it = firstAtOrAfter(list, doc);
  return it != list.end() && postingDoc(*it) == doc ? postingCount(t, *it) : 0;
}

std::vector<LexicalHit> LexicalIndex::searchUnordered(const std::string& query, double k1, double b) const {
  std::vector<LexicalHit> hits;
  const int32_t n = documentCount();
  if (n == 0) return hits;
  std::vector<int32_t> queryTerms;
  const std::string normalized = normalize_ ? normalize_(query) : query;
  splitLexicalTerms(normalized, [&](std::string_view term) { queryTerms.push_back(termId(term)); });
  if (queryTerms.empty()) return hits;

  // The length part of a denominator depends on the document's length
  // alone: it is computed once per length up to a bound (the same
  // expression, so the same value), past it per posting.
  auto lengthPart = [&](int32_t len) { return k1 * (1 - b + b * len / averageLength_); };
  std::vector<double> byLength(static_cast<size_t>(std::min(longestDocument_, kLengthTable) + 1));
  for (size_t len = 0; len < byLength.size(); ++len) byLength[len] = lengthPart(static_cast<int32_t>(len));

  // Each document accumulates its terms' contributions in query-term order,
  // exactly as a per-document pass over the query terms would. A term with
  // many postings has the contribution of each small count at each tabled
  // length worked out once (the same expression, so the same value), which
  // spares most postings their division.
  constexpr int32_t kCountTable = 3;
  const size_t lengths = byLength.size();
  std::vector<double> byCount;
  auto contribution = [&](int32_t c, double idf, double part) { return c * idf * (k1 + 1) / (c + part); };
  std::vector<double> score(n, 0.0);
  for (int32_t t : queryTerms) {
    if (t < 0) continue;
    const std::vector<Posting>& list = postings_[t];
    const int32_t f = static_cast<int32_t>(list.size());
    const double idf = std::log((n - f + 0.5) / (f + 0.5) + 1);
    const bool tabled = list.size() >= 2 * kCountTable * lengths;
    if (tabled) {
      byCount.resize(kCountTable * lengths);
      for (int32_t c = 1; c <= kCountTable; ++c) {
        for (size_t len = 0; len < lengths; ++len) {
          byCount[(c - 1) * lengths + len] = contribution(c, idf, byLength[len]);
        }
      }
    }
    for (const Posting p : list) {
      const int32_t doc = postingDoc(p), len = lengths_[doc];
      const int32_t c = postingCount(t, p);
      if (tabled && c >= 1 && c <= kCountTable && static_cast<size_t>(len) < lengths) {
        score[doc] += byCount[(c - 1) * lengths + len];
        continue;
      }
      const double part = static_cast<size_t>(len) < lengths ? byLength[len] : lengthPart(len);
      score[doc] += contribution(c, idf, part);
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
