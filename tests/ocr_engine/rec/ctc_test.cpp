#include "ocr_engine/rec/ctc.h"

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
  std::vector<float> out(classes.size() * class_count, low);
  for (std::size_t t = 0; t < classes.size(); ++t) out[t * class_count + classes[t]] = values[t];
  return out;
}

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

TEST(CtcGreedyDecode, BlankEntryTextIsNeverEmitted) {
  const std::vector<std::string> chars = {"BLANK-TEXT", "x", " "};
  const auto data = one_hot_steps({0, 1, 0, 1}, {0.9f, 0.8f, 0.9f, 0.8f}, chars.size());
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(data.data(), 1, 4, chars.size()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)[0].text, "xx");
}

TEST(CtcGreedyDecode, ShapeFailures) {
  const auto chars = characters();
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

TEST(CtcGreedyDecode, EmptyBatchGivesNoLines) {
  const auto chars = characters();
  const auto result = ctc_greedy_decode(chars, CtcOutputView::contiguous(nullptr, 0, 5, chars.size()));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace tova::ocr
