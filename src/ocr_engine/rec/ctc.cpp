/*
 * Turns recogniser scores into text by taking the best class of each time step, merging runs and
 * dropping blanks, and can then put back spaces between words. The decoder records the steps each
 * character came from; the gap pass needs only those tokens and the character list, so it rebuilds
 * the text from scratch and leaves tokens and score as they were. Both work on one line at a time,
 * with the character list indexed by class.
 */
#include "ocr_engine/rec/ctc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text_util.h"

namespace tova::ocr {

CtcOutputView CtcOutputView::contiguous(const float* data, std::size_t items, std::size_t steps,
                                        std::size_t classes) {
  CtcOutputView view;
  view.data = data;
  view.shape = {items, steps, classes};
  // For 2 items of 3 steps and 4 classes the strides are 12, 4 and 1, so at(1, 2, 3) reads element
  // 12 + 8 + 3 = 23, the last one.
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
      // A step whose values are all NaN keeps index 0, the blank, and so emits no character.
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
    // Comparing with the raw previous step, blanks included, is what lets a doubled letter
    // through: classes 0 5 5 0 5 keep steps 1 and 4, while 5 5 5 keeps only the first.
    for (std::size_t t = 0; t < steps; ++t) keep[t] = (t == 0 || index[t] != index[t - 1]) && index[t] != 0;

    CtcDecodedLine line;
    confidences.clear();
    for (std::size_t t = 0; t < steps; ++t) {
      if (!keep[t]) continue;
      if (index[t] >= list_size)
        return err(OcrEngineError::decode_failed(
            fmt::format("token id {} out of character range {}", index[t], list_size)));
      line.text += characters[index[t]];
      std::size_t last = t;
      while (last + 1 < steps && index[last + 1] == index[t]) ++last;
      line.tokens.push_back({index[t], t, last});
      // The run's first step gives the confidence, even if a later step of the run scored higher.
      confidences.push_back(round5_f32(value[t]));
    }
    // An all-blank item scores 0 with empty text; without this entry the mean would divide by
    // zero.
    if (confidences.empty()) confidences.push_back(0.0f);
    double sum = 0.0;
    for (float conf : confidences) sum += static_cast<double>(conf);
    line.score = static_cast<float>(round5_f64(sum / static_cast<double>(confidences.size())));
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// A single code point that is a Latin letter (ASCII, Latin-1 and Latin Extended-A/B) or an ASCII
// digit; anything else, CJK among it, never takes a space from the rule.
bool latin_letter_or_digit(const std::string& entry) {
  if (entry.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(entry[0]);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  if (entry.size() != 2) return false;
  const unsigned char b0 = static_cast<unsigned char>(entry[0]);
  const unsigned char b1 = static_cast<unsigned char>(entry[1]);
  if ((b0 & 0xE0) != 0xC0 || (b1 & 0xC0) != 0x80) return false;
  // Five bits of the lead byte and six of the second make the code point: é is C3 A9, so 3 * 64 +
  // 41 = 233 (0xE9).
  const unsigned code = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  return code >= 0xC0 && code <= 0x24F && code != 0xD7 && code != 0xF7;  // × and ÷ are signs
}

bool is_space(const std::string& entry) { return !entry.empty() && trim_white_space(entry).empty(); }

}  // namespace

std::string text_with_word_gaps(const std::vector<std::string>& characters, const std::vector<CtcToken>& tokens) {
  // A static empty string, so that the lambda can return a reference for a class outside the list.
  static const std::string none;
  auto entry = [&](const CtcToken& t) -> const std::string& {
    return t.cls < characters.size() ? characters[t.cls] : none;
  };
  // Pairs across a space the model emitted say nothing of the pitch.
  std::vector<double> distances;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (!is_space(entry(tokens[i - 1])) && !is_space(entry(tokens[i])))
      distances.push_back(tokens[i].position() - tokens[i - 1].position());

  std::string text;
  if (distances.size() < kWordGapMinPairs) {
    for (const auto& t : tokens) text += entry(t);
    return text;
  }
  // The lower median, so a line whose words all ran together still measures the pitch inside its
  // words.
  const auto middle = distances.begin() + static_cast<std::ptrdiff_t>((distances.size() - 1) / 2);
  // With the 4 distances 2, 2, 3 and 7, index 1 is taken: the pitch is 2, gaps above 4 qualify,
  // and just the 7 gets a space, given a letter or digit on both sides.
  std::nth_element(distances.begin(), middle, distances.end());
  const double allowed = kWordGapFactor * *middle;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0 && latin_letter_or_digit(entry(tokens[i - 1])) && latin_letter_or_digit(entry(tokens[i])) &&
        tokens[i].position() - tokens[i - 1].position() > allowed)
      text += ' ';
    text += entry(tokens[i]);
  }
  return text;
}

OcrResult<std::vector<CtcDecodedLine>> ctc_decode_with_word_gaps(const std::vector<std::string>& characters,
                                                                 const CtcOutputView& output) {
  TOVA_TRY(auto lines, ctc_greedy_decode(characters, output));
  for (auto& line : lines) line.text = text_with_word_gaps(characters, line.tokens);
  return lines;
}

}  // namespace tova::ocr
