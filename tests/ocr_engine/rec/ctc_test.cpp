/*
 * Feeds small hand-made score tensors to the greedy CTC decoder and checks the text, score, tokens
 * or error that come back, then checks the rule that restores missing spaces. The usual path is a
 * class list, a flat vector of values, and a CtcOutputView that tells the decoder how to index
 * that vector. The view holds a bare pointer, so the vector must outlive the decoding. Class 0 is
 * the blank throughout, and the view's class count must equal the length of the class list.
 */
#include "ocr_engine/rec/ctc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tova::ocr {
namespace {

const float kNotANumber = std::numeric_limits<float>::quiet_NaN();
const float kNegInf = -std::numeric_limits<float>::infinity();

// blank, a..e, space: 7 classes.
std::vector<std::string> characters() { return {"blank", "a", "b", "c", "d", "e", " "}; }

// One item whose step t has `values[t]` at class `classes[t]` and `low` everywhere else.
std::vector<float> one_hot_steps(const std::vector<std::size_t>& classes, const std::vector<float>& values,
                                 std::size_t class_count, float low = 0.0f) {
  // Steps lie one after another, so step t, class k sits at t * class_count + k. values needs an
  // entry for each step, and that entry must exceed low to win: on a tie the lower class is
  // picked, which can be the blank.
  std::vector<float> out(classes.size() * class_count, low);
  for (std::size_t t = 0; t < classes.size(); ++t) out[t * class_count + classes[t]] = values[t];
  return out;
}

// Steps 0 and 1 form one run of c, the blank ends it, step 3 starts a second c, and the last two
// steps form one e. A run adds one value to the score and a blank adds none: (0.9 + 0.7 + 0.6) / 3
// rounds to 0.73333.
TEST(CtcGreedyDecode, CollapsesAdjacentRepeatsAndDropsBlanks) {
  const auto chars = characters();
  const auto data = one_hot_steps({3, 3, 0, 3, 5, 5}, {0.9f, 0.8f, 0.99f, 0.7f, 0.6f, 0.5f}, chars.size());
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(data.data(), 1, 6, chars.size()));
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].text, "cce");
  EXPECT_EQ((*result)[0].score, 0.73333f);
}

TEST(CtcGreedyDecode, ItemCases) {
  const auto chars = characters();
  const std::size_t c = chars.size();
  struct Case {
    const char* name;
    std::vector<float> steps;  // T × C values of one item
    std::string text;
    float score;
  };
  // Rows written as plain lists are a single step of seven classes. In the tie row classes 2 and 3
  // both hold 0.6, and class 2 gives "b". A line with no kept step scores 0 rather than the 0 / 0
  // of an empty mean.
  const Case cases[] = {
      {"no steps", {}, "", 0.0f},
      {"all blank", one_hot_steps({0, 0, 0}, {0.9f, 0.8f, 0.7f}, c), "", 0.0f},
      {"equal maxima pick the lower class", {0.1f, 0.2f, 0.6f, 0.6f, 0.1f, 0.0f, 0.0f}, "b", 0.6f},
      {"NaN never wins", {0.1f, kNotANumber, 0.3f, kNotANumber, 0.2f, 0.0f, 0.0f}, "b", 0.3f},
      {"all NaN is a blank step", std::vector<float>(c, kNotANumber), "", 0.0f},
      {"all minus infinity is a blank step", std::vector<float>(c, kNegInf), "", 0.0f},
      {"blank between equal classes keeps both", one_hot_steps({1, 0, 1}, {0.5f, 0.9f, 0.5f}, c), "aa", 0.5f},
      {"last class is a space", one_hot_steps({1, 6, 2}, {0.25f, 0.5f, 0.75f}, c), "a b", 0.5f},
      {"confidence rounds ties to even", one_hot_steps({4}, {0.000025f}, c), "d", 0.00002f},
      // 0.12346 and 0.98765 as f32, widened, average just below the tie 0.555555.
      {"confidence keeps five places", one_hot_steps({2, 3}, {0.123456f, 0.987654f}, c), "bc", 0.55555f},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t steps = tc.steps.size() / c;
    const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(tc.steps.data(), 1, steps, c));
    ASSERT_TRUE(result.ok()) << result.error().text();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].text, tc.text);
    EXPECT_EQ((*result)[0].score, tc.score);
  }
}

// A kept step with a negative maximum: its confidence is that value, not a probability.
TEST(CtcGreedyDecode, NegativeMaximumGivesNegativeScore) {
  const auto chars = characters();
  const std::vector<float> data = {-5.0f, -3.0f, -4.0f, -9.0f, -9.0f, -9.0f, -9.0f};
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(data.data(), 1, 1, chars.size()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)[0].text, "a");
  EXPECT_EQ((*result)[0].score, -3.0f);
}

// Items come back in batch order, and a strided view (classes outermost) reads the same values.
TEST(CtcGreedyDecode, BatchOrderAndStridedView) {
  const auto chars = characters();
  const std::size_t n = 3, t = 4, c = chars.size();
  const std::vector<std::vector<std::size_t>> classes = {{1, 1, 2, 0}, {0, 0, 0, 0}, {5, 0, 5, 6}};
  // Step s holds 0.5 + 0.1 * s, so item 0 shows which step of a run counts. Its two a steps hold
  // 0.5 and 0.6, and b holds 0.7: the first step gives a mean of 0.6, the larger one would give
  // 0.65.
  std::vector<float> packed(n * t * c, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < t; ++s) packed[(i * t + s) * c + classes[i][s]] = 0.5f + 0.1f * static_cast<float>(s);
  // The same tensor stored as [C, N, T].
  std::vector<float> transposed(n * t * c);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < t; ++s)
      for (std::size_t k = 0; k < c; ++k) transposed[(k * n + i) * t + s] = packed[(i * t + s) * c + k];
  CtcOutputView strided;
  strided.data = transposed.data();
  strided.shape = {n, t, c};
  // Strides count elements, not bytes, in the order item, step, class. Item 1, step 2, class 3 is
  // read at 1 * 4 + 2 * 1 + 3 * 12 = 42, where the loop above put it; in the packed tensor the
  // same value is at (1 * 4 + 2) * 7 + 3 = 45.
  strided.strides = {static_cast<std::ptrdiff_t>(t), 1, static_cast<std::ptrdiff_t>(n * t)};

  for (const CtcOutputView& view : {CtcOutputView::contiguous(packed.data(), n, t, c), strided}) {
    const auto result = ctc_greedy_decode(chars, view);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0].text, "ab");
    EXPECT_EQ((*result)[0].score, 0.6f);  // mean of 0.5 and 0.7
    EXPECT_EQ((*result)[1].text, "");
    EXPECT_EQ((*result)[1].score, 0.0f);
    EXPECT_EQ((*result)[2].text, "ee ");
    EXPECT_EQ((*result)[2].score, 0.66667f);  // mean of 0.5, 0.7 and 0.8
  }
}

// Index 0 makes an entry the blank, whatever its text says. The blank at step 2 still parts the
// two runs of x, so both are kept.
TEST(CtcGreedyDecode, BlankEntryTextIsNeverEmitted) {
  const std::vector<std::string> chars = {"BLANK-TEXT", "x", " "};
  const auto data = one_hot_steps({0, 1, 0, 1}, {0.9f, 0.8f, 0.9f, 0.8f}, chars.size());
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(data.data(), 1, 4, chars.size()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)[0].text, "xx");
}

TEST(CtcGreedyDecode, ShapeFailures) {
  const auto chars = characters();
  // Sized for the widest case, 2 items of 3 steps and 8 classes, so no view below reaches past the
  // end. The zero check must come before the size match, because an empty list with 0 classes
  // would pass as equal.
  const std::vector<float> data(2 * 3 * 8, 0.25f);
  struct Case {
    std::vector<std::string> list;
    std::size_t classes;
    const char* text;
  } cases[] = {
      {chars, 0, "decoding failed: preds class dim cannot be zero"},
      {{}, 0, "decoding failed: preds class dim cannot be zero"},
      // The list lacks one entry.
      {chars, 8, "decoding failed: recognition class count 8 does not match dictionary size 7"},
      {chars, 6, "decoding failed: recognition class count 6 does not match dictionary size 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto result = ctc_greedy_decode(tc.list, CtcOutputView::contiguous(data.data(), 2, 3, tc.classes));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), OcrEngineErrorKind::DecodeFailed);
    EXPECT_EQ(result.error().text(), tc.text);
  }
}

TEST(CtcGreedyDecode, TokensKeepTheStepsOfTheirRuns) {
  const auto chars = characters();
  // a a _ b _ _ b b c: a over steps 0-1, b at 3, b again over 6-7, c at 8.
  const auto data = one_hot_steps({1, 1, 0, 2, 0, 0, 2, 2, 3}, std::vector<float>(9, 0.9f), chars.size());
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(data.data(), 1, 9, chars.size()));
  ASSERT_TRUE(result.ok()) << result.error().text();
  const auto& line = (*result)[0];
  EXPECT_EQ(line.text, "abbc");
  ASSERT_EQ(line.tokens.size(), 4u);
  const std::size_t expected[4][3] = {{1, 0, 1}, {2, 3, 3}, {2, 6, 7}, {3, 8, 8}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(line.tokens[i].cls, expected[i][0]) << i;
    EXPECT_EQ(line.tokens[i].first_step, expected[i][1]) << i;
    EXPECT_EQ(line.tokens[i].last_step, expected[i][2]) << i;
  }
  // A token's position is the middle of its run, (6 + 7) / 2, so a run with an even number of
  // steps lands on a half.
  EXPECT_EQ(line.tokens[2].position(), 6.5);
}

// Decoded step sequences, each token as (text, first step, last step), and the text the word-gap
// rule makes of them.
TEST(TextWithWordGaps, PutsBackTheSpacesTheModelLeftOut) {
  const std::vector<std::string> chars = {"blank", "a", "b", "c", "d", "e", "1", "2", "中", "文", ":", "é", " "};
  // A text missing from chars would yield chars.size(), an index past the list, so each text used
  // in the table must be listed above.
  auto cls = [&](const std::string& text) {
    return static_cast<std::size_t>(std::find(chars.begin(), chars.end(), text) - chars.begin());
  };
  struct Token {
    const char* text;
    std::size_t first, last;
  };
  struct Case {
    const char* name;
    std::vector<Token> tokens;
    std::string text;
  };
  // The pitch is the lower median of the distances between neighbouring tokens, and a space goes
  // in where a distance exceeds twice the pitch. In the first row the distances are 3, 3, 7, 3:
  // the pitch is 3, and 7 > 6 splits. With 3, 7, 7, 3 the upper median would raise the limit to 14
  // and lose both spaces. Four distances are enough to measure a pitch; three are not.
  const Case cases[] = {
      {"a gap wider than twice the pitch", {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {"d", 13, 13}, {"e", 16, 16}},
       "abc de"},
      {"exactly twice the pitch is still one word",
       {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {"d", 12, 12}, {"e", 15, 15}}, "abcde"},
      {"several run-together words",
       {{"a", 0, 0}, {"b", 3, 3}, {"1", 10, 10}, {"2", 13, 13}, {"c", 20, 20}, {"d", 23, 23}}, "ab 12 cd"},
      {"the pitch is the lower median, so mostly wide gaps still split",
       {{"a", 0, 0}, {"b", 3, 3}, {"c", 10, 10}, {"d", 17, 17}, {"e", 20, 20}}, "ab c de"},
      {"run lengths count by their middle step",
       {{"a", 0, 1}, {"b", 3, 4}, {"c", 6, 7}, {"d", 13, 14}, {"e", 16, 17}}, "abc de"},
      {"accented Latin letters take a space", {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {"é", 13, 13}, {"e", 16, 16}},
       "abc ée"},
      {"never beside a space the model emitted",
       {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {"d", 9, 9}, {" ", 12, 12}, {"e", 20, 20}, {"1", 23, 23}}, "abcd e1"},
      {"never inside CJK text", {{"中", 0, 0}, {"文", 3, 3}, {"中", 6, 6}, {"文", 13, 13}, {"中", 16, 16}}, "中文中文中"},
      {"never between Latin and CJK", {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {"中", 13, 13}, {"d", 20, 20}},
       "abc中d"},
      {"never after punctuation", {{"a", 0, 0}, {"b", 3, 3}, {"c", 6, 6}, {":", 9, 9}, {"1", 16, 16}, {"2", 19, 19}},
       "abc:12"},
      {"too few pairs to measure a pitch", {{"a", 0, 0}, {"b", 3, 3}, {"c", 20, 20}, {"d", 23, 23}}, "abcd"},
      {"no tokens", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<CtcToken> tokens;
    for (const auto& t : c.tokens) tokens.push_back({cls(t.text), t.first, t.last});
    EXPECT_EQ(text_with_word_gaps(chars, tokens), c.text) << c.name;
  }
}

TEST(CtcDecodeWithWordGaps, DecodesThenSpacesTheWideGaps) {
  const auto chars = characters();
  // a, b, c three steps apart, then d eight steps after c, then e: "abc de"; the greedy decode
  // alone gives "abcde" with the same score.
  const std::vector<std::size_t> classes = {1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 5};
  const auto data = one_hot_steps(classes, std::vector<float>(classes.size(), 0.5f), chars.size());
  const auto view = CtcOutputView::contiguous(data.data(), 1, classes.size(), chars.size());
  const auto plain = ctc_greedy_decode(chars, view);
  const auto spaced = ctc_decode_with_word_gaps(chars, view);
  ASSERT_TRUE(plain.ok() && spaced.ok());
  EXPECT_EQ((*plain)[0].text, "abcde");
  EXPECT_EQ((*spaced)[0].text, "abc de");
  EXPECT_EQ((*spaced)[0].score, (*plain)[0].score);
  // The added space exists only in the text: it becomes no token, and the score is not averaged
  // over it.
  EXPECT_EQ((*spaced)[0].tokens.size(), 5u);

  std::vector<float> none;
  EXPECT_FALSE(ctc_decode_with_word_gaps(chars, CtcOutputView::contiguous(none.data(), 1, 0, 0)).ok());
}

// With 0 items the view spans no values, so a null pointer is accepted as long as the class count
// still matches the list.
TEST(CtcGreedyDecode, EmptyBatchGivesNoLines) {
  const auto chars = characters();
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(nullptr, 0, 5, chars.size()));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace tova::ocr
