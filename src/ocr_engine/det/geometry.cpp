/*
 * Turns one traced region border into a scored text box in source pixels, or rejects it.
 * box_from_contour drives the steps: fit a minimum-area rectangle, average the map under the
 * region, grow the rectangle with Clipper, fit a rectangle to the grown outline and scale it to
 * the source image. A region that is too small, scores too low or has unusable geometry is dropped
 * at the step that finds out. The steps work in a scratch object passed by the caller, and
 * text_box_from_contour supplies one per thread so that regions can be processed in parallel.
 */
#include "ocr_engine/det/geometry.h"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string_view>

namespace tova::ocr {
namespace {

// Hull edges this short or shorter have no usable direction.
constexpr double kEdgeEpsilon = 1e-12;
// The perimeter is a divisor in unclip_box; a box at or below this length is refused.
constexpr double kPerimeterEpsilon = 1e-6;
// How far, in map pixels, Clipper may let a flattened round corner stray from the true arc.
constexpr double kArcTolerance = 0.25;

// IEEE total order of f32 as an integer key, so sorts never meet an unordered pair.
std::int32_t total_order_bits(float v) {
  // For a negative value the shifts build 0x7FFFFFFF, which flips all bits but the sign, so larger
  // magnitudes sort lower. Minus zero becomes -1, just below the 0 of plus zero, and not-a-numbers
  // go to the two ends.
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Truncation toward zero into an int; not-a-number gives 0 and far values saturate instead of
// being undefined.
int trunc_to_int(float v) {
  if (std::isnan(v)) return 0;
  // This is the largest float below 2^31, so what gets past it fits an int.
  if (v >= 2147483520.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Clamp to [0, limit] with max first (a not-a-number gives 0).
std::size_t clamp_index(float v, std::size_t limit) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(limit)) return limit;
  return static_cast<std::size_t>(v);
}

// Compares without regard to case. Every other mode string selects the rectangle score.
bool is_slow_mode(std::string_view mode) {
  constexpr std::string_view kSlow = "slow";
  if (mode.size() != kSlow.size()) return false;
  for (std::size_t i = 0; i < mode.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(mode[i])) != kSlow[i]) return false;
  return true;
}

// A rectangle by its centre, with w measured along the direction of angle_deg and h across it. The
// default, all zero, stands for a single point.
struct RotatedRect {
  float cx = 0;
  float cy = 0;
  float w = 0;
  float h = 0;
  float angle_deg = 0;
};

double dot(double ax, double ay, double bx, double by) { return ax * bx + ay * by; }

// Minimum-area enclosing rectangle of a strictly convex hull of at least 3 points, given in
// counter-clockwise order (in a y-up frame), by rotating calipers: for each edge the supports
// furthest along it, furthest across it and furthest back along it advance monotonically.
std::optional<RotatedRect> calipers(const std::vector<BoxPoint>& hull) {
  const std::size_t n = hull.size();
  std::vector<double> ux(n), uy(n);
  for (std::size_t i = 0; i < n; ++i) {
    const BoxPoint a = hull[i];
    const BoxPoint b = hull[(i + 1) % n];
    const double ex = static_cast<double>(b.x) - a.x;
    const double ey = static_cast<double>(b.y) - a.y;
    const double len = std::sqrt(ex * ex + ey * ey);
    // A direction cannot be taken from such an edge, so the whole fit is given up instead of
    // dividing by almost zero.
    if (len <= kEdgeEpsilon) return std::nullopt;
    ux[i] = ex / len;
    uy[i] = ey / len;
  }
  // Signed distance of point j from the start of edge i, measured along that edge.
  auto along = [&](std::size_t i, std::size_t j) {
    return dot(static_cast<double>(hull[j].x) - hull[i].x, static_cast<double>(hull[j].y) - hull[i].y, ux[i], uy[i]);
  };
  // The same, measured along the edge's left normal. The hull runs counter-clockwise, so its
  // points lie on the non-negative side, up to rounding.
  auto across = [&](std::size_t i, std::size_t j) {
    return dot(static_cast<double>(hull[j].x) - hull[i].x, static_cast<double>(hull[j].y) - hull[i].y, -uy[i], ux[i]);
  };
  // Moves `k` forward while the next point does not make `value` worse; at most one lap.
  auto advance = [&](std::size_t k, auto better_or_equal) {
    // Ties move on, which carries a support over a side lying square to the measured direction.
    // The step limit stops the walk if all points compare equal.
    for (std::size_t step = 0; step < n; ++step) {
      const std::size_t next = (k + 1) % n;
      if (!better_or_equal(next, k)) break;
      k = next;
    }
    return k;
  };

  float best_area = std::numeric_limits<float>::max();
  std::optional<RotatedRect> best;
  std::size_t right = 0;
  std::size_t top = 0;
  std::size_t left = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) right = 0;
    right = advance(right, [&](std::size_t a, std::size_t b) { return along(i, a) >= along(i, b); });
    if (i == 0) top = right;
    top = advance(top, [&](std::size_t a, std::size_t b) { return across(i, a) >= across(i, b); });
    // The first search for the back support must start from the top. Started at point 0 it would
    // stop at once, since point 1 lies further forward. On later edges each support continues from
    // where it was, so the work stays about linear in the hull size.
    if (i == 0) left = top;
    left = advance(left, [&](std::size_t a, std::size_t b) { return along(i, a) <= along(i, b); });

    const double lo = along(i, left);
    const double hi = along(i, right);
    const double height = across(i, top);
    const double width = hi - lo;
    const float area = static_cast<float>(width * height);
    // An equal area replaces the earlier one, so for a square the last edge sets the angle. The
    // negated form also skips an area that is not a number.
    if (!(area <= best_area)) continue;
    best_area = area;
    const double mid = (lo + hi) * 0.5;
    const double half = height * 0.5;
    RotatedRect r;
    // Walks from the edge's start by mid along the edge and by half across it. An edge from (0, 0)
    // along x with lo = 0, hi = 6 and height 2 gives the centre (3, 1).
    r.cx = static_cast<float>(hull[i].x + ux[i] * mid - uy[i] * half);
    r.cy = static_cast<float>(hull[i].y + uy[i] * mid + ux[i] * half);
    r.w = static_cast<float>(width);
    r.h = static_cast<float>(height);
    r.angle_deg = static_cast<float>(std::atan2(uy[i], ux[i]) * (180.0 / std::numbers::pi));
    best = r;
  }
  return best;
}

// Builds the corners and names them by position, so the result does not depend on which edge the
// calipers chose. For centre (3, 1), w = 6, h = 2 and angle 0, p becomes (0, 2), (0, 0), (6, 0),
// (6, 2), and the returned order is (0, 0), (6, 0), (6, 2), (0, 2).
MinAreaBox corners_of(const RotatedRect& r) {
  const double rad = static_cast<double>(r.angle_deg) * std::numbers::pi / 180.0;
  const float a = static_cast<float>(std::sin(rad) * 0.5);
  const float b = static_cast<float>(std::cos(rad) * 0.5);
  std::array<BoxPoint, 4> p{};
  p[0] = {r.cx - a * r.h - b * r.w, r.cy + b * r.h - a * r.w};
  p[1] = {r.cx + a * r.h - b * r.w, r.cy - b * r.h - a * r.w};
  // The other two corners are the first two mirrored through the centre.
  p[2] = {2 * r.cx - p[0].x, 2 * r.cy - p[0].y};
  p[3] = {2 * r.cx - p[1].x, 2 * r.cy - p[1].y};
  // After sorting by x the first two points form the left side and the last two the right. Each
  // pair is then split by y, where the smaller y is the top because map rows count downwards.
  std::stable_sort(p.begin(), p.end(),
                   [](BoxPoint u, BoxPoint v) { return total_order_bits(u.x) < total_order_bits(v.x); });
  MinAreaBox box;
  const bool q1_top = p[1].y <= p[0].y;
  const BoxPoint top_left = q1_top ? p[1] : p[0];
  const BoxPoint bottom_left = q1_top ? p[0] : p[1];
  const bool q3_bottom = p[3].y > p[2].y;
  const BoxPoint top_right = q3_bottom ? p[2] : p[3];
  const BoxPoint bottom_right = q3_bottom ? p[3] : p[2];
  box.corners = {top_left, top_right, bottom_right, bottom_left};
  box.short_side = std::min(r.w, r.h);
  return box;
}

}  // namespace

// Monotone chain: sort by x, then y, build the lower chain left to right and the upper chain back
// again. Points on one straight line leave just the two ends, and identical points leave one;
// min_area_box has a branch for both.
std::vector<BoxPoint> convex_hull(std::span<const BoxPoint> points) {
  const std::size_t n = points.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ax = total_order_bits(points[a].x), bx = total_order_bits(points[b].x);
    if (ax != bx) return ax < bx;
    return total_order_bits(points[a].y) < total_order_bits(points[b].y);
  });
  std::vector<BoxPoint> hull;
  if (n == 0) return hull;
  const BoxPoint first = points[order.front()];
  const BoxPoint last = points[order.back()];
  // In sorted order, equal ends mean that all points coincide.
  if (first == last) return {first};

  // Keeps only left turns (in a y-up frame), so repeated and collinear points fall out.
  auto turns_left = [](BoxPoint o, BoxPoint a, BoxPoint b) {
    const double cross = (static_cast<double>(a.x) - o.x) * (static_cast<double>(b.y) - o.y) -
                         (static_cast<double>(a.y) - o.y) * (static_cast<double>(b.x) - o.x);
    // A cross product that is not a number counts as a left turn, so the point stays.
    return !(cross <= 0.0);
  };
  hull.reserve(n + 1);
  for (std::size_t k : order) {  // lower chain, left to right
    while (hull.size() >= 2 && !turns_left(hull[hull.size() - 2], hull.back(), points[k])) hull.pop_back();
    hull.push_back(points[k]);
  }
  // The upper chain may not pop below this size, or it would eat into the finished lower chain.
  const std::size_t lower = hull.size() + 1;
  // Starts at the second-last sorted point, because the last one already ends the lower chain.
  for (std::size_t r = n - 1; r-- > 0;) {  // upper chain, right to left
    const BoxPoint p = points[order[r]];
    while (hull.size() >= lower && !turns_left(hull[hull.size() - 2], hull.back(), p)) hull.pop_back();
    hull.push_back(p);
  }
  hull.pop_back();  // the first point again
  return hull;
}

// Hulls of one or two points still give a box, with a short side of 0, and the caller's size test
// decides about it. Empty means fewer than three points or a hull the calipers could not measure.
std::optional<MinAreaBox> min_area_box(std::span<const BoxPoint> points) {
  if (points.size() < 3) return std::nullopt;
  const std::vector<BoxPoint> hull = convex_hull(points);
  RotatedRect rect;
  if (hull.size() == 1) {
    rect.cx = hull[0].x;
    rect.cy = hull[0].y;
  } else if (hull.size() == 2) {
    const double dx = static_cast<double>(hull[1].x) - hull[0].x;
    const double dy = static_cast<double>(hull[1].y) - hull[0].y;
    rect.cx = static_cast<float>((static_cast<double>(hull[0].x) + hull[1].x) * 0.5);
    rect.cy = static_cast<float>((static_cast<double>(hull[0].y) + hull[1].y) * 0.5);
    rect.w = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    rect.angle_deg = static_cast<float>(std::atan2(dy, dx) * (180.0 / std::numbers::pi));
  } else {
    auto found = calipers(hull);
    if (!found) return std::nullopt;
    rect = *found;
  }
  return corners_of(rect);
}

// Even-odd scanline fill that sets pixels to 1 and leaves the others alone, so the caller must
// clear the mask first. A polygon under three points or a mask that is too small is ignored
// without notice.
void fill_polygon_mask(std::span<std::uint8_t> mask, std::size_t width, std::size_t height,
                       std::span<const BoxPoint> polygon) {
  const std::size_t n = polygon.size();
  if (n < 3 || width == 0 || height == 0 || mask.size() < width * height) return;
  std::vector<int> xs(n), ys(n);
  int min_y = std::numeric_limits<int>::max();
  int max_y = std::numeric_limits<int>::min();
  for (std::size_t i = 0; i < n; ++i) {
    // Vertices are cut to whole pixels before any crossing is computed, so fractions in the input
    // do not move the edges.
    xs[i] = trunc_to_int(polygon[i].x);
    ys[i] = trunc_to_int(polygon[i].y);
    min_y = std::min(min_y, ys[i]);
    max_y = std::max(max_y, ys[i]);
  }
  const auto last_row = static_cast<long long>(height - 1);
  const long long row_begin = std::min(last_row, std::max(0LL, static_cast<long long>(min_y)));
  const long long row_end = std::min(last_row, std::max(0LL, static_cast<long long>(max_y)));
  const auto last_col = static_cast<float>(width - 1);
  std::vector<float> crossings;
  crossings.reserve(n);
  for (long long y = row_begin; y <= row_end; ++y) {
    crossings.clear();
    std::size_t prev = n - 1;
    for (std::size_t cur = 0; cur < n; prev = cur, ++cur) {
      const long long y1 = ys[prev], y2 = ys[cur];
      // An edge covers its upper end but not its lower one. A vertex shared by two edges going the
      // same way is thus counted once, and horizontal edges drop out, which keeps the division
      // below away from zero. A rectangle spanning y = 0 to 2 therefore fills rows 0 and 1.
      if (!((y1 <= y && y < y2) || (y2 <= y && y < y1))) continue;
      const float x1 = static_cast<float>(xs[prev]);
      const float x2 = static_cast<float>(xs[cur]);
      const float t = (static_cast<float>(y) - static_cast<float>(y1)) / (static_cast<float>(y2) - static_cast<float>(y1));
      crossings.push_back((x2 - x1) * t + x1);
    }
    std::stable_sort(crossings.begin(), crossings.end(),
                     [](float a, float b) { return total_order_bits(a) < total_order_bits(b); });
    std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * width;
    // Sorted crossings pair up as entry and exit of the inside.
    for (std::size_t j = 0; j + 1 < crossings.size(); j += 2) {
      // Rounds inwards, so crossings at 1.2 and 4.7 set columns 2 to 4, while 1.2 and 1.8 contain
      // no whole column and set nothing.
      const float from = std::min(std::max(std::ceil(crossings[j]), 0.0f), last_col);
      const float to = std::min(std::max(std::floor(crossings[j + 1]), 0.0f), last_col);
      if (std::isnan(from) || std::isnan(to) || to < from) continue;
      std::fill(row + static_cast<std::size_t>(from), row + static_cast<std::size_t>(to) + 1, std::uint8_t{1});
    }
  }
}

// Averages the map values whose mask pixel is set. The mask covers a width × height window whose
// top-left pixel is (x0, y0) in the map, and the window must lie inside the map because reads are
// not checked.
float mean_under_mask(const BoxesMapPlane& map, std::size_t x0, std::size_t y0, std::size_t width,
                      std::size_t height, std::span<const std::uint8_t> mask) {
  // Eight independent lanes, so runs of set pixels can be summed eight at a time.
  std::array<double, 8> lanes{};
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = mask.data() + y * width;
    std::size_t x = 0;
    while (x < width) {
      if (row[x] == 0) {
        ++x;
        continue;
      }
      std::size_t end = x;
      while (end < width && row[end] != 0) ++end;
      count += end - x;
      // Adjacent columns allow direct pointer reads; other layouts go through the stride. The two
      // paths add in a different order, so their last bits may differ.
      if (map.col_stride == 1) {
        const float* values = &map.data[static_cast<std::ptrdiff_t>(y0 + y) * map.row_stride] + (x0 + x);
        const std::size_t run = end - x;
        std::size_t i = 0;
        for (; i + 8 <= run; i += 8)
          for (std::size_t k = 0; k < 8; ++k) lanes[k] += static_cast<double>(values[i + k]);
        for (; i < run; ++i) sum += static_cast<double>(values[i]);
      } else {
        for (std::size_t i = x; i < end; ++i) sum += static_cast<double>(map.at(y0 + y, x0 + i));
      }
      x = end;
    }
  }
  // An empty mask scores 0 and never reaches the division.
  if (count == 0) return 0.0f;
  for (double lane : lanes) sum += lane;
  return static_cast<float>(sum / static_cast<double>(count));
}

// Mean map value under the fitted rectangle, computed in a window just large enough to hold it.
// The window rounds outwards: x from 2.3 to 7.6 covers columns 2 to 8, so w is 7.
float rectangle_score(const BoxesMapPlane& map, const std::array<BoxPoint, 4>& corners, BoxGeometryScratch& scratch) {
  if (map.rows == 0 || map.cols == 0) return 0.0f;
  float min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
  for (const BoxPoint& p : corners) {
    min_x = std::fmin(min_x, p.x), max_x = std::fmax(max_x, p.x);
    min_y = std::fmin(min_y, p.y), max_y = std::fmax(max_y, p.y);
  }
  const std::size_t xmin = clamp_index(std::floor(min_x), map.cols - 1);
  const std::size_t xmax = clamp_index(std::ceil(max_x), map.cols - 1);
  const std::size_t ymin = clamp_index(std::floor(min_y), map.rows - 1);
  const std::size_t ymax = clamp_index(std::ceil(max_y), map.rows - 1);
  if (xmax < xmin || ymax < ymin) return 0.0f;
  const std::size_t w = xmax - xmin + 1;
  const std::size_t h = ymax - ymin + 1;
  // Corners are moved to the window's origin and truncated, so 7.6 in the window starting at 2
  // becomes 5.
  scratch.shifted.clear();
  for (const BoxPoint& p : corners)
    scratch.shifted.push_back({static_cast<float>(trunc_to_int(p.x - static_cast<float>(xmin))),
                               static_cast<float>(trunc_to_int(p.y - static_cast<float>(ymin)))});
  // The mask is reused between regions, so it must be zeroed in full each time.
  scratch.mask.assign(w * h, 0);
  fill_polygon_mask(scratch.mask, w, h, scratch.shifted);
  return mean_under_mask(map, xmin, ymin, w, h, scratch.mask);
}

// Mean map value under the traced outline itself, which follows a curved or uneven region more
// closely than the rectangle does. A contour of one or two points fills no mask and scores 0.
float polygon_score(const BoxesMapPlane& map, std::span<const ContourPoint> contour, BoxGeometryScratch& scratch) {
  if (map.rows == 0 || map.cols == 0 || contour.empty()) return 0.0f;
  std::int64_t min_x = contour[0].x, max_x = contour[0].x, min_y = contour[0].y, max_y = contour[0].y;
  for (const ContourPoint& p : contour) {
    min_x = std::min<std::int64_t>(min_x, p.x), max_x = std::max<std::int64_t>(max_x, p.x);
    min_y = std::min<std::int64_t>(min_y, p.y), max_y = std::max<std::int64_t>(max_y, p.y);
  }
  const std::int64_t xmin = std::max<std::int64_t>(0, min_x);
  const std::int64_t xmax = std::min<std::int64_t>(static_cast<std::int64_t>(map.cols) - 1, max_x);
  const std::int64_t ymin = std::max<std::int64_t>(0, min_y);
  const std::int64_t ymax = std::min<std::int64_t>(static_cast<std::int64_t>(map.rows) - 1, max_y);
  if (xmax < xmin || ymax < ymin) return 0.0f;
  const auto w = static_cast<std::size_t>(xmax - xmin + 1);
  const auto h = static_cast<std::size_t>(ymax - ymin + 1);
  scratch.shifted.clear();
  // Shifted points may fall outside the window if the contour leaves the map; the fill clamps
  // them.
  for (const ContourPoint& p : contour)
    scratch.shifted.push_back({static_cast<float>(p.x - xmin), static_cast<float>(p.y - ymin)});
  scratch.mask.assign(w * h, 0);
  fill_polygon_mask(scratch.mask, w, h, scratch.shifted);
  return mean_under_mask(map, static_cast<std::size_t>(xmin), static_cast<std::size_t>(ymin), w, h, scratch.mask);
}

// Clipper works on integers, so corners are truncated toward zero: (2.9, -1.5) becomes (2, -1).
// The ring is closed by repeating the first point unless the last already equals it. Corners must
// fit 64 bits, which unclip_box checks before calling.
std::vector<std::array<std::int64_t, 2>> unclip_start_ring(const std::array<BoxPoint, 4>& corners) {
  std::vector<std::array<std::int64_t, 2>> ring;
  ring.reserve(5);
  for (const BoxPoint& p : corners) {
    ring.push_back({static_cast<std::int64_t>(std::trunc(p.x)), static_cast<std::int64_t>(std::trunc(p.y))});
  }
  if (ring.back() != ring.front()) ring.push_back(ring.front());
  return ring;
}

// Pushes the box outwards and writes the grown outline to `out`. A true result can still leave
// `out` empty, when truncation flattens the ring for example, so callers must check the point
// count.
bool unclip_box(const std::array<BoxPoint, 4>& corners, float unclip_ratio, std::vector<BoxPoint>& out) {
  out.clear();
  double twice_area = 0.0;
  double perimeter = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const BoxPoint a = corners[i];
    const BoxPoint b = corners[(i + 1) % 4];
    // Shoelace sum; its sign depends on the corner order, hence the absolute value later.
    twice_area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    perimeter += std::sqrt(dx * dx + dy * dy);
  }
  const double area = std::fabs(twice_area) * 0.5;
  if (!(perimeter > kPerimeterEpsilon) || !std::isfinite(perimeter) || !std::isfinite(area)) return false;
  // The distance grows with the thickness of the box. For 100 × 20 and ratio 1.6 the area is 2000
  // and the perimeter 240, so each side moves out by about 13.3 pixels.
  const double distance = static_cast<double>(unclip_ratio) * area / perimeter;
  if (!std::isfinite(distance)) return false;

  // Clipper refuses coordinates beyond its range by throwing; such a ring has no usable growth.
  constexpr double kClipperRange = 4.0e18;
  for (const BoxPoint& p : corners)
    if (!(std::fabs(p.x) < kClipperRange && std::fabs(p.y) < kClipperRange)) return false;

  ClipperLib::Path ring;
  for (const auto& [x, y] : unclip_start_ring(corners)) ring.emplace_back(x, y);
  try {
    ClipperLib::PolyTree normalised;
    {
      ClipperLib::Clipper clipper;
      clipper.AddPath(ring, ClipperLib::ptSubject, true);
      // With no clip path the difference only cleans the ring: crossings are resolved by the
      // even-odd rule and the outlines come out consistently oriented, as the offset needs.
      clipper.Execute(ClipperLib::ctDifference, normalised, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    }
    ClipperLib::Paths normalised_paths;
    ClipperLib::PolyTreeToPaths(normalised, normalised_paths);

    ClipperLib::ClipperOffset offset(0.0, kArcTolerance);
    offset.ArcTolerance = kArcTolerance;
    // Round joins turn the corners into arcs, so the outline is no longer a rectangle and the
    // caller has to fit one again.
    offset.AddPaths(normalised_paths, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::PolyTree grown;
    offset.Execute(grown, distance);

    auto take_ring = [&](const ClipperLib::Path& path) {
      std::size_t count = path.size();
      if (count > 1 && path.back() == path.front()) --count;
      for (std::size_t i = 0; i < count; ++i)
        out.push_back({static_cast<float>(path[i].X), static_cast<float>(path[i].Y)});
    };
    // Each polygon as its outer ring followed by its holes; islands inside holes come after.
    std::vector<const ClipperLib::PolyNode*> outers;
    for (const ClipperLib::PolyNode* node : grown.Childs) outers.push_back(node);
    // The list grows inside this loop as islands are found, so it is walked by index; iterators
    // could be invalidated by push_back.
    for (std::size_t k = 0; k < outers.size(); ++k) {
      const ClipperLib::PolyNode* outer = outers[k];
      take_ring(outer->Contour);
      for (const ClipperLib::PolyNode* hole : outer->Childs) {
        take_ring(hole->Contour);
        for (const ClipperLib::PolyNode* island : hole->Childs) outers.push_back(island);
      }
    }
  } catch (const ClipperLib::clipperException&) {
    // Drops rings already copied before the throw, so a failure never leaves a partial outline.
    out.clear();
    return false;
  }
  return true;
}

// Maps corners from the map to the source image, each axis with its own ratio, and rounds to whole
// pixels with ties to even. On a map 200 wide and a source 1000 wide, x = 50 becomes 250.
std::array<BoxPoint, 4> scale_box_points(const std::array<BoxPoint, 4>& corners, std::size_t map_w,
                                         std::size_t map_h, std::size_t src_w, std::size_t src_h) {
  auto map_one = [](float v, std::size_t map_side, std::size_t src_side) {
    const float scaled = v / static_cast<float>(map_side) * static_cast<float>(src_side);
    const float rounded = std::nearbyint(scaled);
    const float limit = static_cast<float>(src_side);
    // Sends negatives and not-a-number to 0. The upper limit is the side length itself, so a
    // corner may lie on the far edge, one past the last pixel index.
    if (!(rounded > 0.0f)) return 0.0f;
    return std::min(rounded, limit);
  };
  std::array<BoxPoint, 4> out{};
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = {map_one(corners[i].x, map_w, src_w), map_one(corners[i].y, map_h, src_h)};
  return out;
}

std::optional<BoxesCandidate> box_from_contour(std::span<const ContourPoint> contour, const BoxesMapPlane& map,
                                               const DetPostprocessParams& params, std::size_t src_w,
                                               std::size_t src_h, BoxGeometryScratch& scratch) {
  if (contour.size() < 3) return std::nullopt;
  const auto min_size = static_cast<float>(params.min_size);

  scratch.points.clear();
  for (const ContourPoint& p : contour) scratch.points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
  const std::optional<MinAreaBox> first = min_area_box(scratch.points);
  // The size test comes before scoring, so specks never cost a mask fill.
  if (!first || first->short_side < min_size) return std::nullopt;

  const float score = is_slow_mode(params.box_score_mode) ? polygon_score(map, contour, scratch)
                                                          : rectangle_score(map, first->corners, scratch);
  // The score is taken before growing, so the margin added later does not dilute it. It is also
  // the score that is returned.
  if (score < params.box_thresh) return std::nullopt;

  if (!unclip_box(first->corners, params.unclip_ratio, scratch.grown) || scratch.grown.size() <= 2)
    return std::nullopt;
  const std::optional<MinAreaBox> grown = min_area_box(scratch.grown);
  // Growth has to show: with min_size 3 the grown box needs a short side of at least 5.
  if (!grown || grown->short_side < min_size + 2.0f) return std::nullopt;

  return BoxesCandidate{scale_box_points(grown->corners, map.cols, map.rows, src_w, src_h), score};
}

std::optional<BoxesCandidate> text_box_from_contour(std::span<const ContourPoint> contour, const BoxesMapPlane& map,
                                                    const DetPostprocessParams& params, std::size_t src_w,
                                                    std::size_t src_h) {
  // One scratch per thread lets several workers call this at once without a lock, and its buffers
  // keep their capacity from region to region.
  thread_local BoxGeometryScratch scratch;
  return box_from_contour(contour, map, params, src_w, src_h, scratch);
}

}  // namespace tova::ocr
