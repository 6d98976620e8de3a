// Windows over the tokens, the labels each token keeps, the spans built from them and the whole
// examination of a text, over a scripted model session and a word-splitting encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "privacy_model/worker/inference.h"
#include "privacy_model/worker/protocol.h"
#include "privacy_model/worker_io.h"

namespace tova::testing {
namespace {

namespace pm = privacy_model;
using pm::PrivacySpan;
using pm::TokenPrediction;
using pm::TokenWindow;

// Labels of the categories the cases use: beginning 2c + 1, inside 2c + 2.
constexpr std::uint32_t kBeginEmail = 1;
// Account is category 2 in this numbering: 2 * 2 + 1 = 5 begins it and 2 * 2 + 2 = 6 continues it.
// Url is category 5, which gives 11 and 12. Label 0 is left for tokens outside any category.
constexpr std::uint32_t kBeginAccount = 5;
constexpr std::uint32_t kInsideAccount = 6;
constexpr std::uint32_t kBeginUrl = 11;
constexpr std::uint32_t kInsideUrl = 12;

// The other logits stay 0, so the softmax of the chosen label is 1 / (1 + 20 * exp(-strength)).
// The default of 10 gives about 0.999, well above the 0.8 a span needs to be kept. A label past
// the row throws from at() instead of writing out of bounds.
std::vector<float> one_hot(std::size_t label, float strength = 10.0f) {
  std::vector<float> row(pm::kLabelCount, 0.0f);
  row.at(label) = strength;
  return row;
}

// A model whose rows are chosen by the test: `row` gets the window's number, the row within the
// window's output (0 and L + 1 are the begin and end ids) and the id at that row. `shape_of`
// may alter the finished output.
class ScriptedSession : public pm::PrivacySession {
 public:
  using RowFn = std::function<std::vector<float>(std::size_t window, std::size_t row, std::int64_t id)>;
  explicit ScriptedSession(RowFn row) : row_(std::move(row)) {}

  Result<pm::LogitsTensor> run(const std::vector<std::int64_t>& input_ids) override {
    // The window's number is the count of earlier runs on this object, and it is not reset between
    // predictions. Cases that label by window therefore need a fresh session each, or window 0 of
    // the next case would get an odd or shifted number.
    const std::size_t window = calls.size();
    // Recorded before the failure check, so calls also counts runs that fail. Tests rely on an
    // empty calls to show that the model was not reached.
    calls.push_back(input_ids);
    if (fail_run) return err("run failed");
    pm::LogitsTensor out;
    // One batch, one row per input id including the begin and end ids, one column per label.
    out.shape = {1, static_cast<std::int64_t>(input_ids.size()), static_cast<std::int64_t>(pm::kLabelCount)};
    for (std::size_t r = 0; r < input_ids.size(); ++r) {
      auto row = row_(window, r, input_ids[r]);
      // Rows are laid end to end, so label l of row r sits at r * 21 + l in values. The cases that
      // plant a NaN or an infinity index the tensor this way.
      out.values.insert(out.values.end(), row.begin(), row.end());
    }
    // Runs after shape and values are both filled in, so a test can change one without the other
    // and make them disagree.
    if (alter) alter(out);
    return out;
  }

  std::vector<std::vector<std::int64_t>> calls;
  bool fail_run = false;
  // Left empty unless a test sets it; an empty function means the output goes out as built.
  std::function<void(pm::LogitsTensor&)> alter;

 private:
  RowFn row_;
};

// Ids start at 1000 so that none equals the begin id 0 or the end id 2, and they differ from token
// to token, which lets a test tell from the ids which tokens a window holds. Token t covers the
// single byte t.
std::vector<pm::TextToken> numbered_tokens(std::size_t n) {
  std::vector<pm::TextToken> tokens;
  for (std::size_t t = 0; t < n; ++t) tokens.push_back(pm::TextToken{static_cast<std::int64_t>(1000 + t), t, t + 1});
  return tokens;
}

// Even windows label their tokens 1, odd ones 2.
ScriptedSession label_by_window() {
  // With window 0 giving label 1 and window 1 giving label 2, the label a token ends up with names
  // the window it was taken from.
  return ScriptedSession([](std::size_t window, std::size_t, std::int64_t) { return one_hot(window % 2 + 1); });
}

TEST(PrivacyWindowsTest, StepAndLengthOfTheWindows) {
  struct Case {
    std::size_t tokens;
    std::vector<TokenWindow> windows;
  };
  // A window holds up to 510 tokens and the next starts 382 later, so neighbours share 128. A
  // further window is added only while the last one stops short of the end: 892 = 382 + 510 is
  // covered by two, while 893 needs a third from 764, which is just 129 long.
  const std::vector<Case> cases = {
      {1, {{0, 1}}},
      {510, {{0, 510}}},
      {511, {{0, 510}, {382, 511}}},
      {892, {{0, 510}, {382, 892}}},
      {893, {{0, 510}, {382, 892}, {764, 893}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(pm::privacy_windows(c.tokens), c.windows);
  }
  // The weight is the distance to the nearer edge of the window, counted from 1. Position 254 of
  // 510 has 255 tokens up to and including itself on the left and 256 on the right, so it gets
  // 255.
  EXPECT_EQ(pm::window_weight(0, 510), 1u);
  EXPECT_EQ(pm::window_weight(509, 510), 1u);
  EXPECT_EQ(pm::window_weight(254, 510), 255u);
  EXPECT_EQ(pm::window_weight(0, 1), 1u);
}

TEST(PrivacyWindowsTest, EachTokenKeepsTheWindowWhereItIsMostCentral) {
  struct Expect {
    std::size_t token;
    std::uint32_t label;  // 1: the first window, 2: the second
    std::uint32_t weight;
  };
  struct Case {
    std::size_t tokens;
    std::vector<std::size_t> call_sizes;
    std::vector<Expect> expect;
  };
  // With 511 tokens the second window is 382 to 511, 129 long. Token 445 is 65 from the end of the
  // first window and 64 from the start of the second, so the first keeps it. Token 446 has 64 in
  // the first and 65 in the second, so it changes over. Call sizes are the window lengths plus 2:
  // 129 tokens make 131 ids.
  const std::vector<Case> cases = {
      {510, {512}, {{0, 1, 1}, {254, 1, 255}, {255, 1, 255}, {509, 1, 1}}},
      // The short second window takes the tail of the first one's overlap.
      {511, {512, 131}, {{381, 1, 129}, {445, 1, 65}, {446, 2, 65}, {509, 2, 2}, {510, 2, 1}}},
      {892, {512, 512}, {{400, 1, 110}, {445, 1, 65}, {446, 2, 65}, {500, 2, 119}, {891, 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    auto session = label_by_window();
    const auto tokens = numbered_tokens(c.tokens);
    auto predictions = pm::predict_privacy_labels(tokens, session);
    ASSERT_TRUE(predictions.ok()) << predictions.error();
    ASSERT_EQ(predictions->size(), c.tokens);
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.token);
      EXPECT_EQ((*predictions)[e.token].label, e.label);
      EXPECT_EQ((*predictions)[e.token].weight, e.weight);
    }
    // Every window is wrapped in the begin and end ids around its tokens' ids.
    ASSERT_EQ(session.calls.size(), c.call_sizes.size());
    const auto windows = pm::privacy_windows(c.tokens);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const auto& ids = session.calls[w];
      ASSERT_EQ(ids.size(), c.call_sizes[w]);
      EXPECT_EQ(ids.front(), 0);
      EXPECT_EQ(ids.back(), 2);
      // Position 0 is taken by the begin id, so the window's first token is at 1 and its last one
      // at size - 2. This shift by one also applies to the output rows.
      EXPECT_EQ(ids[1], tokens[windows[w].start].id);
      EXPECT_EQ(ids[ids.size() - 2], tokens[windows[w].end - 1].id);
    }
  }
}

TEST(PrivacyWindowsTest, LabelAndProbabilityOfARow) {
  struct Case {
    std::string name;
    std::vector<float> row;
    std::uint32_t label;
    double probability;
  };
  // Labels 3 and 7 share the greatest logit, so the softmax is 1 / (2 + 19 * exp(-4)), about
  // 0.426: two equal terms and nineteen zeros.
  std::vector<float> tie(pm::kLabelCount, 0.0f);
  tie[3] = 4.0f;
  tie[7] = 4.0f;
  std::vector<float> small = one_hot(5, 2.0f);
  // exp(1000) does not fit in a double, so a softmax that exponentiates the raw logits would give
  // infinity over infinity, a NaN. Working with differences from the greatest logit keeps the
  // terms at 1 or below.
  std::vector<float> huge = one_hot(9, 1000.0f);
  huge[2] = -1000.0f;
  const std::vector<Case> cases = {
      {"softmax of the greatest logit", small, 5, 1.0 / (1.0 + 20.0 * std::exp(-2.0))},
      {"a tie goes to the higher label", tie, 7, 1.0 / (2.0 + 19.0 * std::exp(-4.0))},
      {"all equal: the last label", std::vector<float>(pm::kLabelCount, -3.0f), 20, 1.0 / 21.0},
      {"no overflow with large logits", huge, 9, 1.0},
      // Nothing reads an outside token's probability: it is 1, not the softmax.
      {"the outside label", one_hot(0, 2.0f), 0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single token makes a single window of three rows. The same row is returned for the begin
    // and end ids too, which does not matter as they yield no prediction.
    ScriptedSession session([&](std::size_t, std::size_t, std::int64_t) { return c.row; });
    auto predictions = pm::predict_privacy_labels(numbered_tokens(1), session);
    ASSERT_TRUE(predictions.ok()) << predictions.error();
    EXPECT_EQ((*predictions)[0].label, c.label);
    EXPECT_NEAR((*predictions)[0].probability, c.probability, 1e-6);
  }
}

TEST(PrivacyWindowsTest, OutputsOfTheWrongShapeOrValuesFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::function<void(ScriptedSession&)> spoil;
  };
  // Five tokens give seven rows. The label case also resizes values to fit its shape, so the label
  // count is the one thing wrong there; other cases break the agreement between shape and values.
  // Index 21 + 4 is label 4 of row 1, the first token, and 21 * 3 is label 0 of row 3, the third
  // token.
  const std::vector<Case> cases = {
      {"the run fails", [](ScriptedSession& s) { s.fail_run = true; }},
      {"20 labels per token",
       [](ScriptedSession& s) {
         s.alter = [](pm::LogitsTensor& t) {
           t.shape[2] = 20;
           t.values.resize(static_cast<std::size_t>(t.shape[1]) * 20);
         };
       }},
      {"no batch dimension", [](ScriptedSession& s) { s.alter = [](pm::LogitsTensor& t) { t.shape.erase(t.shape.begin()); }; }},
      {"two batches", [](ScriptedSession& s) { s.alter = [](pm::LogitsTensor& t) { t.shape[0] = 2; }; }},
      {"one row short", [](ScriptedSession& s) { s.alter = [](pm::LogitsTensor& t) { t.shape[1] -= 1; }; }},
      {"values short of the shape",
       [](ScriptedSession& s) { s.alter = [](pm::LogitsTensor& t) { t.values.pop_back(); }; }},
      {"NaN in a token's row", [&](ScriptedSession& s) { s.alter = [&](pm::LogitsTensor& t) { t.values[21 + 4] = nan; }; }},
      {"infinity in a token's row",
       [&](ScriptedSession& s) { s.alter = [&](pm::LogitsTensor& t) { t.values[21 * 3] = -inf; }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = label_by_window();
    c.spoil(session);
    auto predictions = pm::predict_privacy_labels(numbered_tokens(5), session);
    ASSERT_FALSE(predictions.ok());
    // Whatever went wrong, callers see the same error; the session's own "run failed" text is not
    // passed on.
    EXPECT_EQ(predictions.error(), pm::kInferenceFailed);
  }
  // Rows of the begin and end ids are not looked at; nor is a row that does not improve its token.
  for (std::size_t row : {std::size_t{0}, std::size_t{511}}) {
    SCOPED_TRACE(row);
    // With 892 tokens the second window has 512 rows, so row 0 belongs to its begin id and row 511
    // to its end id. A NaN there must not fail the prediction.
    ScriptedSession session([&](std::size_t window, std::size_t r, std::int64_t) {
      return window == 1 && r == row ? std::vector<float>(pm::kLabelCount, nan) : one_hot(window % 2 + 1);
    });
    EXPECT_TRUE(pm::predict_privacy_labels(numbered_tokens(892), session).ok());
  }
  // Token 400 lies at row 19 of the second window, which gives it 19 against the first window's 110.
  ScriptedSession kept([&](std::size_t window, std::size_t r, std::int64_t) {
    return window == 1 && r == 19 ? std::vector<float>(pm::kLabelCount, nan) : one_hot(window % 2 + 1);
  });
  EXPECT_TRUE(pm::predict_privacy_labels(numbered_tokens(892), kept).ok());
  // Token 500 (row 119) is improved by the second window, so its row must be finite.
  ScriptedSession improved([&](std::size_t window, std::size_t r, std::int64_t) {
    return window == 1 && r == 119 ? std::vector<float>(pm::kLabelCount, nan) : one_hot(window % 2 + 1);
  });
  // Token 500 is 10 from the end of the first window but 119 into the second, so the second
  // window's row replaces the first and its NaN is met.
  EXPECT_FALSE(pm::predict_privacy_labels(numbered_tokens(892), improved).ok());
}

TEST(PrivacyWindowsTest, TokenCountLimits) {
  // Both counts are refused before any window is run: nothing to predict on one side, one token
  // over the limit on the other.
  for (std::size_t n : {std::size_t{0}, pm::kMaxTokens + 1}) {
    SCOPED_TRACE(n);
    auto session = label_by_window();
    auto predictions = pm::predict_privacy_labels(std::vector<pm::TextToken>(n), session);
    EXPECT_FALSE(predictions.ok());
    EXPECT_TRUE(session.calls.empty());
  }
  auto session = label_by_window();
  auto most = pm::predict_privacy_labels(std::vector<pm::TextToken>(pm::kMaxTokens), session);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(session.calls.size(), pm::privacy_windows(pm::kMaxTokens).size());
  // The last token sits at the edge of the last window, so its weight is 1. A weight of 0 would
  // mean that no window had covered it.
  EXPECT_EQ(most->back().weight, 1u);
}

// A token of a span case: its bytes, label and probability; weight 1 unless given.
struct Tok {
  std::size_t start;
  std::size_t end;
  std::uint32_t label;
  float probability = 0.95f;
  std::uint32_t weight = 1;
};

// Splits each Tok into the two parallel lists the span builder takes, where entry i of both
// describes the same token.
Result<pm::PrivacyExamination> spans_of(std::string_view text, const std::vector<Tok>& tokens) {
  std::vector<pm::TokenOffsets> offsets;
  std::vector<TokenPrediction> predictions;
  for (const auto& t : tokens) {
    offsets.push_back({t.start, t.end});
    // TokenPrediction takes the weight before the probability, while Tok declares them the other
    // way round so that cases can leave the weight out. Keep this order when changing either.
    predictions.push_back({t.label, t.weight, t.probability});
  }
  return pm::build_privacy_spans(text, offsets, predictions);
}

TEST(PrivacySpansTest, TokensJoinIntoSpans) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Tok> tokens;
    std::vector<PrivacySpan> spans;
    std::vector<std::string> categories;
  };
  // What lies between two tokens decides whether they join: white space does, including U+00A0,
  // but a comma or the zero-width space U+200B does not. Tokens of no length are passed over even
  // when labelled, so the account beginning at 3 to 3 does not close the url span. A span is as
  // strong as its weakest token, and 0.8f itself is enough. Spans keep text order; categories are
  // sorted by name.
  const std::vector<Case> cases = {
      {"a space joins", "a b", {{0, 1, kBeginUrl}, {2, 3, kInsideUrl}}, {{0, 3, "url"}}, {"url"}},
      {"a comma splits", "a,b", {{0, 1, kBeginUrl}, {2, 3, kInsideUrl}}, {{0, 1, "url"}, {2, 3, "url"}}, {"url"}},
      {"line breaks and tabs join", "a\r\n\t b", {{0, 1, kBeginUrl}, {5, 6, kInsideUrl}}, {{0, 6, "url"}}, {"url"}},
      {"a no-break space joins", "a\xC2\xA0" "b", {{0, 1, kBeginUrl}, {3, 4, kInsideUrl}}, {{0, 4, "url"}}, {"url"}},
      {"a zero-width space splits", "a\xE2\x80\x8B" "b", {{0, 1, kBeginUrl}, {4, 5, kInsideUrl}},
       {{0, 1, "url"}, {4, 5, "url"}}, {"url"}},
      {"overlapping tokens join and keep the farther end", "abcd",
       {{0, 3, kBeginUrl}, {1, 2, kInsideUrl}, {2, 4, kInsideUrl}}, {{0, 4, "url"}}, {"url"}},
      {"a token within the span keeps its end", "abcd", {{0, 3, kBeginUrl}, {1, 2, kInsideUrl}}, {{0, 3, "url"}},
       {"url"}},
      {"an empty token between inside tokens is passed over", "a b c",
       {{0, 1, kBeginUrl}, {2, 2, 0}, {2, 3, kInsideUrl}, {3, 3, kBeginAccount}, {4, 5, kInsideUrl}},
       {{0, 5, "url"}}, {"url"}},
      {"outside closes", "a b c", {{0, 1, kBeginUrl}, {2, 3, 0}, {4, 5, kInsideUrl}},
       {{0, 1, "url"}, {4, 5, "url"}}, {"url"}},
      {"a beginning closes the open span", "a b", {{0, 1, kBeginUrl}, {2, 3, kBeginUrl}},
       {{0, 1, "url"}, {2, 3, "url"}}, {"url"}},
      {"an inside label opens a span", "a b", {{0, 1, 0}, {2, 3, kInsideUrl}}, {{2, 3, "url"}}, {"url"}},
      {"another category's inside label opens its own span", "a b", {{0, 1, kBeginUrl}, {2, 3, kInsideAccount}},
       {{0, 1, "url"}, {2, 3, "account"}}, {"account", "url"}},
      {"categories sorted and once", "u,a,u", {{0, 1, kBeginUrl}, {2, 3, kBeginAccount}, {4, 5, kBeginUrl}},
       {{0, 1, "url"}, {2, 3, "account"}, {4, 5, "url"}}, {"account", "url"}},
      {"offsets count bytes", "\xC3\xA9 a@b", {{0, 2, 0}, {3, 6, kBeginEmail}}, {{3, 6, "private_email"}},
       {"private_email"}},
      {"nothing found", "a b", {{0, 1, 0}, {2, 3, 0}}, {}, {}},
      {"the weakest token decides: 0.79 drops", "a b", {{0, 1, kBeginUrl, 0.99f}, {2, 3, kInsideUrl, 0.79f}}, {}, {}},
      {"the weakest token decides: 0.8 keeps", "a b", {{0, 1, kBeginUrl, 0.99f}, {2, 3, kInsideUrl, 0.8f}},
       {{0, 3, "url"}}, {"url"}},
      {"just under 0.8 drops", "a", {{0, 1, kBeginUrl, std::nextafter(0.8f, 0.0f)}}, {}, {}},
      {"a weak span does not hide the next", "a,b", {{0, 1, kBeginUrl, 0.5f}, {2, 3, kBeginAccount}},
       {{2, 3, "account"}}, {"account"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = spans_of(c.text, c.tokens);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->spans, c.spans);
    EXPECT_EQ(found->categories, c.categories);
  }
}

TEST(PrivacySpansTest, InvalidTokensFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::string text;
    std::vector<Tok> tokens;
  };
  // The checks cover tokens that would not enter a span as well: outside ones and empty ones.
  // Labels run from 0 to 20, so 21 is the first invalid one. In the character cases the first
  // character takes bytes 0 and 1, so an offset of 1 would cut it in half.
  const std::vector<Case> cases = {
      {"no prediction (weight 0)", "ab", {{0, 1, 0, 0.9f, 0}}},
      {"label past the scheme", "ab", {{0, 1, 21}}},
      {"end past the text", "ab", {{1, 3, kBeginUrl}}},
      {"start after end", "ab", {{2, 1, 0}}},
      {"probability not a number", "ab", {{0, 1, 0, nan}}},
      {"infinite probability", "ab", {{0, 1, kBeginUrl, std::numeric_limits<float>::infinity()}}},
      {"start inside a character", "\xC3\xA9x", {{1, 3, kBeginUrl}}},
      {"end inside a character", "\xC3\xA9x", {{0, 1, kBeginUrl}}},
      {"an empty token is checked too", "ab", {{1, 1, 0, 0.9f, 0}}},
      {"a bad token after good ones", "a b", {{0, 1, kBeginUrl}, {2, 3, 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = spans_of(c.text, c.tokens);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), pm::kInferenceFailed);
  }
  // Two offsets against one prediction: the lists must have the same length, or the whole call
  // fails.
  EXPECT_FALSE(pm::build_privacy_spans("ab", {{0, 1}, {1, 2}}, {TokenPrediction{0, 1, 0.9f}}).ok());
}

TEST(PrivacySpansTest, AtMost1024SpansAreKept) {
  // "x,x,x,...": every x opens a span of its own.
  auto many = [](std::size_t n, std::size_t weak) {
    std::string text;
    std::vector<Tok> tokens;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      // The token is pushed before its letter is appended, so text.size() is still the offset
      // where that letter will land.
      tokens.push_back({text.size(), text.size() + 1, kBeginUrl, i == weak ? 0.5f : 0.9f});
      text += 'x';
    }
    return spans_of(text, tokens);
  };
  // No index reaches this value, so no token is made weak.
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  auto limit = many(pm::kMaxSpans, none);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->spans.size(), pm::kMaxSpans);
  // One span over the limit fails the examination; the list is not cut short to fit.
  EXPECT_FALSE(many(pm::kMaxSpans + 1, none).ok());
  // Dropped spans do not count.
  auto one_weak = many(pm::kMaxSpans + 1, 7);
  ASSERT_TRUE(one_weak.ok());
  EXPECT_EQ(one_weak->spans.size(), pm::kMaxSpans);
}

// Splits at ASCII spaces; a word with '@' gets id 7, which the session below labels as the
// beginning of an e-mail address, every other word id 5 (outside).
struct WordEncoder {
  // Each text handed to the encoder, in order, so a test can check both that encoding happened and
  // what was encoded.
  std::vector<std::string> seen;

  Result<std::vector<pm::TextToken>> operator()(std::string_view text) {
    seen.emplace_back(text);
    std::vector<pm::TextToken> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
      // Tabs and line breaks are not separators here and become part of a word: " \t.\n" gives one
      // token from byte 1 to 4.
      if (text[i] == ' ') {
        ++i;
        continue;
      }
      std::size_t j = text.find(' ', i);
      if (j == std::string_view::npos) j = text.size();
      const bool email = text.substr(i, j - i).find('@') != std::string_view::npos;
      // Offsets are bytes of the whole text, with the end just past the word. A last word without
      // a space after it ends at text.size().
      tokens.push_back({email ? 7 : 5, i, j});
      i = j;
    }
    return tokens;
  }
};

// The label depends on the id alone, not on the window's number, so one session can serve several
// requests in a row. The begin and end ids get the outside label.
ScriptedSession email_session() {
  return ScriptedSession([](std::size_t, std::size_t, std::int64_t id) { return one_hot(id == 7 ? kBeginEmail : 0); });
}

TEST(RunPrivacyInferenceTest, LimitsAndBlankTextsComeBeforeEncoding) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: examined
  };
  // Size is checked before blankness, which is why an overlong run of spaces reports too large and
  // not no text. The Unicode case holds U+3000, U+00A0 and U+2028; U+200B is not white space, so a
  // text of just that character is examined.
  const std::vector<Case> cases = {
      {"the longest text", std::string(pm::kMaxTextBytes, 'a'), ""},
      {"one byte more", std::string(pm::kMaxTextBytes + 1, 'a'), std::string(pm::kInputTooLarge)},
      {"a long blank text is too large first", std::string(pm::kMaxTextBytes + 1, ' '), std::string(pm::kInputTooLarge)},
      {"empty", "", std::string(pm::kNoText)},
      {"one space", " ", std::string(pm::kNoText)},
      {"ASCII white space", " \t\r\n \x0B\x0C", std::string(pm::kNoText)},
      {"Unicode white space", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", std::string(pm::kNoText)},
      {"one visible character", " \t.\n", ""},
      {"a zero-width space is not white space", "\xE2\x80\x8B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WordEncoder encoder;
    auto session = email_session();
    // std::ref makes the calls land in this encoder. Were a copy called instead, seen would stay
    // empty here and the checks below would mean nothing.
    auto found = pm::run_privacy_inference(c.text, std::ref(encoder), session);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error();
      // The untrimmed text is what gets encoded.
      EXPECT_EQ(encoder.seen, std::vector<std::string>{c.text});
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), c.error);
      // A rejected text must not reach the encoder at all, so the limit also bounds the work the
      // encoder is given.
      EXPECT_TRUE(encoder.seen.empty());
    }
  }
}

TEST(RunPrivacyInferenceTest, EncodingFailuresFailTheExamination) {
  using Tokens = Result<std::vector<pm::TextToken>>;
  struct Case {
    std::string name;
    pm::TextEncoder encode;
  };
  // An encoder error, an empty token list and too many tokens all end in the same inference error.
  // The text "a b" is neither blank nor too long, so the earlier checks pass and the encoder's
  // result is what decides.
  const std::vector<Case> cases = {
      {"the encoder fails", [](std::string_view) -> Tokens { return err("cannot encode"); }},
      {"no tokens", [](std::string_view) -> Tokens { return std::vector<pm::TextToken>{}; }},
      {"more tokens than allowed",
       [](std::string_view) -> Tokens { return std::vector<pm::TextToken>(pm::kMaxTokens + 1, pm::TextToken{5, 0, 1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = email_session();
    auto found = pm::run_privacy_inference("a b", c.encode, session);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), pm::kInferenceFailed);
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST(RunPrivacyInferenceTest, ARequestIsAnsweredWithByteOffsetsOfItsText) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // Four bytes short of the limit, which "a@" and the two-byte character fill exactly. The text is
  // then one word and one span from 0 to 131072, and one more letter makes it too large.
  const std::string big(pm::kMaxTextBytes - 4, 'a');
  // Requests come as an object with id and text or as an array of the two, and the reply repeats
  // the id. In the first case the accented letter takes bytes 0 and 1 and the space byte 2, so the
  // 16-byte address runs from 3 to 19; the six characters of the escape are not what is counted.
  const std::vector<Case> cases = {
      {"{\"id\":9,\"text\":\"\\u00e9 user@example.org\"}\n",
       "{\"type\":\"result\",\"id\":9,\"categories\":[\"private_email\"],\"spans\":"
       "[{\"start\":3,\"end\":19,\"category\":\"private_email\"}]}\n"},
      {"[0,\" \\t\\n\"]\n", "{\"type\":\"error\",\"id\":0,\"error\":\"privacy_model_no_text\"}\n"},
      {"[1,\"nothing here\"]\n", "{\"type\":\"result\",\"id\":1,\"categories\":[],\"spans\":[]}\n"},
      // The limit counts the unescaped text: "\u00e9" is two bytes.
      {"[2,\"" + big + "a@\\u00e9\"]\n",
       "{\"type\":\"result\",\"id\":2,\"categories\":[\"private_email\"],\"spans\":"
       "[{\"start\":0,\"end\":131072,\"category\":\"private_email\"}]}\n"},
      {"[3,\"" + big + "a@\\u00e9b\"]\n",
       "{\"type\":\"error\",\"id\":3,\"error\":\"privacy_model_input_too_large\"}\n"},
  };
  for (const auto& c : cases) {
    // Two of the requests are over 128 KiB long, so the trace shows just their beginning.
    SCOPED_TRACE(c.request.substr(0, 60));
    WordEncoder encoder;
    auto session = email_session();
    // Captures the encoder and session by reference, so both must outlive the serving call below.
    auto examine = [&](const std::string& text) { return pm::run_privacy_inference(text, std::ref(encoder), session); };
    UniqueFd in = memory_file_with(c.request);
    UniqueFd out = memory_file_with("");
    EXPECT_EQ(pm::serve_worker_requests(in.get(), out.get(), examine), pm::ServeEnd::InputEnded);
    EXPECT_EQ(memory_file_text(out.get()), c.reply);
  }
}

TEST(RunPrivacyInferenceTest, AModelWithTwentyLabelsFailsEveryRequest) {
  WordEncoder encoder;
  ScriptedSession session([](std::size_t, std::size_t, std::int64_t) { return std::vector<float>(20, 1.0f); });
  // The rows already hold 20 values each, so correcting the shape makes the tensor agree with
  // itself. What is left to reject is the label count.
  session.alter = [](pm::LogitsTensor& t) { t.shape[2] = 20; };
  auto examine = [&](const std::string& text) { return pm::run_privacy_inference(text, std::ref(encoder), session); };
  UniqueFd in = memory_file_with("[1,\"a@b\"]\n[2,\"c\"]\n");
  UniqueFd out = memory_file_with("");
  // A failed examination is answered with an error for its id and serving goes on, so the second
  // request still gets its reply and the loop ends because the input does.
  EXPECT_EQ(pm::serve_worker_requests(in.get(), out.get(), examine), pm::ServeEnd::InputEnded);
  EXPECT_EQ(memory_file_text(out.get()),
            "{\"type\":\"error\",\"id\":1,\"error\":\"privacy_model_inference_failed\"}\n"
            "{\"type\":\"error\",\"id\":2,\"error\":\"privacy_model_inference_failed\"}\n");
  // One run per request: the label count is found wrong in the output each time, and an earlier
  // failure does not stop the model from being tried again.
  EXPECT_EQ(session.calls.size(), 2u);
}

}  // namespace
}  // namespace tova::testing
