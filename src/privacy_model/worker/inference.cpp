#include "privacy_model/worker/inference.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace tova::privacy_model {

namespace {

// Walks the code points at [from, to) of the text; false at the first one
// for which `keep_going` is false or at a broken sequence.
template <typename F>
bool inference_all_code_points(std::string_view text, std::size_t from, std::size_t to, F keep_going) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(to);
  auto i = static_cast<std::int32_t>(from);
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !keep_going(c)) return false;
  }
  return true;
}

bool inference_is_white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool inference_on_boundary(std::string_view text, std::size_t offset) {
  if (offset == text.size()) return true;
  return offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

Err<std::string> inference_failed() { return err(std::string(kInferenceFailed)); }

}  // namespace

std::vector<TokenWindow> privacy_windows(std::size_t token_count) {
  std::vector<TokenWindow> windows;
  for (std::size_t s = 0; s < token_count; s += kWindowStep) {
    windows.push_back(TokenWindow{s, std::min(s + kWindowTokens, token_count)});
    if (s + kWindowTokens >= token_count) break;
  }
  return windows;
}

std::uint32_t window_weight(std::size_t position, std::size_t length) {
  return static_cast<std::uint32_t>(1 + std::min(position, length - 1 - position));
}

bool is_blank_text(std::string_view text) {
  return inference_all_code_points(text, 0, text.size(), inference_is_white_space);
}

Result<std::vector<TokenPrediction>> predict_privacy_labels(const std::vector<TextToken>& tokens,
                                                            PrivacySession& session) {
  const std::size_t n = tokens.size();
  if (n < 1 || n > kMaxTokens) return inference_failed();
  std::vector<TokenPrediction> predictions(n);
  std::vector<std::int64_t> ids;
  for (const TokenWindow& window : privacy_windows(n)) {
    const std::size_t length = window.end - window.start;
    ids.assign(1, kBeginTokenId);
    for (std::size_t t = window.start; t < window.end; ++t) ids.push_back(tokens[t].id);
    ids.push_back(kEndTokenId);

    auto output = session.run(ids);
    if (!output) return inference_failed();
    const std::vector<std::int64_t> expected_shape = {1, static_cast<std::int64_t>(length + 2),
                                                      static_cast<std::int64_t>(kLabelCount)};
    if (output->shape != expected_shape || output->values.size() != (length + 2) * kLabelCount)
      return inference_failed();

    // Row p + 1 belongs to token s + p; the rows of the begin and end ids are passed over.
    for (std::size_t p = 0; p < length; ++p) {
      TokenPrediction& prediction = predictions[window.start + p];
      const std::uint32_t weight = window_weight(p, length);
      if (prediction.weight >= weight) continue;
      const float* row = output->values.data() + (p + 1) * kLabelCount;
      std::size_t best = 0;
      for (std::size_t i = 0; i < kLabelCount; ++i) {
        if (!std::isfinite(row[i])) return inference_failed();
        if (row[i] >= row[best]) best = i;  // the higher label wins a tie
      }
      // Only a span's tokens have their probability read (as its score), and most tokens lie
      // outside any span: theirs is not worked out. exp(0) is exactly 1, so the best label's term
      // costs no call either.
      float probability = 1.0f;
      if (best != 0) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < kLabelCount; ++i) sum += i == best ? 1.0f : std::exp(row[i] - row[best]);
        probability = 1.0f / sum;
      }
      prediction = TokenPrediction{static_cast<std::uint32_t>(best), weight, probability};
    }
  }
  return predictions;
}

Result<PrivacyExamination> build_privacy_spans(std::string_view text, const std::vector<TokenOffsets>& offsets,
                                               const std::vector<TokenPrediction>& predictions) {
  if (offsets.size() != predictions.size()) return inference_failed();
  struct OpenSpan {
    std::size_t category;
    std::size_t start;
    std::size_t end;
    float score;
  };
  std::optional<OpenSpan> open;
  PrivacyExamination found;
  bool too_many = false;
  auto close = [&] {
    // A score that is not a number compares false and is dropped with the weak ones.
    if (open && open->score >= kSpanThreshold) {
      if (found.spans.size() == kMaxSpans) {
        too_many = true;
      } else {
        const std::string name(kPrivacyCategories[open->category]);
        found.spans.push_back(PrivacySpan{open->start, open->end, name});
        found.categories.push_back(name);
      }
    }
    open.reset();
  };

  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto [start, end] = offsets[i];
    const TokenPrediction& prediction = predictions[i];
    if (prediction.weight == 0 || prediction.label >= kLabelCount || end > text.size() || start > end ||
        !std::isfinite(prediction.probability) || !inference_on_boundary(text, start) ||
        !inference_on_boundary(text, end))
      return inference_failed();
    // A token that covers no bytes neither closes nor extends a span.
    if (start == end) continue;
    if (prediction.label == 0) {
      close();
    } else {
      const std::size_t category = (prediction.label - 1) / 2;
      const bool inside = prediction.label % 2 == 0;
      const bool joins = inside && open && open->category == category &&
                         (start <= open->end ||
                          inference_all_code_points(text, open->end, start, inference_is_white_space));
      if (joins) {
        open->end = std::max(open->end, end);
        open->score = std::min(open->score, prediction.probability);
      } else {
        close();
        open = OpenSpan{category, start, end, prediction.probability};
      }
    }
    if (too_many) return inference_failed();
  }
  close();
  if (too_many) return inference_failed();

  std::sort(found.categories.begin(), found.categories.end());
  found.categories.erase(std::unique(found.categories.begin(), found.categories.end()), found.categories.end());
  return found;
}

Result<PrivacyExamination> run_privacy_inference(std::string_view text, const TextEncoder& encode,
                                                 PrivacySession& session) {
  if (text.size() > kMaxTextBytes) return err(std::string(kInputTooLarge));
  if (is_blank_text(text)) return err(std::string(kNoText));
  // The whole text is encoded, white space around it included: every offset refers to it.
  auto tokens = encode(text);
  if (!tokens) return inference_failed();
  if (tokens->empty() || tokens->size() > kMaxTokens) return inference_failed();
  TOVA_TRY(auto predictions, predict_privacy_labels(*tokens, session));
  std::vector<TokenOffsets> offsets;
  offsets.reserve(tokens->size());
  for (const TextToken& token : *tokens) offsets.push_back(TokenOffsets{token.start, token.end});
  return build_privacy_spans(text, offsets, predictions);
}

}  // namespace tova::privacy_model
