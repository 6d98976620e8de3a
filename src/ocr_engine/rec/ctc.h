// Greedy (best-path) CTC decoding of the recogniser's output into text lines.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/config.h"

namespace tova::ocr {

// A read-only view of the recogniser output, shape [items, time steps, classes], strides in
// elements (any layout).
struct CtcOutputView {
  const float* data = nullptr;
  std::array<std::size_t, 3> shape{};        // N, T, C
  std::array<std::ptrdiff_t, 3> strides{};   // per dimension, in elements

  // A densely packed row-major [N, T, C] buffer.
  static CtcOutputView contiguous(const float* data, std::size_t items, std::size_t steps, std::size_t classes);
  float at(std::size_t n, std::size_t t, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(n) * strides[0] + static_cast<std::ptrdiff_t>(t) * strides[1] +
                static_cast<std::ptrdiff_t>(c) * strides[2]];
  }
};

// One emitted character of a decoded item: its class and the time steps of its run (the adjacent
// steps of that class that collapsed into it).
struct CtcToken {
  std::size_t cls = 0;
  std::size_t first_step = 0;
  std::size_t last_step = 0;
  double position() const { return 0.5 * static_cast<double>(first_step + last_step); }
};

// One decoded batch item.
struct CtcDecodedLine {
  std::string text;
  float score = 0;
  std::vector<CtcToken> tokens;  // one per character-list entry in `text`, in order
};

// Decodes every item in batch order. `characters` maps class i to its text; class 0 is the blank and
// is never emitted. The values are taken as they are (no softmax). Fails (DecodeFailed) when the
// class axis is empty or its length differs from the character list's.
OcrResult<std::vector<CtcDecodedLine>> ctc_greedy_decode(const std::vector<std::string>& characters,
                                                         const CtcOutputView& output);

// A decoded line's text with the word spaces the model left out put back: one space between two
// adjacent tokens that are both Latin letters or digits when the distance of their positions (the
// middle step of each run) is more than kWordGapFactor times the line's own character pitch. The
// pitch is the lower median of the distances of adjacent tokens of the line neither of which is a
// space, measured only when the line has at least kWordGapMinPairs such pairs (a shorter line is
// left as it is). Never adds a space next to one the model emitted, nor beside CJK, punctuation or
// any other character. Twice the pitch: centre distances of wide letters inside a word (m, w)
// reach about one and a half pitches, so a smaller factor splits words.
inline constexpr double kWordGapFactor = 2.0;
inline constexpr std::size_t kWordGapMinPairs = 4;
std::string text_with_word_gaps(const std::vector<std::string>& characters, const std::vector<CtcToken>& tokens);

// ctc_greedy_decode, each line's text then passed through text_with_word_gaps.
OcrResult<std::vector<CtcDecodedLine>> ctc_decode_with_word_gaps(const std::vector<std::string>& characters,
                                                                 const CtcOutputView& output);

}  // namespace tova::ocr
