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

// One decoded batch item.
struct CtcDecodedLine {
  std::string text;
  float score = 0;
};

// Decodes every item in batch order. `characters` maps class i to its text; class 0 is the blank and
// is never emitted. The values are taken as they are (no softmax). Fails (DecodeFailed) when the
// class axis is empty or its length differs from the character list's.
OcrResult<std::vector<CtcDecodedLine>> ctc_greedy_decode(const std::vector<std::string>& characters,
                                                         const CtcOutputView& output);

}  // namespace tova::ocr
