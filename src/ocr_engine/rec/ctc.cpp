#include "ocr_engine/rec/ctc.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tova::ocr {

CtcOutputView CtcOutputView::contiguous(const float* data, std::size_t items, std::size_t steps,
                                        std::size_t classes) {
  CtcOutputView view;
  view.data = data;
  view.shape = {items, steps, classes};
  view.strides = {static_cast<std::ptrdiff_t>(steps * classes), static_cast<std::ptrdiff_t>(classes), 1};
  return view;
}

namespace {

// Five decimal places, rounding to nearest with ties to even (the default rounding mode).
float round5_f32(float value) {
  const float scaled = value * 100000.0f;
  return static_cast<float>(std::nearbyint(scaled)) / 100000.0f;
}

double round5_f64(double value) { return std::nearbyint(value * 100000.0) / 100000.0; }

}  // namespace

OcrResult<std::vector<CtcDecodedLine>> ctc_greedy_decode(const std::vector<std::string>& characters,
                                                         const CtcOutputView& output) {
  const std::size_t items = output.shape[0];
  const std::size_t steps = output.shape[1];
  const std::size_t classes = output.shape[2];
  const std::size_t list_size = characters.size();
  if (classes == 0) return err(OcrEngineError::decode_failed("preds class dim cannot be zero"));
  if (classes != list_size)
    return err(OcrEngineError::decode_failed(
        fmt::format("recognition class count {} does not match dictionary size {}", classes, list_size)));

  std::vector<CtcDecodedLine> lines;
  lines.reserve(items);
  std::vector<std::size_t> index(steps);
  std::vector<float> value(steps);
  std::vector<bool> keep(steps);
  std::vector<float> confidences;
  for (std::size_t n = 0; n < items; ++n) {
    for (std::size_t t = 0; t < steps; ++t) {
      float best = -std::numeric_limits<float>::infinity();
      std::size_t best_index = 0;
      for (std::size_t c = 0; c < classes; ++c) {
        const float v = output.at(n, t, c);
        if (v > best) {  // strictly greater: the first maximum wins, NaN never does
          best = v;
          best_index = c;
        }
      }
      index[t] = best_index;
      value[t] = best;
    }
    for (std::size_t t = 0; t < steps; ++t) keep[t] = (t == 0 || index[t] != index[t - 1]) && index[t] != 0;

    CtcDecodedLine line;
    confidences.clear();
    for (std::size_t t = 0; t < steps; ++t) {
      if (!keep[t]) continue;
      if (index[t] >= list_size)
        return err(OcrEngineError::decode_failed(
            fmt::format("token id {} out of character range {}", index[t], list_size)));
      line.text += characters[index[t]];
      confidences.push_back(round5_f32(value[t]));
    }
    if (confidences.empty()) confidences.push_back(0.0f);
    double sum = 0.0;
    for (float conf : confidences) sum += static_cast<double>(conf);
    line.score = static_cast<float>(round5_f64(sum / static_cast<double>(confidences.size())));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tova::ocr
