// Examining one text with the privacy model: the text is encoded once, its tokens are run through
// the model in overlapping windows, each token keeps the label of the window in which it lies
// farthest from an edge, and the labelled tokens are joined into byte spans with categories.
//
// The model and the tokenizer stay behind small interfaces so that this logic runs, and is
// tested, without either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy_model/worker/protocol.h"

namespace tova::privacy_model {

// Labels per token: 0 outside any span, 2c + 1 the beginning and 2c + 2 the inside of a span of
// category c.
inline constexpr std::size_t kLabelCount = 2 * kPrivacyCategories.size() + 1;
// The ids the model expects around every window.
inline constexpr std::int64_t kBeginTokenId = 0;
inline constexpr std::int64_t kEndTokenId = 2;
// Tokens per window (two model positions stay for the tokens around it) and the step between
// window starts: neighbours share 128 tokens.
inline constexpr std::size_t kWindowTokens = 510;
inline constexpr std::size_t kWindowStep = 382;
inline constexpr std::size_t kMaxTokens = 262'144;
// The least probability every token of a kept span needs (the float nearest to 0.8).
inline constexpr float kSpanThreshold = 0.8f;

// One token of the text: its vocabulary id and the bytes of the text it stands for.
struct TextToken {
  std::int64_t id = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Encodes a text without special tokens; offsets are bytes of that text.
using TextEncoder = std::function<tova::Result<std::vector<TextToken>>(std::string_view text)>;

// The model's "logits" output: its shape and its values in row-major order.
struct LogitsTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One run of the model over one window. `input_ids` is the window's ids wrapped in the begin and
// end ids; the session gives the attention mask (all 1) and the token types (all 0) of the same
// length itself. An error is any failure of the run or of reading its output as 32-bit floats.
class PrivacySession {
 public:
  virtual ~PrivacySession() = default;
  virtual tova::Result<LogitsTensor> run(const std::vector<std::int64_t>& input_ids) = 0;
};

// The label a token was given, the context weight of the window that gave it (0: none yet) and
// the model's probability of that label (1 for the outside label, whose probability nothing reads).
struct TokenPrediction {
  std::uint32_t label = 0;
  std::uint32_t weight = 0;
  float probability = 0.0f;
};

// A window of tokens [start, end).
struct TokenWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TokenWindow&) const = default;
};

// The windows over n tokens, in order: starts every kWindowStep, each at most kWindowTokens long,
// the last one the first that reaches the end.
std::vector<TokenWindow> privacy_windows(std::size_t token_count);

// The context weight of position p in a window of `length` tokens: 1 at either edge, growing
// towards the middle.
std::uint32_t window_weight(std::size_t position, std::size_t length);

// Whether the text is empty or only Unicode white space.
bool is_blank_text(std::string_view text);

// Runs every window and returns one prediction per token; "privacy_model_inference_failed" when a
// run fails or its output is not [1, window + 2, kLabelCount] finite values where they are used.
tova::Result<std::vector<TokenPrediction>> predict_privacy_labels(const std::vector<TextToken>& tokens,
                                                                  PrivacySession& session);

// Token byte offsets, one per prediction.
struct TokenOffsets {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Joins the labelled tokens into spans. Fails with "privacy_model_inference_failed" on counts that
// differ, a token without a prediction, a label past the scheme, offsets outside the text or off
// its character boundaries, a probability that is not finite, or more than kMaxSpans spans.
tova::Result<PrivacyExamination> build_privacy_spans(std::string_view text, const std::vector<TokenOffsets>& offsets,
                                                     const std::vector<TokenPrediction>& predictions);

// Examines one request's text: too long, blank, or the findings.
tova::Result<PrivacyExamination> run_privacy_inference(std::string_view text, const TextEncoder& encode,
                                                       PrivacySession& session);

}  // namespace tova::privacy_model
