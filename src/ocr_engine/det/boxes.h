// Text box extraction: turns the detector's probability map into text lines in reading order.
// Binarise the map, optionally dilate the mask, trace the borders of its regions, build one box per
// region (the region geometry is supplied by the caller), clamp, drop tiny boxes and order them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {

// Post-processing settings, read at call time so a run's overrides are in effect.
struct DetPostprocessParams {
  std::string box_score_mode = "fast";
  std::size_t max_candidates = 1000;
  std::size_t min_size = 3;  // never configured
  float thresh = 0.3f;
  float box_thresh = 0.5f;
  float unclip_ratio = 1.6f;
  bool dilate = true;
};

struct BoxPoint {
  float x = 0;
  float y = 0;
  bool operator==(const BoxPoint&) const = default;
};

// One detected line: corners top-left, top-right, bottom-right, bottom-left in source pixels.
struct TextBox {
  std::array<BoxPoint, 4> points{};
  float score = 0;
};

// A traced border point, in map coordinates.
struct ContourPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ContourPoint&) const = default;
};
using Contour = std::vector<ContourPoint>;

// The detector output [N, C, Hm, Wm]; strides are counted in elements and may be anything.
struct BoxesMapView {
  const float* data = nullptr;
  std::array<std::size_t, 4> shape{};
  std::array<std::ptrdiff_t, 4> strides{};
};

// Batch 0, channel 0 of the map: the plane the boxes are found in.
struct BoxesMapPlane {
  const float* data = nullptr;
  std::size_t rows = 0;  // Hm
  std::size_t cols = 0;  // Wm
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;
  float at(std::size_t y, std::size_t x) const {
    return data[static_cast<std::ptrdiff_t>(y) * row_stride + static_cast<std::ptrdiff_t>(x) * col_stride];
  }
  bool contiguous() const { return col_stride == 1 && row_stride == static_cast<std::ptrdiff_t>(cols); }
};

// What the region geometry makes of one contour: corners in source coordinates and the box score.
struct BoxesCandidate {
  std::array<BoxPoint, 4> points{};
  float score = 0;
};

// The per-region geometry (minimum-area rectangle, score, unclip, mapping to source coordinates).
// It may run on several workers at once, so it must only read the shared inputs.
using BoxesCandidateBuilder = std::function<std::optional<BoxesCandidate>(
    std::span<const ContourPoint> contour, const BoxesMapPlane& map, const DetPostprocessParams& params,
    std::size_t src_w, std::size_t src_h)>;


// A mask of Hm rows by Wm columns, one byte per pixel, row-major; 255 is set.
struct BoxesMask {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::uint8_t> bytes;
};

// Set where the value is strictly above `thresh` (not-a-number stays clear). `pool` may be null.
BoxesMask binarize_map(const BoxesMapPlane& map, float thresh, OcrWorkPool* pool);

// 2×2 dilation into a fresh mask: a pixel is set when it or its left, upper or upper-left
// neighbour is set. `pool` may be null.
BoxesMask dilate_mask(const BoxesMask& mask, OcrWorkPool* pool);

// Every outer and hole border of the mask's regions, in the order they are met scanning rows top to
// bottom, each reduced to the points where the chain changes direction.
std::vector<Contour> trace_contours(const BoxesMask& mask);

// Puts four corners in the order top-left, top-right, bottom-right, bottom-left.
std::array<BoxPoint, 4> order_box_corners(const std::array<BoxPoint, 4>& points);

// Reading order: lines top to bottom (a line goes on while each next box starts less than 10 px
// below the previous one), boxes of a line left to right.
std::vector<TextBox> group_into_lines(std::vector<TextBox> boxes);

// The whole extraction. Never fails; a map with a zero dimension or without text gives no boxes.
// When N and C are non-zero, the elapsed milliseconds are written to `elapsed_ms` (if not null).
std::vector<TextBox> extract_text_boxes(const BoxesMapView& map, const DetPostprocessParams& params,
                                        std::size_t src_w, std::size_t src_h, float* elapsed_ms,
                                        const BoxesCandidateBuilder& box_from_contour,
                                        OcrWorkPool* pool = nullptr);

}  // namespace tova::ocr
