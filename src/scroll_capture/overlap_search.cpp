/*
 * Measures by how many rows the content moved between two equally sized gray frames, and picks the
 * row where the two can be joined. Rows and columns that barely changed are first walked from the
 * edges and set aside as margins. Inside the remaining rectangle a cheap profile comparison ranks
 * the possible shifts, and a pixel comparison then scores the few that survive. The matching entry
 * point runs this search over several guesses of the margins, with a tall band and then a shorter
 * one, and returns the first result that passes the thresholds. A positive offset means that A's
 * row y + offset shows the same content as B's row y. Nothing is kept between calls, so the caller
 * carries earlier margins in as the prior.
 */
#include "scroll_capture/overlap_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tova::scroll {

namespace {

// Saturates at 0: a margin larger than the image would otherwise wrap to a huge edge and send
// pixel reads out of bounds.
std::uint32_t overlap_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

float overlap_clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

// floor(extent × fraction) as the margin estimate's bound, kept inside u32.
std::uint32_t overlap_fraction_of(std::uint32_t extent, float fraction) {
  const float product = static_cast<float>(extent) * fraction;
  // The negated test also catches NaN, whose conversion to an unsigned integer is undefined.
  if (!(product > 0.0F)) return 0;
  // As a float the literal rounds up to 2^32, so every product that passes this line fits in u32
  // after the floor.
  if (product >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::floor(product));
}

// A row or column whose samples barely changed between the two frames.
struct OverlapStaticTally {
  std::uint64_t samples = 0;
  std::uint64_t changed = 0;
  std::uint64_t sum = 0;
  void add(std::uint8_t a, std::uint8_t b, std::uint8_t pixel_delta) {
    const int d = std::abs(int{a} - int{b});
    ++samples;
    sum += static_cast<std::uint64_t>(d);
    if (d > pixel_delta) ++changed;
  }
  // Both limits must hold. The fraction catches a few samples that changed a lot, such as thin
  // text, and the mean catches a faint change spread over the whole line that stays under the
  // pixel delta everywhere.
  bool is_static(const StitchConfig& config) const {
    // A line without samples counts as static, so a walk over an empty column range would run on
    // to its limit.
    if (samples == 0) return true;
    const float n = static_cast<float>(samples);
    return static_cast<float>(changed) / n <= config.static_fraction &&
           static_cast<float>(sum) / n <= config.static_mean_delta;
  }
};

// Reads both images through raw row pointers, so both must have the same size and y must lie below
// the height.
bool overlap_row_static(const GrayImage& a, const GrayImage& b, std::uint32_t y,
                        const std::vector<std::uint32_t>& columns, const StitchConfig& config) {
  OverlapStaticTally tally;
  const std::uint8_t* ra = a.pixels.data() + std::size_t{y} * a.width;
  const std::uint8_t* rb = b.pixels.data() + std::size_t{y} * b.width;
  for (std::uint32_t x : columns) tally.add(ra[x], rb[x], config.static_pixel_delta);
  return tally.is_static(config);
}

bool overlap_column_static(const GrayImage& a, const GrayImage& b, std::uint32_t x,
                           const std::vector<std::uint32_t>& rows, const StitchConfig& config) {
  OverlapStaticTally tally;
  for (std::uint32_t y : rows) tally.add(a.at(x, y), b.at(x, y), config.static_pixel_delta);
  return tally.is_static(config);
}

// The band test of verify_fixed_bands for rows [a, b), compared downward (the band's rows against
// A's rows `shift` below) or upward.
bool overlap_band_is_fixed(const GrayImage& ga, const GrayImage& gb, std::uint32_t first, std::uint32_t end,
                           std::int32_t offset, bool downward, const std::vector<std::uint32_t>& columns) {
  const std::uint32_t height = ga.height;
  if (height == 0) return false;
  const std::int64_t span = std::int64_t{end} - first;
  // The shift is at least the band's own height, so that the band is compared with rows outside
  // itself. For a band of rows 0 to 39 and an offset of 10 the shift is 40, and row 5 is compared
  // with A's row 45 instead of row 15, which is still in the band.
  const std::int64_t shift64 = std::min<std::int64_t>(height - 1, std::max<std::int64_t>(offset, span));
  const std::uint32_t shift = static_cast<std::uint32_t>(std::max<std::int64_t>(shift64, 0));
  std::uint64_t samples = 0, moved_big = 0, static_sum = 0, moved_sum = 0;
  int lo = 255, hi = 0;
  for (std::uint32_t r : sample_positions(first, end, 64)) {
    std::uint32_t other = 0;
    // A top band looks down and a bottom band looks up, both towards the content; rows whose
    // partner falls outside the frame are not counted.
    if (downward) {
      if (std::uint64_t{r} + shift >= height) continue;
      other = r + shift;
    } else {
      if (r < shift) continue;
      other = r - shift;
    }
    for (std::uint32_t x : columns) {
      const int a = ga.at(x, r), b = gb.at(x, r), a_moved = ga.at(x, other);
      const int stat = std::abs(a - b), moved = std::abs(a_moved - b);
      ++samples;
      static_sum += static_cast<std::uint64_t>(stat);
      moved_sum += static_cast<std::uint64_t>(moved);
      // Counts samples that clearly differ from the shifted row, so that a few extreme pixels
      // cannot carry the mean test below on their own.
      if (moved >= 7) ++moved_big;
      lo = std::min(lo, a);
      hi = std::max(hi, a);
    }
  }
  // A band with less than 12 gray levels between its darkest and lightest sample proves nothing,
  // as it would match almost any plain row. An empty band has no samples and fails here too.
  if (samples == 0 || hi - lo < 12) return false;
  const float n = static_cast<float>(samples);
  const float mean_static = static_cast<float>(static_sum) / n;
  const float mean_moved = static_cast<float>(moved_sum) / n;
  // Fixed means that the band matches itself in place and matches the content clearly worse. With
  // a mean of 1.0 in place, the shifted mean must reach 6.0, and at least 4% of the samples must
  // differ by 7 or more.
  return mean_static <= 3.0F && mean_moved >= mean_static + 5.0F && static_cast<float>(moved_big) / n >= 0.04F;
}

// A band of (nearly) one colour that did not change at all between the two frames.
bool overlap_band_is_still_flat(const GrayImage& ga, const GrayImage& gb, std::uint32_t first, std::uint32_t end,
                                const std::vector<std::uint32_t>& columns) {
  std::uint64_t samples = 0, static_sum = 0;
  int lo = 255, hi = 0;
  for (std::uint32_t r : sample_positions(first, end, 64))
    for (std::uint32_t x : columns) {
      const int a = ga.at(x, r);
      ++samples;
      static_sum += static_cast<std::uint64_t>(std::abs(a - int{gb.at(x, r)}));
      lo = std::min(lo, a);
      hi = std::max(hi, a);
    }
  // The gray range is taken from A alone; the mean difference of at most 3 ties B to it.
  return samples > 0 && hi - lo < 12 && static_cast<float>(static_sum) / static_cast<float>(samples) <= 3.0F;
}

// The margin walk: consecutive static rows from the top and bottom (at most max_v each) and static
// columns from the sides (at most max_h each). Rows are judged over the columns [x0, x1).
ContentMargins overlap_static_walk(const GrayImage& a, const GrayImage& b, std::uint32_t max_v, std::uint32_t max_h,
                                   const StitchConfig& config, std::uint32_t x0 = 0,
                                   std::uint32_t x1 = std::numeric_limits<std::uint32_t>::max()) {
  const std::uint32_t width = a.width, height = a.height;
  // The default x1 is the largest u32 and is cut to the width here, so callers that leave it out
  // judge rows over the full width.
  const auto columns = sample_positions(std::min(x0, width), std::min(x1, width), 256);
  const auto rows = sample_positions(0, height, 256);
  // Each walk stops at the first line that moved. The walks ignore one another, so on two
  // identical frames top and bottom both reach max_v and may overlap; callers pass the result
  // through normalise_margins. max_v and max_h must not exceed the height and width, or the
  // far-side index would wrap.
  ContentMargins m;
  while (m.top < max_v && overlap_row_static(a, b, m.top, columns, config)) ++m.top;
  while (m.bottom < max_v && overlap_row_static(a, b, height - 1 - m.bottom, columns, config)) ++m.bottom;
  while (m.left < max_h && overlap_column_static(a, b, m.left, rows, config)) ++m.left;
  while (m.right < max_h && overlap_column_static(a, b, width - 1 - m.right, rows, config)) ++m.right;
  return m;
}

// Per row of the content rectangle, the mean gray and mean vertical gradient of each column segment.
struct OverlapProfile {
  std::size_t values = 0;   // 2 × segments per row
  std::vector<float> data;  // rows × values
  const float* row(std::size_t k) const { return data.data() + k * values; }
};

// Shrinks each row to a few numbers so that all shifts can be compared cheaply. The rectangle must
// be non-empty and inside the image.
OverlapProfile overlap_row_profile(const GrayImage& g, std::uint32_t left, std::uint32_t right_edge, std::uint32_t top,
                                   std::uint32_t bottom_edge, const StitchConfig& config) {
  const std::uint32_t w = right_edge - left;
  // Never more segments than columns, so each gets at least one column, and at least one segment,
  // so the divisions below are defined.
  const std::uint64_t n = std::max<std::uint64_t>(1, std::min<std::uint64_t>(w, config.coarse_segments));
  std::vector<std::vector<std::uint32_t>> segments;
  segments.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Integer scaling spreads the remainder: 10 columns in 4 segments start at 0, 2, 5 and 7 and
    // end at 2, 5, 7 and 10.
    const std::uint32_t start = left + static_cast<std::uint32_t>(i * w / n);
    const std::uint32_t end = std::min<std::uint32_t>(
        right_edge, std::max<std::uint32_t>(left + static_cast<std::uint32_t>((i + 1) * w / n), start + 1));
    segments.push_back(sample_positions(start, end, config.segment_samples));
  }
  OverlapProfile profile;
  profile.values = 2 * n;
  const std::uint32_t rows = bottom_edge - top;
  profile.data.assign(std::size_t{rows} * profile.values, 0.0F);
  for (std::uint32_t k = 0; k < rows; ++k) {
    const std::uint32_t y = top + k;
    // The gradient is taken against the row above, and for the first row against the row below,
    // because the row above it belongs to the margin. A rectangle of one row is compared with
    // itself and gets gradient 0.
    const std::uint32_t neighbour = k == 0 ? std::min(y + 1, bottom_edge - 1) : y - 1;
    const std::uint8_t* ry = g.pixels.data() + std::size_t{y} * g.width;
    const std::uint8_t* rn = g.pixels.data() + std::size_t{neighbour} * g.width;
    float* out = profile.data.data() + std::size_t{k} * profile.values;
    for (std::uint64_t s = 0; s < n; ++s) {
      std::uint32_t sum = 0, gradient = 0;
      for (std::uint32_t x : segments[s]) {
        sum += ry[x];
        gradient += static_cast<std::uint32_t>(std::abs(int{ry[x]} - int{rn[x]}));
      }
      const float c = static_cast<float>(std::max<std::size_t>(segments[s].size(), 1));
      // Means go to the even positions and gradients to the odd ones; search_vertical_offset
      // chooses its weights by that parity.
      out[2 * s] = static_cast<float>(sum) / c;
      out[2 * s + 1] = static_cast<float>(gradient) / c;
    }
  }
  return profile;
}

bool overlap_first_pass_accepts(const OffsetMatch& m, const StitchConfig& config) {
  return m.correlation >= config.min_correlation && m.mean_difference <= config.max_mean_difference &&
         m.check_difference <= config.max_check_difference && m.lead >= config.min_lead;
}

// The second pass uses a shorter band and so admits shifts that leave less overlap as evidence,
// which is why its limits are tighter. A minimum correlation of 0.90 becomes 0.93, both difference
// limits shrink to three quarters, and a minimum lead of 0.04 becomes 0.06.
bool overlap_second_pass_accepts(const OffsetMatch& m, const StitchConfig& config) {
  return m.correlation >= std::min(config.min_correlation + 0.03F, 0.98F) &&
         m.mean_difference <= 0.75F * config.max_mean_difference &&
         m.check_difference <= 0.75F * config.max_check_difference &&
         m.lead >= std::min(1.5F * config.min_lead, 0.08F);
}

// The lead is dropped here, so the accept tests must run on the OffsetMatch before this
// conversion.
FrameMatch overlap_frame_match(const OffsetMatch& m, const ContentMargins& margins) {
  return FrameMatch{m.offset, m.correlation, m.mean_difference, m.check_difference, m.score, margins};
}

}  // namespace

bool same_frame(const RgbaFrame& a, const RgbaFrame& b) {
  // The sizes are compared first to keep memcmp inside both buffers, and empty buffers skip it
  // because their data pointers may be null.
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
         (a.pixels.empty() || std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()) == 0);
}

std::uint32_t& ContentMargins::operator[](MarginSide side) {
  switch (side) {
    case MarginSide::Top: return top;
    case MarginSide::Bottom: return bottom;
    case MarginSide::Left: return left;
    // Right leaves the switch so that the function returns a reference on every path, even for a
    // value outside the enum.
    case MarginSide::Right: break;
  }
  return right;
}

// The cast only reuses the switch above; nothing is written and the result is returned by value,
// so it is sound on a const object.
std::uint32_t ContentMargins::operator[](MarginSide side) const { return (*const_cast<ContentMargins*>(this))[side]; }

// Brings every tuning value it touches into a range the search can work with. The search functions
// here take a config as they find it, so it has to go through this before it reaches them.
StitchConfig clamp_stitch_config(StitchConfig c) {
  c.coarse_segments = std::clamp<std::uint64_t>(c.coarse_segments, 2, 8);
  c.segment_samples = std::clamp<std::uint64_t>(c.segment_samples, 2, 12);
  c.max_candidates = std::clamp<std::uint64_t>(c.max_candidates, 4, 32);
  c.fine_columns = std::clamp<std::uint64_t>(c.fine_columns, 8, 128);
  c.fine_rows = std::clamp<std::uint64_t>(c.fine_rows, 12, 192);
  // search_vertical_offset gives up on bands under 8 rows, so a smaller setting would never match.
  c.band_height = std::max<std::uint32_t>(c.band_height, 8);
  c.commit_offset = std::max<std::uint32_t>(c.commit_offset, 1);
  c.max_output_height = std::max<std::uint32_t>(c.max_output_height, 1);
  // NaN is outside every range: it takes the range's lower end.
  const auto clamp_f = [](float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
  // With infinity as the upper end, only negative values and NaN are changed.
  const float inf = std::numeric_limits<float>::infinity();
  c.static_fraction = clamp_f(c.static_fraction, 0.0F, 1.0F);
  c.static_mean_delta = clamp_f(c.static_mean_delta, 0.0F, inf);
  // At 0.45 for each side, the ordinary margin walk can take at most 90% of the height or width.
  c.max_margin_fraction = clamp_f(c.max_margin_fraction, 0.0F, 0.45F);
  c.profile_row_step = std::max<std::uint32_t>(c.profile_row_step, 1);
  c.refine_radius = std::clamp<std::int32_t>(c.refine_radius, 0, 6);
  c.min_correlation = clamp_f(c.min_correlation, -1.0F, 1.0F);
  c.max_mean_difference = clamp_f(c.max_mean_difference, 0.0F, inf);
  c.max_check_difference = clamp_f(c.max_check_difference, 0.0F, inf);
  c.min_lead = clamp_f(c.min_lead, 0.0F, 1.0F);
  c.separation = std::clamp<std::int32_t>(c.separation, 0, 8);
  c.seam_search_rows = std::min<std::uint32_t>(c.seam_search_rows, 256);
  c.confirmations = std::clamp<std::uint8_t>(c.confirmations, 1, 4);
  return c;
}

// Gives the band height of the second pass: 120 becomes 60, 40 becomes 24 and 20 becomes 19. Small
// bands end at 8 rows, but the result never exceeds the input, so 5 stays 5.
std::uint32_t second_pass_band(std::uint32_t band_height) {
  std::uint32_t band2 = band_height >= 50 ? band_height / 2 : 24;
  band2 = std::min(overlap_sub(band_height, 1), band2);
  if (band2 < 9) band2 = 8;
  return std::min(band_height, band2);
}

GrayImage to_gray(const RgbaFrame& frame) {
  GrayImage gray;
  gray.width = frame.width;
  gray.height = frame.height;
  const std::size_t count = std::size_t{frame.width} * frame.height;
  // An image without area keeps its width and height but has no pixels, so readers must check the
  // size before touching the data.
  if (count == 0) return gray;
  if (frame.pixels.size() < count * 4) std::abort();  // a frame shorter than its size is a program fault
  gray.pixels.resize(count);
  const std::uint8_t* src = frame.pixels.data();
  std::uint8_t* dst = gray.pixels.data();
  for (std::size_t i = 0; i < count; ++i, src += 4) {
    // The weights add up to 256 and the 128 rounds to nearest, so white gives 65408 >> 8 = 255 and
    // cannot overflow the byte. Alpha is ignored.
    dst[i] = static_cast<std::uint8_t>((77U * src[0] + 150U * src[1] + 29U * src[2] + 128U) >> 8);
  }
  return gray;
}

// Spreads up to count positions evenly over [start, end), both ends included: 4 positions in [10,
// 20) are 10, 13, 16 and 19. If count covers the span, every position is returned; an empty range
// gives an empty list, which callers have to handle.
std::vector<std::uint32_t> sample_positions(std::uint32_t start, std::uint32_t end, std::uint64_t count) {
  std::vector<std::uint32_t> out;
  if (end <= start || count == 0) return out;
  const std::uint64_t span = std::uint64_t{end} - start;
  const std::uint64_t n = std::min(count, span);
  // A single position would make n − 1 zero in the division below.
  if (n == 1) return {start};
  out.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    const auto position = static_cast<std::uint32_t>(start + k * (span - 1) / (n - 1));
    if (out.empty() || out.back() != position) out.push_back(position);
  }
  return out;
}

MeanGrayDifference mean_gray_difference(const GrayImage& a, const GrayImage& b, std::uint32_t y0, std::uint32_t y1) {
  // The row range must be non-empty and inside the image; the test is written so that anything
  // else gives the empty result.
  if (!a.same_size(b) || !(y0 < y1 && y1 <= a.height)) return {};
  const auto columns = sample_positions(0, a.width, 128);
  const auto rows = sample_positions(y0, y1, 192);
  if (columns.empty() || rows.empty()) return {};
  std::uint64_t sum = 0;
  for (std::uint32_t y : rows)
    for (std::uint32_t x : columns) sum += static_cast<std::uint64_t>(std::abs(int{a.at(x, y)} - int{b.at(x, y)}));
  // The leading true marks a real measurement, so that a mean of 0 can be told from a comparison
  // that could not be made.
  return {true, static_cast<float>(sum) / static_cast<float>(rows.size() * columns.size())};
}

ContentMargins estimate_content_margins(const GrayImage& a, const GrayImage& b, const StitchConfig& config) {
  if (!a.same_size(b) || a.width == 0 || a.height == 0) return {};
  const std::uint32_t width = a.width, height = a.height;
  // For a height of 1000 and a fraction of 0.2 the walk may take 200 rows from each end. The cap
  // at the height matters for a fraction above 1, which would let the walk leave the image.
  const std::uint32_t max_v = std::min(overlap_fraction_of(height, config.max_margin_fraction), height);
  const std::uint32_t max_h = std::min(overlap_fraction_of(width, config.max_margin_fraction), width);
  return normalise_margins(overlap_static_walk(a, b, max_v, max_h, config), width, height, config.band_height);
}

// Like estimate_content_margins, but lets still bands cover up to two thirds of the height, for a
// small scrolling area between tall fixed parts.
ContentMargins estimate_tall_still_bands(const GrayImage& a, const GrayImage& b, const StitchConfig& config) {
  if (!a.same_size(b) || a.width == 0 || a.height == 0) return {};
  const std::uint32_t width = a.width, height = a.height;
  const auto max_bands = static_cast<std::uint32_t>(std::uint64_t{height} * 2 / 3);
  const std::uint32_t max_v = std::max(std::min(overlap_fraction_of(height, config.max_margin_fraction), height), max_bands);
  const std::uint32_t max_h = std::min(overlap_fraction_of(width, config.max_margin_fraction), width);
  ContentMargins m = overlap_static_walk(a, b, max_v, max_h, config);
  const std::uint64_t total = std::uint64_t{m.top} + m.bottom;
  // Each walk may reach the limit by itself, so the sum is scaled back in proportion. At height
  // 900 the limit is 600: a top of 500 and a bottom of 300 become 375 and 225, which leaves 300
  // rows to match.
  if (total > max_bands) {
    m.top = static_cast<std::uint32_t>(std::uint64_t{max_bands} * m.top / total);
    m.bottom = static_cast<std::uint32_t>(std::uint64_t{max_bands} * m.bottom / total);
  }
  return normalise_margins(m, width, height, config.band_height);
}

// Finds the group of columns where most of the movement is, for pages that fill only part of the
// region. It looks at every column and has no limit on how wide the still sides may be.
std::optional<ColumnSpan> moving_column_span(const GrayImage& a, const GrayImage& b, const StitchConfig& config) {
  if (!a.same_size(b) || a.width == 0 || a.height == 0) return std::nullopt;
  const std::uint32_t width = a.width;
  const auto rows = sample_positions(0, a.height, 256);
  // Gaps narrower than this join two groups: the space between words, a column's padding.
  const std::uint32_t join = std::max<std::uint32_t>(16, width / 16);
  // end is one past the last moving column, and moving counts only the columns that changed, not
  // the gaps bridged between them.
  struct Group {
    std::uint32_t begin = 0, end = 0, moving = 0;
  };
  std::optional<Group> best, current;
  for (std::uint32_t x = 0; x < width; ++x) {
    if (overlap_column_static(a, b, x, rows, config)) continue;
    // At width 800 the joining limit is 50: a gap of 40 still columns continues the group, while a
    // gap of 60 closes it. A closed group replaces the best only with more moving columns, so on a
    // tie the left one stays.
    if (current && x - current->end >= join) {
      if (!best || current->moving > best->moving) best = current;
      current.reset();
    }
    if (!current) current = Group{x, x, 0};
    current->end = x + 1;
    ++current->moving;
  }
  // The last group is still open when the scan ends and has to be compared here, or content
  // reaching the right edge would be lost.
  if (current && (!best || current->moving > best->moving)) best = current;
  // Fewer than 24 moving columns, for instance a narrow scrollbar, are not taken as content.
  // normalise_margins keeps 24 columns as well, so it never has to trim sides built from a span
  // that passes here.
  if (!best || best->moving < 24) return std::nullopt;
  return ColumnSpan{best->begin, best->end};
}

ContentMargins estimate_still_sides(const GrayImage& a, const GrayImage& b, const StitchConfig& config) {
  const auto span = moving_column_span(a, b, config);
  if (!span) return estimate_content_margins(a, b, config);
  const std::uint32_t width = a.width, height = a.height;
  const std::uint32_t max_v = std::min(overlap_fraction_of(height, config.max_margin_fraction), height);
  // Rows are judged over the moving part alone: over the whole width, a row of sparse text in a
  // narrow column changes too few samples to count as moving.
  ContentMargins m = overlap_static_walk(a, b, max_v, 0, config, span->begin, span->end);
  // The walk ran with a side limit of 0, so both sides come from the span alone and may exceed
  // max_margin_fraction.
  m.left = span->begin;
  m.right = width - span->end;
  return normalise_margins(m, width, height, config.band_height);
}

// Steadies a margin between frames without hiding content. Values up to 4 apart are averaged,
// rounding up: 40 and 43 give 42. Values further apart give the smaller, so 40 and 60 give 40. A
// zero on either side means the fresh value is taken as it is.
std::uint32_t blend_margin(std::uint32_t stored, std::uint32_t fresh) {
  if (stored == 0 || fresh == 0) return fresh;
  const std::uint32_t gap = stored > fresh ? stored - fresh : fresh - stored;
  if (gap > 4) return std::min(stored, fresh);
  // The exact mean: a sum saturated at 2^32 − 1 would halve two equal huge margins.
  const std::uint64_t sum = std::uint64_t{stored} + fresh;
  return static_cast<std::uint32_t>((sum + 1) / 2);
}

ContentMargins normalise_margins(ContentMargins m, std::uint32_t width, std::uint32_t height, std::uint32_t band_height) {
  // The rows that must stay between top and bottom: the band height, but at most height − 1 and at
  // least 1.
  const std::uint32_t keep = std::max<std::uint32_t>(1, std::min(overlap_sub(height, 1), band_height));
  std::uint64_t room = overlap_sub(height, keep);
  std::uint64_t total = std::uint64_t{m.top} + m.bottom;
  // Shrinks both margins in proportion. For height 100, band 30, top 60 and bottom 40 the room is
  // 70, giving 42 and 28. The bottom takes what the top leaves, so rounding loses no row.
  if (total > room) {
    m.top = static_cast<std::uint32_t>(room * m.top / total);
    m.bottom = static_cast<std::uint32_t>(room - m.top);
  }
  // At least 24 columns stay. An image of 24 columns or fewer has no room, so both its side
  // margins become 0.
  room = width - std::min<std::uint32_t>(width, 24);
  total = std::uint64_t{m.left} + m.right;
  if (total > room) {
    m.left = static_cast<std::uint32_t>(room * m.left / total);
    m.right = static_cast<std::uint32_t>(room - m.left);
  }
  return m;
}

// Keeps a top or bottom margin only if its rows stay put while the content moves by offset. A
// rejected margin becomes 0, so its rows count as content again; the side margins only select the
// columns and come back unchanged.
ContentMargins verify_fixed_bands(const GrayImage& a, const GrayImage& b, ContentMargins m, std::int32_t offset) {
  if (!a.same_size(b)) {
    m.top = m.bottom = 0;
    return m;
  }
  const std::uint32_t width = a.width, height = a.height;
  const auto columns = sample_positions(std::min(width, m.left), overlap_sub(width, m.right), 128);
  if (columns.empty()) {
    m.top = m.bottom = 0;
    return m;
  }
  if (!overlap_band_is_fixed(a, b, 0, std::min(height, m.top), offset, true, columns)) m.top = 0;
  if (!overlap_band_is_fixed(a, b, overlap_sub(height, m.bottom), height, offset, false, columns)) m.bottom = 0;
  return m;
}

// Accepts what verify_fixed_bands accepts and also restores flat bands, which that test rejects
// for lack of contrast.
ContentMargins verify_still_bands(const GrayImage& a, const GrayImage& b, ContentMargins m, std::int32_t offset) {
  const ContentMargins verified = verify_fixed_bands(a, b, m, offset);
  if (!a.same_size(b)) return verified;
  const std::uint32_t width = a.width, height = a.height;
  const auto columns = sample_positions(std::min(width, m.left), overlap_sub(width, m.right), 128);
  ContentMargins out = verified;
  // A flat band can be blank content as well as a fixed background; cut as a band, both give the
  // same rows, while stitched as content a fixed one would repeat in every strip.
  if (verified.top == 0 && m.top > 0 && overlap_band_is_still_flat(a, b, 0, std::min(height, m.top), columns))
    out.top = m.top;
  if (verified.bottom == 0 && m.bottom > 0 &&
      overlap_band_is_still_flat(a, b, overlap_sub(height, m.bottom), height, columns))
    out.bottom = m.bottom;
  return out;
}

// Tries shifts in both directions inside the margins and returns the best one with its quality
// figures. It does not judge whether the match is good enough; that is left to the accept tests.
// No result means that the rectangle is too small or the inputs do not fit together.
std::optional<OffsetMatch> search_vertical_offset(const GrayImage& a, const GrayImage& b, const ContentMargins& m,
                                                  std::int32_t expected, const StitchConfig& config) {
  const std::uint32_t width = a.width, height = a.height;
  if (width < m.right || height < m.bottom) return std::nullopt;
  // B must cover A's size for the pixel reads; the callers compare same-sized images.
  if (!a.same_size(b)) return std::nullopt;
  const std::uint32_t right_edge = width - m.right, bottom_edge = height - m.bottom;
  if (m.left >= right_edge || m.top >= bottom_edge) return std::nullopt;
  const std::uint32_t hc = bottom_edge - m.top;
  // The band is the least overlap a shift must leave, and the cap at hc − 1 leaves room to move by
  // at least one row. With 300 content rows and a band of 120 the shifts run from −180 to 180.
  const std::uint32_t band = std::min(hc - 1, config.band_height);
  if (band < 8) return std::nullopt;
  const std::int64_t max_shift = std::int64_t{hc} - band;
  if (max_shift == 0) return std::nullopt;

  // Coarse pass over the short profiles at every shift.
  const OverlapProfile pa = overlap_row_profile(a, m.left, right_edge, m.top, bottom_edge, config);
  const OverlapProfile pb = overlap_row_profile(b, m.left, right_edge, m.top, bottom_edge, config);
  const std::size_t values = pa.values;
  std::vector<float> weights(values);
  // Gradients count for less than the mean gray.
  for (std::size_t v = 0; v < values; ++v) weights[v] = v % 2 == 0 ? 1.0F : 0.65F;
  const std::uint32_t step = std::max<std::uint32_t>(config.profile_row_step, 1);
  struct Coarse {
    std::int32_t offset;
    double cost;
  };
  std::vector<Coarse> coarse;
  coarse.reserve(static_cast<std::size_t>(2 * max_shift + 1));
  for (std::int64_t l = -max_shift; l <= max_shift; ++l) {
    // For 300 content rows and a shift of 40, A's rows 40 to 299 are paired with B's rows 0 to
    // 259. A negative shift skips rows of B instead.
    const std::uint32_t overlap = hc - static_cast<std::uint32_t>(std::llabs(l));
    const std::size_t a0 = static_cast<std::size_t>(std::max<std::int64_t>(l, 0));
    const std::size_t b0 = static_cast<std::size_t>(std::max<std::int64_t>(-l, 0));
    double total = 0;
    std::uint64_t pairs = 0;
    for (std::uint32_t k = 0; k < overlap; k += step, ++pairs) {
      const float* ra = pa.row(a0 + k);
      const float* rb = pb.row(b0 + k);
      float row_sum = 0;
      for (std::size_t v = 0; v < values; ++v) row_sum += weights[v] * std::fabs(ra[v] - rb[v]);
      total += row_sum;
    }
    // Dividing by the number of compared values puts short and long overlaps on one scale; a plain
    // sum would favour the largest shifts.
    coarse.push_back({static_cast<std::int32_t>(l), total / (static_cast<double>(values) * static_cast<double>(pairs))});
  }
  // The stable sort keeps equal costs in ascending order of offset, so the choice is repeatable on
  // plain content where many shifts cost the same.
  std::stable_sort(coarse.begin(), coarse.end(), [](const Coarse& x, const Coarse& y) { return x.cost < y.cost; });

  std::vector<std::int32_t> selected;
  for (const Coarse& c : coarse) {
    if (selected.size() >= config.max_candidates) break;
    // Neighbours of a good shift cost nearly as little. Skipping those within separation keeps one
    // dip from using up all the candidate places.
    const bool near = std::any_of(selected.begin(), selected.end(), [&](std::int32_t s) {
      return std::llabs(std::int64_t{c.offset} - s) <= config.separation;
    });
    if (!near) selected.push_back(c.offset);
  }
  // The expected shift, if in range, and zero are evaluated even when the coarse pass ranked them
  // low. They may repeat a selected shift, which the unique step below removes.
  if (std::llabs(std::int64_t{expected}) <= max_shift) selected.push_back(expected);
  selected.push_back(0);

  std::vector<std::int32_t> refine;
  for (std::int32_t s : selected)
    for (std::int32_t d = -config.refine_radius; d <= config.refine_radius; ++d) {
      const std::int64_t l = std::int64_t{s} + d;
      // Rows skipped by the coarse step can put its minimum a little off, so each candidate's
      // neighbours are tried too, as long as they stay in range.
      if (std::llabs(l) <= max_shift) refine.push_back(static_cast<std::int32_t>(l));
    }
  std::sort(refine.begin(), refine.end());
  refine.erase(std::unique(refine.begin(), refine.end()), refine.end());

  // Fine evaluation: every fourth sample, on a diagonal, is held out as the check set.
  const auto columns = sample_positions(m.left, right_edge, config.fine_columns);
  // Evaluation records: the lead is filled in for the winner only.
  std::vector<OffsetMatch> records;
  for (std::int32_t l : refine) {
    const std::uint32_t overlap = hc - static_cast<std::uint32_t>(std::llabs(std::int64_t{l}));
    if (overlap < 8) continue;
    const auto rows = sample_positions(0, overlap, config.fine_rows);
    if (columns.empty() || rows.empty()) continue;
    // The first paired rows in full image coordinates: a positive shift moves A's start down and a
    // negative one moves B's.
    const std::uint32_t a_top = m.top + static_cast<std::uint32_t>(std::max(l, 0));
    const std::uint32_t b_top = m.top + static_cast<std::uint32_t>(std::max(-std::int64_t{l}, std::int64_t{0}));
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    std::uint64_t fit_count = 0, fit_abs = 0, check_count = 0, check_abs = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::uint8_t* ra = a.pixels.data() + std::size_t{a_top + rows[k]} * width;
      const std::uint8_t* rb = b.pixels.data() + std::size_t{b_top + rows[k]} * width;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const int va = ra[columns[c]], vb = rb[columns[c]];
        const auto d = static_cast<std::uint64_t>(std::abs(va - vb));
        // Sampled row 0 holds out columns 0, 4, 8 and so on, and row 1 holds out 3, 7, 11. The
        // held-out quarter never enters the correlation or the mean, so check_difference is an
        // independent test of the shift.
        if ((k + c) % 4 != 0) {
          sa += va;
          sb += vb;
          saa += double(va) * va;
          sbb += double(vb) * vb;
          sab += double(va) * vb;
          ++fit_count;
          fit_abs += d;
        } else {
          ++check_count;
          check_abs += d;
        }
      }
    }
    if (fit_count < 8) continue;
    const double n = static_cast<double>(fit_count);
    const float mean_difference = static_cast<float>(static_cast<double>(fit_abs) / n);
    // These are sums of squared deviations, not divided by n; the factor cancels out in the
    // correlation.
    const double var_a = saa - sa * sa / n, var_b = sbb - sb * sb / n;
    float correlation = 0;
    // Without variation the correlation would divide by zero. Two flat areas count as a full match
    // if their mean difference is at most 0.5, and as none otherwise.
    if (var_a <= 1e-6 || var_b <= 1e-6) {
      correlation = mean_difference <= 0.5F ? 1.0F : 0.0F;
    } else {
      correlation = static_cast<float>(std::clamp((sab - sa * sb / n) / std::sqrt(var_a * var_b), -1.0, 1.0));
    }
    // Correlation makes up three quarters of the score and closeness in gray one quarter. A
    // correlation of 0.9 with a mean difference of 5.1 gives 0.675 + 0.245 = 0.92. A negative
    // correlation counts as 0.
    const float score = overlap_clamp01(0.25F * overlap_clamp01(1.0F - mean_difference / 255.0F) +
                                        0.75F * overlap_clamp01(correlation));
    const float check = check_count > 0
                            ? static_cast<float>(static_cast<double>(check_abs) / static_cast<double>(check_count))
                            : mean_difference;
    records.push_back({l, correlation, mean_difference, check, score, 0.0F});
  }
  if (records.empty()) return std::nullopt;
  // Equal scores go to the shift nearer the expected one, then to the smaller offset. The offsets
  // are unique, so the order is complete and does not depend on the sort.
  std::sort(records.begin(), records.end(), [expected](const OffsetMatch& x, const OffsetMatch& y) {
    if (x.score != y.score) return x.score > y.score;
    const std::int64_t dx = std::llabs(std::int64_t{x.offset} - expected), dy = std::llabs(std::int64_t{y.offset} - expected);
    if (dx != dy) return dx < dy;
    return x.offset < y.offset;
  });
  OffsetMatch best = records.front();
  // The lead stays 1 when no evaluated shift lies outside the winner's neighbourhood.
  float lead = 1.0F;
  for (const OffsetMatch& r : records) {
    // Neighbours of the winner score almost the same and would make every lead tiny. With a
    // separation of 2, a best of 0.92 at 40 ignores 0.91 at 41 and is measured against 0.80 at 75,
    // for a lead of 0.12. A small lead points to repeating content, where several shifts fit.
    if (std::llabs(std::int64_t{r.offset} - best.offset) > config.separation) {
      lead = std::max(best.score - r.score, 0.0F);
      break;
    }
  }
  best.lead = overlap_clamp01(lead);
  return best;
}

std::optional<FrameMatch> match_frames(const GrayImage& a, const GrayImage& b, const ContentMargins& prior,
                                       const StitchConfig& config) {
  if (!a.same_size(b)) return std::nullopt;
  StitchConfig second_config = config;
  second_config.band_height = second_pass_band(config.band_height);
  // Tries one set of margins with the full band, then with the shorter one, which reaches larger
  // shifts. The margins are normalised anew from the same input each time, because a shorter band
  // lets them keep more rows.
  const auto two_passes = [&](const ContentMargins& blended) -> std::optional<FrameMatch> {
    const ContentMargins first = normalise_margins(blended, a.width, a.height, config.band_height);
    if (auto m = search_vertical_offset(a, b, first, 0, config); m && overlap_first_pass_accepts(*m, config))
      return overlap_frame_match(*m, first);
    const ContentMargins second = normalise_margins(blended, a.width, a.height, second_config.band_height);
    if (auto m = search_vertical_offset(a, b, second, 0, second_config); m && overlap_second_pass_accepts(*m, config))
      return overlap_frame_match(*m, second);
    return std::nullopt;
  };
  const ContentMargins fresh = estimate_content_margins(a, b, config);
  ContentMargins blended;
  for (MarginSide side : kMarginSides) blended[side] = blend_margin(prior[side], fresh[side]);

  // Still columns wider than the ordinary estimate reaches (a narrow page in a wide window): the
  // moving part alone first, as the stitcher does.
  const ContentMargins sides = estimate_still_sides(a, b, config);
  // The wide still sides are tried only if they exceed the ordinary estimate; otherwise this would
  // repeat the search at the end.
  if (sides.left > fresh.left || sides.right > fresh.right) {
    ContentMargins narrow;
    for (MarginSide side : kMarginSides) narrow[side] = blend_margin(prior[side], sides[side]);
    // blend_margin falls back to the smaller value when the two are far apart: a prior of 10 and a
    // side of 300 would give 10. The maximum restores the 300 that this attempt is meant to test.
    narrow.left = std::max(narrow.left, sides.left);
    narrow.right = std::max(narrow.right, sides.right);
    if (auto found = two_passes(narrow)) return found;
  }

  // Tall still bands around the moving part: the moving part alone first (as the stitcher does).
  const ContentMargins tall = estimate_tall_still_bands(a, b, config);
  if (tall.top > fresh.top || tall.bottom > fresh.bottom) {
    // Only top and bottom are widened here; the sides keep their ordinary blended values.
    ContentMargins wide = blended;
    wide.top = std::max(blend_margin(prior.top, tall.top), tall.top);
    wide.bottom = std::max(blend_margin(prior.bottom, tall.bottom), tall.bottom);
    if (auto found = two_passes(wide)) return found;
  }
  // The ordinary margins come last, so a match found with the narrower content above takes
  // precedence.
  return two_passes(blended);
}

// Checks a shift against every pixel between the side margins instead of samples. Only A's rows
// above a_end take part, which lets the caller leave out a lower part of A.
bool overlap_rows_agree(const GrayImage& a, const GrayImage& b, const ContentMargins& m, std::int32_t offset,
                        std::uint32_t a_end) {
  if (!a.same_size(b)) return false;
  const std::uint32_t width = a.width, height = a.height;
  if (width < m.right || height < m.bottom) return false;
  const std::uint32_t right_edge = width - m.right, bottom_edge = height - m.bottom;
  if (m.left >= right_edge || m.top >= bottom_edge) return false;
  const std::uint32_t hc = bottom_edge - m.top;
  // Widened before taking the absolute value, because the smallest i32 has no positive counterpart
  // in 32 bits.
  const std::uint64_t shift = static_cast<std::uint64_t>(std::llabs(std::int64_t{offset}));
  if (shift >= hc) return false;
  const std::uint32_t a0 = m.top + static_cast<std::uint32_t>(offset > 0 ? shift : 0);
  const std::uint32_t b0 = m.top + static_cast<std::uint32_t>(offset < 0 ? shift : 0);
  const std::uint32_t shared = hc - static_cast<std::uint32_t>(shift);
  const std::uint32_t rows = std::min<std::uint32_t>(shared, overlap_sub(std::min(a_end, bottom_edge), a0));
  // Fewer than 8 shared rows are too little evidence and count as disagreement.
  if (rows < 8) return false;
  std::uint32_t agreeing = 0;
  for (std::uint32_t k = 0; k < rows; ++k) {
    const std::uint8_t* ra = a.pixels.data() + std::size_t{a0 + k} * width;
    const std::uint8_t* rb = b.pixels.data() + std::size_t{b0 + k} * width;
    bool same = true;
    // One pixel more than 48 gray levels apart spoils the row and ends its scan; smaller
    // differences are tolerated.
    for (std::uint32_t x = m.left; x < right_edge && same; ++x) same = std::abs(int{ra[x]} - int{rb[x]}) <= 48;
    if (same) ++agreeing;
  }
  // Nine rows in ten must agree, computed in integers: of 50 rows, 45 are enough and 44 are not.
  return std::uint64_t{agreeing} * 10 >= std::uint64_t{rows} * 9;
}

// Looks for a quiet row near the bottom of A's content, so that the join does not cut through text
// or a picture. The result is a row of A; the matching row of B is offset rows higher. Whenever no
// search is possible, including for an offset of 0 or less, the answer is the content bottom.
std::uint32_t choose_seam_row(const GrayImage& a, const GrayImage& b, const ContentMargins& m, std::int32_t offset,
                              std::uint32_t seam_search_rows) {
  const std::uint32_t width = a.width, height = a.height;
  const std::uint32_t bottom_edge = overlap_sub(height, m.bottom);
  if (width < m.right) return bottom_edge;
  // Heights are compared as well as widths: B's rows are read up to A's content bottom.
  if (m.left >= width - m.right || m.top >= bottom_edge || offset <= 0 || seam_search_rows == 0 || !a.same_size(b))
    return bottom_edge;
  const auto d = static_cast<std::uint32_t>(offset);
  // Starts seam_search_rows above the content bottom, but low enough that B's matching row and the
  // row above it stay inside the content. With bottom 1000, 100 search rows, top 50 and offset 200
  // this is max(900, 251) = 900.
  const std::uint64_t lo64 = std::max<std::uint64_t>(overlap_sub(bottom_edge, seam_search_rows), std::uint64_t{m.top} + d + 1);
  // With fewer than two rows to choose from, the search is skipped.
  if (lo64 + 1 >= bottom_edge) return bottom_edge;
  const auto lo = static_cast<std::uint32_t>(lo64);
  const auto columns = sample_positions(m.left, width - m.right, 128);
  if (columns.empty()) return bottom_edge;

  std::optional<std::uint32_t> best_row;
  std::uint64_t best_cost = 0;
  for (std::uint32_t i = lo; i < bottom_edge; ++i) {
    const std::uint32_t j = i - d;
    if (j <= m.top || j >= bottom_edge) continue;
    std::uint64_t cost = 0;
    // Row i is judged together with the two rows above it, so that a single plain row inside a
    // letter does not win over a real gap.
    for (std::uint32_t k = 0; k < 3; ++k) {
      if (i <= m.top + k || j <= m.top + k) continue;  // i − k ≤ top or j − k ≤ top, without wrapping
      const std::uint8_t* a0 = a.pixels.data() + std::size_t{i - k} * width;
      const std::uint8_t* a1 = a0 - width;
      const std::uint8_t* b0 = b.pixels.data() + std::size_t{j - k} * width;
      const std::uint8_t* b1 = b0 - width;
      std::uint64_t row_cost = 0;
      for (std::uint32_t x : columns) {
        // Contrast between neighbouring rows within each frame counts three times and disagreement
        // between the frames once. Blank space that looks alike in both frames is therefore the
        // cheapest place to join.
        row_cost += 3U * static_cast<std::uint64_t>(std::abs(int{a0[x]} - int{a1[x]}) + std::abs(int{b0[x]} - int{b1[x]})) +
                    static_cast<std::uint64_t>(std::abs(int{a1[x]} - int{b1[x]})) +
                    static_cast<std::uint64_t>(std::abs(int{a0[x]} - int{b0[x]}));
      }
      // A few hundred samples of at most 2,040 each never come near 2^64; saturate anyway.
      cost = cost > std::numeric_limits<std::uint64_t>::max() - row_cost ? std::numeric_limits<std::uint64_t>::max()
                                                                         : cost + row_cost;
    }
    // The <= lets later rows win ties, so on plain content the seam lands on the last row before
    // the content bottom.
    if (!best_row || cost <= best_cost) {
      best_row = i;
      best_cost = cost;
    }
  }
  return best_row.value_or(bottom_edge);
}

}  // namespace tova::scroll
