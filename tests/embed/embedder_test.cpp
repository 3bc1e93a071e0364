/*
 * Checks the path from text to sentence vector against tiny models: a tokenizer turns text into
 * ids, the embedder runs the model, pools the token states and scales the result to length one.
 * Reference vectors come from expected.json and are compared within a small tolerance. Two kinds
 * of "nothing" are kept apart throughout: an empty vector when the embedder is not loaded or gets
 * no ids, and a zero vector of full width when the ids hold no content. The remaining tests cover
 * loading, reloading, thread counts and the similarity function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "embed/embed.h"
#include "embed/fixture.h"
#include "platform/platform.h"

namespace mnemora {
namespace {

using test::tinyFile;

const std::string kLibrary = MNEMORA_ORT_LIBRARY;

// Sums in double, so rounding over the float entries stays far below the 1e-5 tolerance used by
// the callers.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// The size check is fatal because the loop indexes both vectors by the length of got. It returns
// only from this helper; the calling test carries on with its next case.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

struct Expected {
  std::vector<int64_t> ids;
  std::vector<float> vector;
};

std::vector<Expected> expectedCases() {
  std::vector<Expected> out;
  const nlohmann::json doc = test::readJson(tinyFile("expected.json"));
  for (const auto& c : doc["cases"])
    out.push_back({c["ids"].get<std::vector<int64_t>>(), c["vector"].get<std::vector<float>>()});
  // Guards against a shortened fixture: with no cases read, the loops over this list would pass
  // without checking anything.
  EXPECT_EQ(out.size(), 5u);
  return out;
}

class TinyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tok.load(tinyFile("tokenizer.json")));
    ASSERT_TRUE(emb.load(kLibrary, tinyFile("model.onnx"), 1)) << emb.loadError;
    // Needed for the zero-vector tests: the embedder learns from the tokenizer which ids to leave
    // out of pooling. Skipping this call would make a text of unknown words pool to a unit vector.
    emb.setNonContentIds(tok.nonContentIds());
  }
  std::vector<float> embedText(const std::string& text) { return emb.embed(tok.encode(text, kMaxTokens), kMaxTokens); }

  Tokenizer tok;
  Embedder emb;
};

TEST_F(TinyModel, LoadDescribesTheSession) {
  EXPECT_TRUE(emb.ready);
  EXPECT_EQ(emb.provider, "cpu");
  EXPECT_FALSE(emb.dmlError.empty());  // this runtime build has no DirectML
  EXPECT_TRUE(emb.loadError.empty());
  EXPECT_EQ(emb.inputNames, (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ(emb.outputNames, (std::vector<std::string>{"last_hidden_state"}));
  EXPECT_EQ(emb.width, 16);
  EXPECT_EQ(emb.threads, 1);
}

TEST_F(TinyModel, MeanPoolsAndNormalises) {
  for (const Expected& c : expectedCases()) {
    std::vector<float> v = emb.embed(c.ids, kMaxTokens);
    expectNear(v, c.vector, "ids of length " + std::to_string(c.ids.size()));
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
}

TEST_F(TinyModel, TopicsAreCloserThanUnrelatedTexts) {
  const auto printer1 = embedText("Who fixes the printer?");
  const auto printer2 = embedText("Tom repaired the office printer");
  const auto dog = embedText("My dog is a puppy");
  EXPECT_GT(similarity(printer1, printer2), 0.7);
  // The upper bound matters as much as the lower one: a model or pooling step that gave nearly the
  // same vector for related texts would pass the 0.7 check alone.
  EXPECT_LT(similarity(printer1, printer2), 0.9);
  EXPECT_LT(similarity(printer1, dog), 0.3);
  EXPECT_NEAR(similarity(printer1, printer1), 1.0, 1e-5);
}

TEST_F(TinyModel, CutsIdsToMaximumLength) {
  const std::vector<int64_t> ids = tok.encode("who fixes the printer tom repaired the office", kMaxTokens);
  ASSERT_GT(ids.size(), 4u);
  const std::vector<int64_t> head(ids.begin(), ids.begin() + 4);
  // The limit has to cut the ids before the model runs, so a limit of 4 must equal embedding the
  // first four ids by themselves. A limit of zero or below leaves no ids and gives an empty
  // vector, not a zero one.
  expectNear(emb.embed(ids, 4), emb.embed(head, kMaxTokens), "first four ids");
  EXPECT_TRUE(emb.embed({}, kMaxTokens).empty());
  EXPECT_TRUE(emb.embed(ids, 0).empty());
  EXPECT_TRUE(emb.embed(ids, -5).empty());
}

TEST_F(TinyModel, TextsWithoutContentGetZeroVectors) {
  const std::vector<float> zero(16, 0.0f);
  // emoji only, unknown words only, nothing at all: only [CLS], [UNK], [SEP]
  for (const std::string& text : {std::string("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"), std::string("zzz qqq"),
                                  std::string(""), std::string(" ,.; ")}) {
    // Compared exactly, without tolerance. Scaling a zero sum by its own length would divide by
    // zero and yield NaN, which is unequal to everything and would fail here.
    EXPECT_EQ(embedText(text), zero) << text;
  }
  EXPECT_EQ(similarity(embedText("zzz"), embedText("qqq")), 0.0);
  // One content token is enough.
  EXPECT_NEAR(norm(embedText("zzz printer")), 1.0, 1e-5);

  // Without the tokenizer's ids the embedder pools them like any token.
  Embedder plain;
  ASSERT_TRUE(plain.load(kLibrary, tinyFile("model.onnx"), 1));
  EXPECT_NEAR(norm(plain.embed(tok.encode("zzz", kMaxTokens), kMaxTokens)), 1.0, 1e-5);
}

TEST_F(TinyModel, AllZeroStatesStayZero) {
  // The padding row of the fixture's table is zero.
  Embedder plain;
  ASSERT_TRUE(plain.load(kLibrary, tinyFile("model.onnx"), 1));
  // No non-content ids are set on this embedder, so the three states are pooled. Their sum is zero
  // all the same, which tests the scaling step apart from the filtering of ids.
  EXPECT_EQ(plain.embed({0, 0, 0}, kMaxTokens), std::vector<float>(16, 0.0f));
}

TEST(EmbedderVariants, OtherInputLayoutsAndShapesGiveTheSameVectors) {
  const auto cases = expectedCases();
  // declared attention_mask first, no token types: fed by name
  // inputs with other names: fed by position
  // output [seq, width] with the width unknown until a run
  for (const char* model : {"model_two_inputs.onnx", "model_positional.onnx", "model_rank2.onnx"}) {
    Embedder emb;
    ASSERT_TRUE(emb.load(kLibrary, tinyFile(model), 1)) << model << ": " << emb.loadError;
    // One set of reference vectors serves the three models, so swapped inputs or a misread output
    // shape would show up as a numeric difference.
    for (const Expected& c : cases) expectNear(emb.embed(c.ids, kMaxTokens), c.vector, model);
  }
  Embedder two;
  ASSERT_TRUE(two.load(kLibrary, tinyFile("model_two_inputs.onnx"), 1));
  EXPECT_EQ(two.inputNames, (std::vector<std::string>{"attention_mask", "input_ids"}));
}

TEST(EmbedderVariants, ZeroVectorWidthComesFromARunWhenNotDeclared) {
  Embedder emb;
  ASSERT_TRUE(emb.load(kLibrary, tinyFile("model_rank2.onnx"), 1));
  // Zero here means the width is not yet known, because the model file does not declare it.
  EXPECT_EQ(emb.width, 0);
  emb.setNonContentIds({1, 2, 3});
  // Each id given is in the non-content set, so nothing is left to pool. The 16 zeros still need a
  // length, and the declared width cannot supply it.
  EXPECT_EQ(emb.embed({2, 1, 3}, kMaxTokens), std::vector<float>(16, 0.0f));
}

TEST(EmbedderVariants, ModelReadingAPrefixPoolsOnlyWhatItReturns) {
  Embedder full, prefix;
  ASSERT_TRUE(full.load(kLibrary, tinyFile("model.onnx"), 1));
  ASSERT_TRUE(prefix.load(kLibrary, tinyFile("model_prefix.onnx"), 1)) << prefix.loadError;
  const std::vector<int64_t> ids = {2, 5, 6, 7, 8, 9, 10, 11, 12, 3};
  // Ten ids go in but states come back only for the first four, so the result must match the full
  // model on 2, 5, 6, 7. Pooling by the number of ids would read past the end of the output.
  expectNear(prefix.embed(ids, kMaxTokens), full.embed({2, 5, 6, 7}, kMaxTokens), "prefix of four");
}

TEST(EmbedderThreads, NonPositiveCountGivesTwo) {
  const std::pair<int, int> cases[] = {{0, 2}, {-3, 2}, {1, 1}, {3, 3}};
  for (const auto& [given, used] : cases) {
    Embedder emb;
    ASSERT_TRUE(emb.load(kLibrary, tinyFile("model.onnx"), given));
    EXPECT_EQ(emb.threads, used) << given;
  }
}

// A saturated thread argument must not start two billion workers: the count
// is held to the machine's size (at least 16) and the model still loads.
TEST(EmbedderThreads, AbsurdCountIsHeldToTheMachine) {
  const int ceiling = std::max(16, hardwareThreads());
  // The ceiling itself passes unchanged and ceiling + 1 is the first value to be cut. With 8
  // hardware threads the ceiling is 16, so 17 becomes 16; with 32 it is 32.
  for (int given : {ceiling, ceiling + 1, 100000, std::numeric_limits<int>::max()}) {
    Embedder emb;
    ASSERT_TRUE(emb.load(kLibrary, tinyFile("model.onnx"), given)) << emb.loadError;
    EXPECT_EQ(emb.threads, ceiling) << given;
  }
}

TEST(EmbedderReload, NewSessionReplacesOldAndFailureKeepsIt) {
  const auto cases = expectedCases();
  Embedder emb;
  ASSERT_TRUE(emb.load(kLibrary, tinyFile("model.onnx"), 1));
  ASSERT_TRUE(emb.load(kLibrary, tinyFile("model_two_inputs.onnx"), 2));
  EXPECT_EQ(emb.threads, 2);
  EXPECT_EQ(emb.inputNames.size(), 2u);
  expectNear(emb.embed(cases[0].ids, kMaxTokens), cases[0].vector, "after reload");

  // A failed load fills loadError but leaves ready true, because the earlier session still serves.
  // Callers must therefore judge a reload by the return value; the thread count stays 2, not the 1
  // requested here.
  EXPECT_FALSE(emb.load(kLibrary, tinyFile("no-such-model.onnx"), 1));
  EXPECT_FALSE(emb.loadError.empty());
  EXPECT_TRUE(emb.ready);
  EXPECT_EQ(emb.threads, 2);
  expectNear(emb.embed(cases[0].ids, kMaxTokens), cases[0].vector, "after failed reload");

  Embedder moved = std::move(emb);
  expectNear(moved.embed(cases[0].ids, kMaxTokens), cases[0].vector, "after move");

  // Many load/destroy cycles release sessions and library handles.
  for (int i = 0; i < 20; ++i) {
    Embedder e;
    ASSERT_TRUE(e.load(kLibrary, tinyFile("model.onnx"), 1));
    // Loading again into the same object covers replacement of a live session as well as
    // destruction, so each cycle makes two sessions.
    ASSERT_TRUE(e.load(kLibrary, tinyFile("model.onnx"), 1));
  }
}

// reason is a fragment that loadError must contain, not the whole message, so the wording around
// it may change freely.
struct BadLoadCase {
  const char* name;
  std::string library, model;
  const char* reason;
};

TEST(EmbedderLoad, FailuresReturnFalseWithAReason) {
  test::TempDir dir;
  test::writeAll(dir / "garbage.onnx", "this is not a model");
  // Each row breaks one thing and keeps the rest valid, so the reason shows which check stopped
  // the load. libm.so.6 is a genuine library, which gets past opening and fails only at the entry
  // point.
  const BadLoadCase cases[] = {
      {"missing library", dir / "libonnxruntime.so.1", tinyFile("model.onnx"), "runtime library"},
      {"library without the entry point", "libm.so.6", tinyFile("model.onnx"), "OrtGetApiBase"},
      {"missing model", kLibrary, dir / "missing.onnx", "session"},
      {"not a model", kLibrary, dir / "garbage.onnx", "session"},
      {"one input", kLibrary, tinyFile("model_one_input.onnx"), "1 input"},
      {"integer output", kLibrary, tinyFile("model_int_output.onnx"), "float"},
      {"32-bit ids", kLibrary, tinyFile("model_int32.onnx"), "64-bit"},
      {"four inputs", kLibrary, tinyFile("model_four_inputs.onnx"), "4 inputs"},
  };
  for (const BadLoadCase& c : cases) {
    Embedder emb;
    EXPECT_FALSE(emb.load(c.library, c.model, 1)) << c.name;
    EXPECT_FALSE(emb.ready) << c.name;
    EXPECT_EQ(emb.provider, "cpu") << c.name;
    EXPECT_NE(emb.loadError.find(c.reason), std::string::npos) << c.name << ": " << emb.loadError;
    EXPECT_TRUE(emb.embed({2, 5, 3}, kMaxTokens).empty()) << c.name;
  }
}

TEST(EmbedderLoad, UnloadedEmbedderGivesNothing) {
  Embedder emb;
  EXPECT_FALSE(emb.ready);
  EXPECT_EQ(emb.provider, "cpu");
  // Stays empty until a load is tried; after a CPU load in this build it holds a reason.
  EXPECT_TRUE(emb.dmlError.empty());
  EXPECT_TRUE(emb.embed({1, 2, 3}, kMaxTokens).empty());
}

TEST(LoadModels, StatusNamesTheFailingPart) {
  test::TempDir dir;
  Tokenizer tok;
  Embedder emb;
  // Status 2 stands for the tokenizer and 3 for the embedder, whether its model or its library is
  // at fault. The same two objects are reused on purpose: earlier failures must not prevent the
  // final load from returning 0.
  EXPECT_EQ(loadModels(tok, emb, dir / "missing.json", kLibrary, tinyFile("model.onnx"), 1), 2);
  EXPECT_FALSE(emb.ready);
  EXPECT_EQ(loadModels(tok, emb, tinyFile("tokenizer.json"), kLibrary, dir / "missing.onnx", 1), 3);
  EXPECT_EQ(loadModels(tok, emb, tinyFile("tokenizer.json"), dir / "nolib.so", tinyFile("model.onnx"), 1), 3);
  ASSERT_EQ(loadModels(tok, emb, tinyFile("tokenizer.json"), kLibrary, tinyFile("model.onnx"), 1), 0);
  // Shows that loadModels hands the tokenizer's non-content ids to the embedder; without them
  // "zzz" would pool to a unit vector.
  EXPECT_EQ(emb.embed(tok.encode("zzz", kMaxTokens), kMaxTokens), std::vector<float>(16, 0.0f));

  // A Unigram tokenizer with a two-input model, end to end.
  Tokenizer uni;
  Embedder two;
  ASSERT_EQ(loadModels(uni, two, tinyFile("unigram.json"), kLibrary, tinyFile("model_two_inputs.onnx"), 1), 0);
  EXPECT_NEAR(norm(two.embed(uni.encode("hello world", kMaxTokens), kMaxTokens)), 1.0, 1e-5);
  // Chinese under an English-only vocabulary is only a boundary mark and an unknown.
  EXPECT_EQ(two.embed(uni.encode("\xE4\xBD\xA0\xE5\xA5\xBD", kMaxTokens), kMaxTokens), std::vector<float>(16, 0.0f));
  // Unlike the first tokenizer, for which an empty text gives a zero vector of width 16, this one
  // leads to an empty vector.
  EXPECT_TRUE(two.embed(uni.encode("", kMaxTokens), kMaxTokens).empty());
}

struct SimilarityCase {
  const char* name;
  std::vector<float> a, b;
  double want;
};

TEST(Similarity, Table) {
  // The first row is 4 - 10 + 18 = 12, so similarity does no scaling and equals the cosine only
  // for unit vectors. Unequal lengths give 0 rather than the product over the shared part, which
  // would be 1 in the third row.
  const SimilarityCase cases[] = {
      {"dot product", {1, 2, 3}, {4, -5, 6}, 12.0},
      {"orthogonal", {1, 0}, {0, 1}, 0.0},
      {"different lengths", {1, 0}, {1, 0, 0}, 0.0},
      {"empty", {}, {}, 0.0},
      {"empty and not", {}, {1}, 0.0},
      {"unit with itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 1.0},
  };
  for (const SimilarityCase& c : cases) EXPECT_NEAR(similarity(c.a, c.b), c.want, 1e-6) << c.name;
}

}  // namespace
}  // namespace mnemora
