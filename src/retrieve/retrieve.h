// Retrieval: dense ranking (cosine weighted with importance and recency),
// the lexical BM25 index, reciprocal rank fusion, diversity selection,
// association activation over the edge graph, and the text of the `query`
// command. Also the two derivations the index rebuild writes besides its
// rows: similarity edges and alias terms.
//
// Everything here is pure computation over lists held in memory; nothing
// touches the database or the files. Equal scores always keep the earlier
// position first, so every ranking is deterministic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/index.h"
#include "store/store.h"

namespace mnemora {

// ---- Vectors ----

// Sixteen rows side by side: dimension d of a block of rows is one Lane16.
constexpr int kLanes = 16;
struct alignas(64) Lane16 {
  float v[kLanes];
};

// Sixteen rows side by side, sixteen bits of each: dimension d of a block of
// rows as one Word16.
struct alignas(32) Word16 {
  uint16_t v[kLanes];
};

// Embedding vectors held contiguously, built once and reused by every query,
// in blocks of sixteen rows (dimension-major inside a block), each float kept
// as two 16-bit halves in two arrays: its high half (the leading 16 bits,
// rounded to nearest: a float with 8 significant bits and the full exponent
// range) and its low half (the trailing 16 bits), from which the float comes
// back exactly. A scan of the high halves alone (half the bytes of the
// floats) bounds every dot product; exact dot products, summed in 32-bit
// floats in dimension order exactly like a plain loop, read both halves and
// are computed only where a ranking needs them. No float is held twice.
class VectorMatrix {
 public:
  VectorMatrix() = default;
  static VectorMatrix fromEntries(const std::vector<IndexEntry>& rows);
  static VectorMatrix fromVectors(const std::vector<std::vector<float>>& vectors);

  // Row by row, for a loader that streams the vectors: beginRows (with the
  // expected count, to size the storage once), appendRow for every row in
  // order, endRows. The result equals fromVectors over the same list.
  void beginRows(int32_t expectedRows);
  void appendRow(const std::vector<float>& vector);
  void endRows();

  // Inserts a row before row `at` (at == rows() appends) or removes row
  // `at`; later rows move by one. The result equals a matrix built afresh
  // from the changed list of vectors.
  void insertRow(int32_t at, const std::vector<float>& vector);
  void eraseRow(int32_t at);

  int32_t rows() const { return rows_; }
  int32_t width() const { return width_; }
  // Length of row i's own vector (0 when it has none or is no row).
  int32_t rowWidth(int32_t i) const { return i < 0 || i >= rows_ ? 0 : rowWidth_[i]; }
  // Row i as a plain vector (empty when it has none or is no row).
  std::vector<float> row(int32_t i) const;

  // out[i] = dot(query, row i) for every row; 0 where either is empty or the
  // lengths differ. out must hold rows() floats.
  void dotAll(std::span<const float> query, float* out) const;
  // The same for the listed rows only: out[k] for rows[k].
  void dotRows(std::span<const float> query, std::span<const int32_t> rows, float* out) const;
  // dot(query, row i) with the same rule.
  float dot(std::span<const float> query, int32_t i) const;
  // dot(row i, row j) with the same rule.
  float dotRows(int32_t i, int32_t j) const;

 private:
  friend struct VectorMatrixAccess;
  void build(const std::vector<const std::vector<float>*>& vectors);
  // beginRows with the width fixed beforehand (0: the first row's length).
  void beginRowsOfWidth(int32_t expectedRows, int32_t width);
  // Room for this many rows of the width, asked to sit in large pages.
  void reserveCells(size_t rows);
  // Whether a row can be inserted in place: a row of the matrix width whose
  // high halves are all finite, into a matrix of such rows only.
  bool plainRow(const std::vector<float>& vector) const;
  void rebuildWith(int32_t at, const std::vector<float>* inserted);
  bool inMatrix(int32_t i) const { return width_ > 0 && rowWidth_[i] == width_ && other_[i] < 0; }
  size_t cellAt(int32_t i, int32_t d) const { return static_cast<size_t>(i / kLanes) * width_ + d; }
  float cell(int32_t i, int32_t d) const;
  void setCell(int32_t i, int32_t d, float x);
  // Row `to` takes row `from`'s values (both within the storage).
  void moveCell(int32_t to, int32_t from, int32_t d);
  // Lanes [lane, lane + count) of every dimension of block `block` move by
  // `shift` lanes within the block.
  void shiftLanes(int32_t block, int lane, int count, int shift);

  int32_t rows_ = 0;
  int32_t width_ = 0;
  // Row i, dimension d at [(i / kLanes) * width_ + d].v[i % kLanes] of both
  // arrays; zeros for rows outside the matrix and for the padding of the
  // last block.
  std::vector<Word16> high_;
  std::vector<Word16> low_;
  std::vector<int32_t> rowWidth_;        // own length of every row
  std::vector<int32_t> other_;           // row -> index into otherVectors_, -1 if none
  std::vector<float> coarseError_;       // every row's factor of the coarse bound
  std::vector<std::vector<float>> otherVectors_;  // rows whose length is not width_
  // Rows without a vector, of another length, or with a high half that is
  // not finite (an infinity, a NaN, a float near the largest): the high
  // halves bound nothing for them.
  std::vector<int32_t> special_;
  // While rows are appended: every length seen as (length, count, first row).
  struct LengthSeen {
    size_t length;
    int64_t count;
    int32_t first;
  };
  std::vector<LengthSeen> lengthsSeen_;
};

// ---- Dense ranking ----

struct ScoreWeights {
  double ar = 0.05;    // recency
  double ai = 0.2;     // importance
  double arel = 1.0;   // cosine relevance
  double tau = 168.0;  // recency time constant, hours
};

// One candidate for rankDense: importance, age in hours, embedding.
struct DenseCandidate {
  float importance = 0.0f;
  double ageHours = 0.0;
  std::span<const float> vector;
};

struct DenseHit {
  int32_t index = 0;
  double score = 0.0;
};

// Age of an index row: hours since its last read, a future time counting 0.
double ageHoursSince(int64_t lastRead, int64_t now);
// exp(-ageHours / tau)
double recencyOf(double ageHours, double tau);
// importance * ai + recency * ar + cosine * arel, in that order, in doubles.
double denseScore(float importance, double recency, double cosine, const ScoreWeights& w);

// Every candidate scored and sorted, best first (equal scores: earlier
// candidate first).
std::vector<DenseHit> rankDense(std::span<const float> query, const std::vector<DenseCandidate>& candidates,
                                const ScoreWeights& w);

// The exact dense score of every row of a VectorMatrix (row order), with the
// ages given per row; cosines, when given, receives every row's cosine.
// Rankings need not pay for all of them: see DenseRanking.
std::vector<double> denseScores(const VectorMatrix& vectors, std::span<const float> query,
                                std::span<const float> importance, std::span<const double> ageHours,
                                const ScoreWeights& w, std::vector<float>* cosines = nullptr);
// The first n hits of the full ranking of `scores` (score descending, index
// ascending), without sorting the rest.
std::vector<DenseHit> topDense(std::span<const double> scores, int32_t n);

// VectorMatrix::dotRows, with a long list shared by both cores (for a
// caller outside other parallel parts).
void dotRowsShared(const VectorMatrix& vectors, std::span<const float> query, std::span<const int32_t> rows,
                   float* out);

// Every row whose dot product with the query (as dotAll gives it) is at
// least `threshold`, with that product, in row order. The high halves bound
// every row; exact products only for rows that may reach it.
std::vector<std::pair<int32_t, float>> rowsAtLeast(const VectorMatrix& vectors, std::span<const float> query,
                                                    double threshold);

// The first `keep` of the listed rows ranked by the score
// cos * arel + importance[k] * ai + exp(-ageHours[k] / tau) * ar (in that
// order, in doubles, weights from w; NaN counts as minus infinity), cos the
// exact dot product of the query and row rows[k]; an age below 0 (a last
// read in the future) gives a recency above 1. Equal scores keep list order;
// DenseHit::index is the position k. Equal to scoring every listed row
// exactly and taking topDense: a pass over the high halves (both cores for
// large matrices) and an approximate exponential bound each score, and exact
// cosines and exponentials are computed only for rows that may reach the
// head. With a weight arel not above 0 every listed row is scored exactly.
// With `cosines`, every exact cosine computed on the way is added to it as
// (row, cosine).
using ExactCosines = std::vector<std::pair<int32_t, float>>;
std::vector<DenseHit> topRecencyDense(const VectorMatrix& vectors, std::span<const float> query,
                                      std::span<const int32_t> rows, std::span<const float> importance,
                                      std::span<const double> ageHours, const ScoreWeights& w, int32_t keep,
                                      ExactCosines* cosines = nullptr);
// topRecencyDense in steps, for a caller with other work for the second
// core: the pass over the high halves and the score bounds are cut in pieces
// that each part takes as it comes free. Start the pass; fill importance and
// ageHours (the spans are read from the first piece on); let parts 0 and 1
// (at most one thread each) take pieces; finish, which takes what is left.
struct RecencyHeadState;
struct RecencyHeadPass {
  RecencyHeadPass();
  ~RecencyHeadPass();
  RecencyHeadPass(RecencyHeadPass&&) noexcept;
  RecencyHeadPass& operator=(RecencyHeadPass&&) noexcept;
  std::unique_ptr<RecencyHeadState> state;
};
RecencyHeadPass startRecencyHead(const VectorMatrix& vectors, std::span<const float> query,
                                 std::span<const int32_t> rows, std::span<const float> importance,
                                 std::span<const double> ageHours, const ScoreWeights& w, int32_t keep);
void takeRecencyPieces(RecencyHeadPass& pass, int part);
std::vector<DenseHit> finishRecencyHead(RecencyHeadPass& pass, ExactCosines* cosines = nullptr);
// The head of the score cos * arel + first[k] + second[k] (as above, the
// terms given) from every row's cosine already computed (cosines[row], as
// dotAll gives it; a row beyond it counts 0).
std::vector<DenseHit> topLinearDense(std::span<const float> cosines, std::span<const int32_t> rows,
                                     std::span<const double> first, std::span<const double> second, double arel,
                                     int32_t keep);

// The dense scores of all rows for one query, known exactly or as an
// approximation with a proven error bound (from the high halves of the
// matrix); a row's exact score is computed the first time a ranking decision
// needs it. Every answer equals the one from exact scores of all rows (same
// order, same values).
class DenseRanking {
 public:
  DenseRanking() = default;
  // All scores known up front.
  explicit DenseRanking(std::vector<double> scores);
  // Scores by denseScore for every row of `vectors`; importance and ageHours
  // are per row. Keeps references to `vectors`, `importance` and `ageHours`,
  // which must outlive this.
  DenseRanking(const VectorMatrix& vectors, std::span<const float> query, std::span<const float> importance,
               std::span<const double> ageHours, const ScoreWeights& w);

  int32_t size() const { return static_cast<int32_t>(approx_.size()); }
  // Exact score of row i.
  double score(int32_t i);
  // Exact cosine of row i (0 for a ranking built from scores).
  float cosine(int32_t i);
  // The first n hits of the full ranking (score descending, index ascending).
  std::vector<DenseHit> top(int32_t n);
  // 1-based position of row i in the full ranking.
  int64_t rank(int32_t i);
  // Positions row i may hold as far as the bounds tell: [first, last].
  std::pair<int64_t, int64_t> rankRange(int32_t i);
  // The same for several rows in one pass: out[k] for rows[k].
  void rankRanges(std::span<const int32_t> rows, std::pair<int64_t, int64_t>* out);
  // Every score exact (what a complete ranking needs).
  const std::vector<double>& allScores();
  // Bounds of row i's score (equal once exact).
  double lower(int32_t i) const { return exact_[i] ? approx_[i] : approx_[i] - width_; }
  double upper(int32_t i) const { return exact_[i] ? approx_[i] : approx_[i] + width_; }

 private:
  void resolve(const std::vector<int32_t>& rows);
  void resolveAll();

  const VectorMatrix* vectors_ = nullptr;
  std::span<const float> importance_;
  std::span<const double> ages_;
  ScoreWeights weights_;
  std::vector<float> query_;
  std::vector<double> approx_;  // exact score once exact_[i], else within width_ of it
  double width_ = 0.0;
  std::vector<uint8_t> exact_;
  std::unique_ptr<float[]> cosine_;  // set for exact rows only
  int64_t unresolved_ = 0;
};

// ---- Lexical index ----

// The text normalisation applied to documents and queries before splitting
// (the tokenizer's normalize).
using TextNormalizer = std::function<std::string(const std::string&)>;

// Terms of an already normalised text: lowered ASCII words of 2+ bytes and
// overlapping pairs of CJK ideographs, in text order, repeats kept.
std::vector<std::string> lexicalTokens(std::string_view text);
// Same terms, handed to `emit` one by one without allocating a list.
void forEachLexicalToken(std::string_view text, const std::function<void(std::string_view)>& emit);

struct LexicalHit {
  int32_t index = 0;
  double score = 0.0;
};

// Okapi BM25 over a list of texts; document i is text i. Kept as an inverted
// index (postings per term in document order), so a search touches only the
// documents that share a term with the query and scores them with exactly
// the per-document formula. Documents from kMaxLexicalDocuments on (past
// 16.7 million, far more than the vectors of a store can hold in memory)
// hold no postings and match nothing.
inline constexpr int32_t kMaxLexicalDocuments = (1 << 24) - 1;

class LexicalIndex {
 public:
  // Replaces the contents. Every text and every later query goes through
  // `normalize` (an empty normalizer keeps texts as they are). A long list
  // is read on two threads: `normalize` may be called from both at once.
  void build(const std::vector<std::string>& texts, TextNormalizer normalize);
  // Documents with a score above 0, best first (equal: lower document first).
  std::vector<LexicalHit> search(const std::string& query, double k1, double b) const;
  // The same hits in document order.
  std::vector<LexicalHit> searchUnordered(const std::string& query, double k1, double b) const;

  // Inserts document `at` (at == documentCount() appends) or removes it;
  // later documents are renumbered by one. `text` is the document's text
  // (for a removal, the text it was added with). The index then equals one
  // built afresh from the changed list.
  void insertDocument(int32_t at, const std::string& text);
  void eraseDocument(int32_t at, const std::string& text);

  int32_t documentCount() const { return static_cast<int32_t>(lengths_.size()); }
  int32_t documentLength(int32_t doc) const { return lengths_[doc]; }
  double averageLength() const { return averageLength_; }
  int32_t documentFrequency(std::string_view term) const;
  int32_t termCount(int32_t doc, std::string_view term) const;
  int32_t distinctTerms() const { return static_cast<int32_t>(termIds_.size()); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A posting in 32 bits: the document in the high 24 (ascending within a
  // term), its count of the term in the low 8; a count of 255 or more is
  // kept in bigCounts_ and marked 255 here.
  using Posting = uint32_t;
  int32_t postingCount(int32_t term, Posting p) const;
  int32_t termId(std::string_view term) const;
  // The document's distinct terms with their counts, and its length.
  int32_t countTerms(const std::string& text, std::vector<std::pair<std::string, int32_t>>& terms) const;
  // Moves every posting of a document at or after `from` by `delta`.
  void renumber(int32_t from, int32_t delta);
  void updateAverage();

  TextNormalizer normalize_;
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> termIds_;
  std::vector<std::vector<Posting>> postings_;  // by term id; a removed term's list stays empty
  std::unordered_map<uint64_t, int32_t> bigCounts_;  // (term << 32 | document) -> count
  std::vector<int32_t> lengths_;
  int64_t totalLength_ = 0;
  double averageLength_ = 1.0;
  // At least the longest document's length (a removal leaves it as it was):
  // the search's table of length parts covers lengths up to it, or up to
  // kLengthTable.
  int32_t longestDocument_ = 0;
  static constexpr int32_t kLengthTable = 4096;
};

// ---- Fusion and selection ----

// Reciprocal rank fusion: 1/(k + r) per list at 1-based position r; the best
// `count`, best first (equal: first seen in A, then in B, first).
std::vector<int32_t> fuseRrf(const std::vector<int32_t>& a, const std::vector<int32_t>& b, int32_t count, int32_t k);

// fuseRrf(a, ranking of hits, count, k), the hits (distinct items, any
// order) ranked by score, equal scores by item: only the head of the hits is
// sorted, and only the items of `a` among the rest are given their position.
std::vector<int32_t> fuseRrfHits(const std::vector<int32_t>& a, std::vector<LexicalHit> hits, int32_t count,
                                 int32_t k);

// fuseRrf(full dense ranking, ranking of lexicalHits, count, k) computed
// without ranking either list completely: only the heads of both rankings
// are sorted, rows below a head are bounded by the head's next position, and
// positions are made exact only where the order of the result depends on
// them. lexicalHits may come in any order (document order is cheapest).
std::vector<int32_t> fuseDenseLexical(DenseRanking& dense, const std::vector<LexicalHit>& lexicalHits, int32_t count,
                                      int32_t k);
std::vector<int32_t> fuseDenseLexical(std::span<const double> denseScores, const std::vector<LexicalHit>& lexicalHits,
                                      int32_t count, int32_t k);

// Maximal marginal relevance: picks up to `count` candidates, trading
// similarity to the query (lambda) against similarity to those already
// picked. Candidates outside the matrix compare as empty vectors.
std::vector<int32_t> selectMmr(std::span<const float> query, const VectorMatrix& vectors,
                               const std::vector<int32_t>& candidates, int32_t count, double lambda);

// ---- Association activation ----

struct ActivationSeed {
  int32_t index = 0;
  float weight = 0.0f;
};

struct ActivationHit {
  int32_t index = 0;
  float activation = 0.0f;
};

// The edge graph resolved to row positions once, so repeated walks over the
// same rows and edges hash no ids. Built from the memory ids and the edges.
// Per-node lists of items (edge numbers), each ascending. Most items sit in
// compressed form, node v's at list[start[v] .. start[v + 1]) for the nodes
// start covers; the items added since sit in `recent` as (node, item) pairs
// in ascending order, until there are enough of them to be packed in. An
// addition then costs what it adds, not a copy of every list.
struct Incidence {
  std::vector<uint32_t> start;
  std::vector<int32_t> list;
  std::vector<std::pair<int32_t, int32_t>> recent;
};

// Calls f(item) for node v's items in ascending order.
template <typename F>
void forEachIncident(const Incidence& inc, int32_t v, F&& f) {
  if (v >= 0 && static_cast<size_t>(v) + 1 < inc.start.size()) {
    for (uint32_t p = inc.start[v]; p < inc.start[v + 1]; ++p) f(inc.list[p]);
  }
  if (inc.recent.empty()) return;
  auto it = std::lower_bound(inc.recent.begin(), inc.recent.end(), std::pair<int32_t, int32_t>(v, INT32_MIN));
  for (; it != inc.recent.end() && it->first == v; ++it) f(it->second);
}

// Node v's items, ascending.
std::vector<int32_t> incidentItems(const Incidence& inc, int32_t v);
// Empties the lists and keeps their room, for a build of about the same size.
void clearIncidence(Incidence& inc);

struct ActivationGraph {
  int32_t nodes = 0;
  std::vector<int32_t> edgeA, edgeB;       // positions of the known edges, in list order
  std::vector<double> shareA, shareB;      // w / degree[a] and w / degree[b]
  std::vector<uint8_t> flowsA, flowsB;     // degree[a] > 1e-9, degree[b] > 1e-9
  Incidence adjacent;                      // node -> incident edge numbers
  std::vector<float> weight;               // w of every known edge
  bool finite = true;                      // every share is finite
  size_t edgesSeen = 0;                    // edges of the list taken in so far
};

ActivationGraph buildActivationGraph(const std::vector<std::string>& ids, const std::vector<Edge>& edges);
// Empties the graph (as a default one) and keeps its lists' room: built again
// to about the same size, it faults in no fresh memory.
void clearActivationGraph(ActivationGraph& g);
// The same from the edges' ends already resolved: endA[k] and endB[k] are
// the positions of edge k's ends among `nodes` (negative when unknown) and
// weights[k] its weight.
ActivationGraph buildActivationGraph(int32_t nodes, std::span<const int32_t> endA, std::span<const int32_t> endB,
                                     std::span<const float> weights);
// Adds edge k (from `from` on, each above every item already in) to the
// lists of its ends endA[k] and endB[k] (once for a loop; a negative end
// names no node).
void extendIncidence(Incidence& inc, std::span<const int32_t> endA, std::span<const int32_t> endB, size_t from);
// Takes in the edges appended to the list since g was built or last
// extended, and nodes added after the last one (nodes >= g.nodes): the result
// equals buildActivationGraph over the whole list, provided the earlier
// edges, their ends and the earlier nodes did not change.
void extendActivationGraph(ActivationGraph& g, int32_t nodes, std::span<const int32_t> endA,
                           std::span<const int32_t> endB, std::span<const float> weights);

// Random walk with restart from the seeds: the most activated memories that
// are not seeds, highest first (equal: lower position first), at most topN.
std::vector<ActivationHit> spreadActivation(const ActivationGraph& graph, const std::vector<ActivationSeed>& seeds,
                                            float alpha, int32_t iterations, int32_t topN);
std::vector<ActivationHit> spreadActivation(const std::vector<std::string>& ids, const std::vector<Edge>& edges,
                                            const std::vector<ActivationSeed>& seeds, float alpha, int32_t iterations,
                                            int32_t topN);

// Seeds from the head of a dense ranking: the first min(count, size) hits,
// weighted by score / best score. Empty when the best score is not positive
// (there is nothing sound to divide by, so the caller skips activation).
std::vector<ActivationSeed> denseSeeds(const std::vector<DenseHit>& ranking, int32_t count);

// ---- Hybrid ranking ----
//
// A second ranking beside rank fusion, chosen per request ("ranking":
// "hybrid", or --ranking=hybrid on the command line). It fuses scores rather
// than ranks: a stemmed BM25 score without stop words, divided by the best
// one, plus a modest share of the query's cosine standardised over the store
// (after one round of feedback from the best three memories). When the store
// reads as a conversation log (neighbours in write order are more alike than
// random pairs) each memory's lexical document also holds its neighbours'
// terms at lower weight, a question passes part of its score to the memory
// written after it, and a bare question pays a small cost. Otherwise the
// opening sentence of a longer memory (a title, a headline, the first line of
// a note) weighs more than the rest. docs/ranking.md
// records every step and what it measured.

enum class RankingMode { Rrf, Hybrid };

// "rrf" or "hybrid"; false for anything else.
bool parseRankingMode(std::string_view text, RankingMode& mode);
// Removes every "--ranking=VALUE" argument from args (the rest keep their
// order). False, with the value in bad, when a value is not a ranking.
bool takeRankingFlag(std::vector<std::string>& args, RankingMode& mode, std::string& bad);

struct HybridParams {
  double k1 = 1.2, b = 0.5;        // BM25 over the stemmed terms
  double denseWeight = 0.125;      // weight of the standardised cosine (z-score)
  int32_t feedbackDocs = 3;        // best memories folded into the query vector
  double feedbackWeight = 0.6;
  double neighbourWeight = 0.5;    // terms of a neighbour at distance d weigh this / d
  int32_t window = 2;              // neighbours on each side
  double questionPass = 0.4;       // share of a question's score its successor gets
  double questionCost = 0.1;       // taken from a memory that ends in a question
  double openingWeight = 2.0;      // extra weight of the opening sentence's terms (not in a conversation)
};

// Terms for the hybrid lexical side: the lexical terms of the normalised
// text, English stop words dropped and ASCII words stemmed (Snowball);
// ideograph pairs are kept as they are.
std::vector<std::string> hybridTerms(const std::string& normalizedText);
// The Snowball English stem of one lowered ASCII word (the word itself when
// no stemmer is available).
std::string stemEnglish(std::string_view word);

// Where the opening sentence of a text ends: after the first '.', '!' or '?'
// followed by white space, after an ideographic full stop or full-width
// '!' / '?', or before the end of its first line (a title, a heading). 0 when
// the text is a single sentence (nothing but white space follows).
size_t openingSentenceEnd(const std::string& text);

// Everything the hybrid ranking needs beside the vectors, built once per set
// of rows. Row order is write order unless `created` says otherwise (rows
// are ordered by created time, then by position).
struct HybridIndex {
  int32_t rows = 0;
  std::vector<int32_t> byOrder;       // write-order position -> row
  std::vector<int32_t> position;      // row -> write-order position
  double conversation = 0.0;          // 0 (unrelated order) .. 1 (a conversation log)
  std::vector<uint8_t> question;      // the memory's text ends in a question mark
  // Weighted postings: term -> (row, weight) in row order.
  std::unordered_map<std::string, std::vector<std::pair<int32_t, float>>> postings;
  std::vector<float> lengths;
  double averageLength = 1.0;
};

// How strongly the write order looks like a conversation: the share of
// neighbouring pairs more alike than the median of sampled pairs, mapped
// from [0.55, 0.65] onto [0, 1].
double conversationStrength(const VectorMatrix& vectors, std::span<const int32_t> byOrder);

HybridIndex buildHybridIndex(const std::vector<std::string>& texts, std::span<const int64_t> created,
                             const VectorMatrix& vectors, TextNormalizer normalize,
                             const HybridParams& params = HybridParams());

struct HybridHit {
  int32_t index = 0;
  double score = 0.0;
};

// The best `count` rows among those with candidate[row] != 0 (every row
// when candidate is empty), best first, equal scores lower row first.
// queryCosines, when it holds one value per row, is the query vector's
// cosine with every row already computed by the caller.
std::vector<HybridHit> rankHybrid(const HybridIndex& index, const VectorMatrix& vectors, const std::string& queryText,
                                  std::span<const float> queryVector, std::span<const uint8_t> candidate,
                                  int32_t count, TextNormalizer normalize, std::span<const float> queryCosines = {},
                                  const HybridParams& params = HybridParams());

// ---- The ranking pipeline ----
//
// Every query path (the `query` report, `verify`, serve `query`) ranks its
// rows through rankQuery, so the rankings live in one place and a ranking is
// added once. Rank fusion fuses the dense side the caller holds (the whole
// ranking, or the head it kept) with the BM25 hits (k1 1.5, b 0.75) by
// reciprocal rank (k 60), optionally trimmed by maximal marginal relevance;
// with fusion off it is the dense side alone. The hybrid ranking replaces all
// of that with rankHybrid over the candidate rows.

struct RankingSources {
  const VectorMatrix& vectors;
  const LexicalIndex& lexical;
  const HybridIndex* hybrid = nullptr;  // needed by the hybrid ranking
  TextNormalizer normalize;
};

struct RankingRequest {
  RankingMode mode = RankingMode::Rrf;
  std::string text;
  std::span<const float> vector;
  int32_t count = 5;  // length of the ranked list
  // Rank fusion's dense side, one of: the whole ranking drawn lazily, the
  // whole ranking as scores, or a kept head (best first; the fused list is
  // then as long as the head, and fusedCount plays no part). Without one,
  // rank fusion ranks nothing.
  DenseRanking* dense = nullptr;
  const std::vector<double>* denseScores = nullptr;
  const std::vector<int32_t>* denseHead = nullptr;
  bool fusion = true;                        // false: the dense side alone
  std::function<bool(int32_t)> keepHit;      // BM25 hits kept (empty: all)
  // Rank fusion's BM25 hits when the caller searched them already
  // (fusionHits, with keepHit); the ranking takes them over. Null: searched
  // here.
  std::vector<LexicalHit>* lexicalHits = nullptr;
  std::optional<int32_t> fusedCount;         // fused list length before the trim (unset: count)
  std::optional<double> mmrLambda;           // set: the fused list trimmed to count by MMR
  // The hybrid ranking's candidate rows (candidates[row] != 0; empty: all),
  // and the query's cosine with every row when the caller has it.
  std::span<const uint8_t> candidates;
  std::span<const float> cosines;
  // When given, receives the hybrid ranking's score of each ranked row (in
  // the order returned, so non-increasing); left empty by rank fusion.
  std::vector<double>* scores = nullptr;
};

// The ranked rows for one query, best first.
std::vector<int32_t> rankQuery(const RankingSources& sources, const RankingRequest& request);
// Rank fusion's BM25 hits for a query text in row order, without those
// keepHit refuses (none when it is empty): what rankQuery searches when it
// is not handed them. Reads the index only, so it may run beside other
// readers.
std::vector<LexicalHit> fusionHits(const LexicalIndex& lexical, const std::string& text,
                                   const std::function<bool(int32_t)>& keepHit);

// ---- The `query` command ----
//
// A handler loads what the command needs and hands it over: the index rows
// (loadEntries) and edges (loadEdges, empty when they cannot be loaded), the
// scanned long-term memories for rowTexts, the tokenizer's normalisation, the
// query's embedding and the current time; it prints formatQueryReport to
// standard output and exits with 0.

// Body text for every row: the scanned memory with the row's id (a later
// scanned memory with the same id wins), or "" when there is none.
std::vector<std::string> rowTexts(const std::vector<IndexEntry>& rows, const std::vector<MemoryEntry>& scanned);

// Everything a query needs from one loaded index, built once and reusable
// for any number of queries over the same rows, edges and texts.
struct RetrievalSnapshot {
  std::vector<std::string> ids;
  std::vector<float> importance;
  std::vector<int64_t> lastRead;
  VectorMatrix vectors;
  LexicalIndex lexical;
  ActivationGraph graph;
  HybridIndex hybrid;  // built only for the hybrid ranking
  TextNormalizer normalize;
};

RetrievalSnapshot buildRetrievalSnapshot(const std::vector<IndexEntry>& rows, const std::vector<Edge>& edges,
                                         const std::vector<std::string>& texts, TextNormalizer normalize,
                                         RankingMode mode = RankingMode::Rrf);

// The standard output of the `query` command after loading: the "Q: " line,
// up to ten rank lines, the "fused top5:" line and the activation line.
// `queryVector` is the query's embedding (empty when embedding failed);
// `now` is the current time in seconds. The command then exits with 0.
// With the hybrid ranking the "fused top5:" line lists the hybrid top five.
std::string formatQueryReport(const RetrievalSnapshot& snapshot, const std::string& queryText,
                              std::span<const float> queryVector, const ScoreWeights& weights, int64_t now,
                              RankingMode mode = RankingMode::Rrf);

// ---- Index rebuild derivations ----

// Edges between similar memories, computed as a blocked pass over all pairs.
// Every memory ranks the others (earlier and later in the list) whose
// similarity reaches `threshold` and keeps the `limit` most similar (equal
// similarities: earlier memory first); a pair is linked when the later
// memory is kept by the earlier one. Similarities are float sums, so the
// threshold is compared at float precision: a similarity of 0.45 (the float
// nearest to it) reaches a threshold of 0.45. Sorted by a, then b.
std::vector<Edge> similarityEdges(const std::vector<std::string>& ids, const VectorMatrix& vectors, float threshold,
                                  int32_t limit);
std::vector<Edge> similarityEdges(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
                                  float threshold, int32_t limit);

// Each memory's closest others, kept deeper than the edge limit and with a
// bound on every memory left out, so that after a few memories change the
// similarity edges can be found again by comparing only the changed ones
// with the rest. Rows follow the list given; every vector has the table's
// width (a row without one counts as a zero row), and ids do not repeat.
struct NeighbourTable {
  float threshold = 0.0f;
  int32_t keep = 0;   // most entries a row holds
  int32_t width = 0;  // of every vector
  int32_t level = 0;  // the kernel set that computed the similarities
  std::vector<std::string> ids;
  std::vector<uint64_t> fingerprints;  // of each row's vector, bit for bit
  // Row r's entries are [start[r], start[r + 1]): the other row and the
  // similarity, most similar first (equal similarities: earlier row first),
  // each at or above the threshold.
  std::vector<uint32_t> start;
  std::vector<int32_t> other;
  std::vector<float> similarity;
  // Per row: no row left out of its entries is more similar than this
  // (one may be as similar); -infinity when none left out reaches the
  // threshold.
  std::vector<float> bound;

  int32_t rows() const { return static_cast<int32_t>(ids.size()); }
};

// What an update compared.
struct NeighbourUpdate {
  bool rebuilt = false;    // the earlier table did not fit: every pair compared
  int32_t changed = 0;     // rows new or with another vector
  int32_t rescanned = 0;   // unchanged rows whose entries no longer told their edges
};

// The table over every pair. False (nothing written) when vectors differ in
// width, a row has no vector and the threshold is not positive (at a
// positive one such a row is similar to nothing, as in similarityEdges), an
// id repeats, or keep is outside 1..254.
bool buildNeighbourTable(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vectors,
                         float threshold, int32_t keep, NeighbourTable& out);
// The table for the rows given, from one computed earlier for other rows:
// a row whose id and vector the earlier table holds keeps its entries (less
// the rows gone or changed, plus the changed rows that reach it), and only
// new or changed rows are compared with every row, together with the
// unchanged rows whose entries can no longer tell their first `limit`. Falls
// back to buildNeighbourTable when the earlier table was computed with
// other settings or kernels, or most rows changed. The result's edges equal
// similarityEdges(ids, vectors, threshold, limit).
bool updateNeighbourTable(const NeighbourTable& before, const std::vector<std::string>& ids,
                          const std::vector<std::vector<float>>& vectors, float threshold, int32_t keep,
                          int32_t limit, NeighbourTable& out, NeighbourUpdate* update = nullptr);
// similarityEdges for the table's rows, with limit at most the table's keep.
std::vector<Edge> neighbourEdges(const NeighbourTable& table, int32_t limit);
// The table as bytes and back; decoding fails on anything but a whole,
// consistent table.
std::string encodeNeighbourTable(const NeighbourTable& table);
bool decodeNeighbourTable(std::string_view bytes, NeighbourTable& out);

// Distinct lower-cased runs of ASCII letters, digits and - / \ _ of 3+
// bytes, sorted by bytes.
std::vector<std::string> aliasTerms(std::string_view text);

}  // namespace mnemora
