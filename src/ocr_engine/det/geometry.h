// Text box geometry: turns one traced border of the text mask into at most one text box in source
// coordinates. Minimum-area rectangle of the border, its mean probability, a round-join polygon
// offset that grows it back to the full text extent, the rectangle of the grown polygon, and the
// mapping from map to source pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ocr_engine/det/boxes.h"

namespace tova::ocr {

// A rotated rectangle: corners top-left, top-right, bottom-right, bottom-left and its shorter side.
struct MinAreaBox {
  std::array<BoxPoint, 4> corners{};
  float short_side = 0;
};

// Buffers one worker reuses from contour to contour; each contour overwrites them.
struct BoxGeometryScratch {
  std::vector<BoxPoint> points;
  std::vector<BoxPoint> shifted;
  std::vector<std::uint8_t> mask;
  std::vector<BoxPoint> grown;
};

// The convex hull of `points` (strictly convex: repeated and collinear points are left out), found
// by a scan over the points sorted by x, then y, then index. One or two points when all points
// coincide or lie on one line; empty for no points.
std::vector<BoxPoint> convex_hull(std::span<const BoxPoint> points);

// The enclosing rectangle of minimum area. Nothing for fewer than 3 points, for a hull edge of
// length 1e-12 or less, or when no candidate area is a number.
std::optional<MinAreaBox> min_area_box(std::span<const BoxPoint> points);

// Sets to 1 the bytes of the zeroed `width` × `height` row-major mask that lie inside `polygon`.
// Vertices are truncated toward zero first; the row of the largest y is never filled.
void fill_polygon_mask(std::span<std::uint8_t> mask, std::size_t width, std::size_t height,
                       std::span<const BoxPoint> polygon);

// Mean of the map values under the set bytes of `mask` (width × height, row-major) placed at
// (x0, y0); 0 when no byte is set. The window must lie inside the map.
float mean_under_mask(const BoxesMapPlane& map, std::size_t x0, std::size_t y0, std::size_t width,
                      std::size_t height, std::span<const std::uint8_t> mask);

// Mean probability inside the quadrilateral `corners` over its bounding window ("fast" scoring).
float rectangle_score(const BoxesMapPlane& map, const std::array<BoxPoint, 4>& corners, BoxGeometryScratch& scratch);

// Mean probability inside the contour's polygon over its bounding window ("slow" scoring).
float polygon_score(const BoxesMapPlane& map, std::span<const ContourPoint> contour, BoxGeometryScratch& scratch);

// The closed integer ring the offset starts from: each coordinate truncated toward zero, the first
// point repeated at the end unless the last already equals it. Corners must be finite and within
// ±4e18 (`unclip_box` checks this before calling).
std::vector<std::array<std::int64_t, 2>> unclip_start_ring(const std::array<BoxPoint, 4>& corners);

// Grows the rectangle by unclip_ratio · area / perimeter with round joins and writes every point of
// the result rings to `out`. False (with `out` empty) when the growth cannot be computed.
bool unclip_box(const std::array<BoxPoint, 4>& corners, float unclip_ratio, std::vector<BoxPoint>& out);

// Maps corners from a map of map_w × map_h to a source of src_w × src_h: scaled, rounded to
// nearest (ties to even) and clamped to [0, src_w] and [0, src_h].
std::array<BoxPoint, 4> scale_box_points(const std::array<BoxPoint, 4>& corners, std::size_t map_w,
                                         std::size_t map_h, std::size_t src_w, std::size_t src_h);

// One contour to at most one box in source coordinates, with the given scratch.
std::optional<BoxesCandidate> box_from_contour(std::span<const ContourPoint> contour, const BoxesMapPlane& map,
                                               const DetPostprocessParams& params, std::size_t src_w,
                                               std::size_t src_h, BoxGeometryScratch& scratch);

// The same with the calling thread's own scratch: the region geometry that `extract_text_boxes`
// takes, safe to run on several workers at once.
std::optional<BoxesCandidate> text_box_from_contour(std::span<const ContourPoint> contour, const BoxesMapPlane& map,
                                                    const DetPostprocessParams& params, std::size_t src_w,
                                                    std::size_t src_h);

}  // namespace tova::ocr
