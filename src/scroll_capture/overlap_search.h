// The image measurements of the scrolling-capture stitcher: gray conversion, fixed bands at the
// frame edges (sticky headers, footers, side bars), the vertical offset between two frames, the
// two-pass match used against anything but the stitcher's reference, and the seam row. Pure
// functions of their inputs; every grid is bounded by sample_positions, so a search costs in
// proportion to the content height, never to the width.
//
// Direction: an offset d between reference A and new B means row r of B shows what row r + d of A
// showed; positive when the view scrolled down.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/display_capture.h"

namespace tova::scroll {

// A frame of the region: tight RGBA rows, width × 4 bytes each. Our capture layer carries no
// metadata bytes, so two frames are the same frame when their sizes and pixel bytes are.
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixels pixels;

  std::size_t row_bytes() const { return std::size_t{width} * 4; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * row_bytes(); }
};

// Takes the stream's frame over without copying its pixels.
inline RgbaFrame rgba_frame_from(CapturedFrame&& frame) {
  return RgbaFrame{frame.width, frame.height, std::move(frame.pixels)};
}

// Same size and same pixel bytes: one memory comparison.
bool same_frame(const RgbaFrame& a, const RgbaFrame& b);

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major luminance

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
  bool same_size(const GrayImage& other) const { return width == other.width && height == other.height; }
};

enum class MarginSide : std::uint8_t { Top = 0, Bottom = 1, Left = 2, Right = 3 };

// Rows [top, height − bottom) and columns [left, width − right) are the part of a frame that scrolls.
struct ContentMargins {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;

  std::uint32_t& operator[](MarginSide side);
  std::uint32_t operator[](MarginSide side) const;
  bool operator==(const ContentMargins&) const = default;
};
inline constexpr MarginSide kMarginSides[] = {MarginSide::Top, MarginSide::Bottom, MarginSide::Left,
                                              MarginSide::Right};

// The stitcher's thresholds. clamp_stitch_config brings each field into its range; the stitcher
// does it on creation.
struct StitchConfig {
  std::uint64_t coarse_segments = 4;      // 2…8: column segments of a row profile
  std::uint64_t segment_samples = 5;      // 2…12: sampled columns per segment
  std::uint64_t max_candidates = 12;      // 4…32: coarse offsets refined
  std::uint64_t fine_columns = 48;        // 8…128
  std::uint64_t fine_rows = 96;           // 12…192
  std::uint32_t band_height = 96;         // ≥ 8: least overlapping content rows
  std::uint32_t commit_offset = 8;        // ≥ 1
  std::uint32_t max_output_height = 32'768;  // ≥ 1: the frame loop sets it from the region
  float static_fraction = 0.08F;          // 0…1
  float static_mean_delta = 3.0F;         // ≥ 0
  float max_margin_fraction = 0.3F;       // 0…0.45
  std::uint32_t profile_row_step = 2;     // ≥ 1
  std::int32_t refine_radius = 2;         // 0…6
  float min_correlation = 0.9F;           // −1…1
  float max_mean_difference = 18.0F;      // ≥ 0
  float max_check_difference = 20.0F;     // ≥ 0
  float min_lead = 0.018F;                // 0…1
  std::int32_t separation = 2;            // 0…8
  std::uint32_t seam_search_rows = 72;    // ≤ 256
  std::uint8_t static_pixel_delta = 4;
  std::uint8_t confirmations = 2;         // 0 becomes 1, at most 4
};

StitchConfig clamp_stitch_config(StitchConfig config);

// The smaller band of the second, stricter pass: 48 with the default band height of 96.
std::uint32_t second_pass_band(std::uint32_t band_height);

struct OffsetMatch {
  std::int32_t offset = 0;
  float correlation = 0;
  float mean_difference = 0;
  float check_difference = 0;
  float score = 0;
  float lead = 0;
};

struct FrameMatch {
  std::int32_t offset = 0;
  float correlation = 0;
  float mean_difference = 0;
  float check_difference = 0;
  float score = 0;
  ContentMargins margins;  // of the pass that accepted
};

struct MeanGrayDifference {
  bool ok = false;
  float mean = 0;
};

// (77·R + 150·G + 29·B + 128) >> 8 per pixel; alpha ignored.
GrayImage to_gray(const RgbaFrame& frame);

// Up to `count` positions spread evenly over [start, end), first start and last end − 1, no repeats.
std::vector<std::uint32_t> sample_positions(std::uint32_t start, std::uint32_t end, std::uint64_t count);

// Mean |A − B| over 128 columns × 192 rows of [y0, y1); not ok for different sizes or a bad range.
MeanGrayDifference mean_gray_difference(const GrayImage& a, const GrayImage& b, std::uint32_t y0, std::uint32_t y1);

// Rows and columns at each edge that did not change between the two frames, normalised.
ContentMargins estimate_content_margins(const GrayImage& a, const GrayImage& b, const StitchConfig& config);

// A fresh estimate merged with the stored margin of the same side.
std::uint32_t blend_margin(std::uint32_t stored, std::uint32_t fresh);

// Shrinks the margins so that at least max(1, min(height − 1, band)) rows and 24 columns stay
// between them (fewer only for smaller frames).
ContentMargins normalise_margins(ContentMargins margins, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t band_height);

// Keeps a top or bottom margin only when that band stayed put while the content moved by `offset`;
// left and right pass unchanged.
ContentMargins verify_fixed_bands(const GrayImage& a, const GrayImage& b, ContentMargins margins, std::int32_t offset);

// verify_fixed_bands, except that a top or bottom band of one colour that did not change between the
// frames is kept: the stitcher cuts it as a band (an empty desktop below the scrolled window).
ContentMargins verify_still_bands(const GrayImage& a, const GrayImage& b, ContentMargins margins, std::int32_t offset);

// The margin estimate for a region drawn generously around the window that scrolls: still bands
// above and below the moving part may take up to two thirds of the height together. Used when the
// ordinary estimate finds no confident match.
ContentMargins estimate_tall_still_bands(const GrayImage& a, const GrayImage& b, const StitchConfig& config);

// The columns [begin, end) of the part that moved between two frames: the group of changed columns
// with the most of them, groups apart by less than a sixteenth of the width counted as one (the
// text of a narrow page is one group, a scroll bar at the window's edge another). None when fewer
// than 24 columns changed.
struct ColumnSpan {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};
std::optional<ColumnSpan> moving_column_span(const GrayImage& a, const GrayImage& b, const StitchConfig& config);

// The margin estimate for a moving part that fills only part of the width (a maximised browser
// showing a narrow page, an editor with a side panel): the still columns on either side of the
// moving span, however wide, and the still rows above and below it judged over that span alone.
// The ordinary estimate when no span moved. Used before the ordinary estimate when its sides are
// wider; the ordinary estimate when it finds no confident match.
ContentMargins estimate_still_sides(const GrayImage& a, const GrayImage& b, const StitchConfig& config);

std::optional<OffsetMatch> search_vertical_offset(const GrayImage& a, const GrayImage& b, const ContentMargins& margins,
                                                  std::int32_t expected_offset, const StitchConfig& config);

std::optional<FrameMatch> match_frames(const GrayImage& a, const GrayImage& b, const ContentMargins& prior,
                                       const StitchConfig& config);

// Whether the rows A and B share at `offset` show the same pixels: at least 90 % of the shared
// content rows (A's rows below `a_end` only) have no pixel between the side margins that differs
// by more than 48. A page of near-identical lines (numbered rows) matches itself some lines off on
// the search's sample grid, where only the numbers tell the places apart; every pixel of every
// shared row sees them. False when fewer than 8 rows are shared or the sizes differ.
bool overlap_rows_agree(const GrayImage& a, const GrayImage& b, const ContentMargins& margins, std::int32_t offset,
                        std::uint32_t a_end = std::numeric_limits<std::uint32_t>::max());

// The row of A at which the join to B (offset d > 0) shows least.
std::uint32_t choose_seam_row(const GrayImage& a, const GrayImage& b, const ContentMargins& margins,
                              std::int32_t offset, std::uint32_t seam_search_rows);

}  // namespace tova::scroll
