/*
 * Checks the steps that turn a contour on a score map into a scored text box in source image
 * coordinates: hull, minimum-area rectangle, polygon fill, mean score, outward growth and scaling.
 * Steps are tested alone first, then joined in text_box_from_contour, and last through
 * extract_text_boxes with that function as its box builder. Two conventions run through the
 * expected numbers. A block of w × h pixels measures w − 1 by h − 1, because corners are pixel
 * centres, and the polygon fill leaves out the row of the highest y. Maps are built by hand so
 * that a mean score shows which pixels were counted.
 */
#include "ocr_engine/det/geometry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ocr_engine/test_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ocr_engine/det/boxes.h"

namespace tova::ocr {

// gtest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay outside the one below. Being static keeps it local to this
// translation unit.
static void PrintTo(const BoxPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A row-major map of rows × cols with one value everywhere.
struct TestMap {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;

  // Takes rows before columns, the reverse of the x, y order of at() and fill(): filled(30, 40) is
  // 40 wide and 30 high.
  static TestMap filled(std::size_t rows, std::size_t cols, float v = 0.0f) {
    return TestMap{rows, cols, std::vector<float>(rows * cols, v)};
  }
  float& at(std::size_t x, std::size_t y) { return values[y * cols + x]; }
  // Sets columns x0 to x0 + w − 1 and rows y0 to y0 + h − 1, so fill(10, 10, 20, 9, v) covers
  // columns 10..29 and rows 10..18. There is no clipping; the block must lie inside the map.
  void fill(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, float v) {
    for (std::size_t y = y0; y < y0 + h; ++y)
      for (std::size_t x = x0; x < x0 + w; ++x) at(x, y) = v;
  }
  // The strides count floats, not bytes: cols from one row to the next, 1 from one column to the
  // next. The plane points into values, so the map must outlive it.
  BoxesMapPlane plane() const { return BoxesMapPlane{values.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1}; }
  BoxesMapView view() const {
    const auto plane_size = static_cast<std::ptrdiff_t>(rows * cols);
    // The two leading dimensions have size 1, so their stride of a whole plane only ever goes with
    // index 0.
    return BoxesMapView{values.data(), {1, 1, rows, cols}, {plane_size, plane_size, static_cast<std::ptrdiff_t>(cols), 1}};
  }
};

// The border `trace_contours` gives for a filled axis-parallel rectangle: its four corner pixels.
Contour rectangle_contour(int x0, int y0, int w, int h) {
  // The order runs down the left side first. A 20 × 10 block at (10, 10) gives (10, 10), (10, 19),
  // (29, 19), (29, 10).
  return {{x0, y0}, {x0, y0 + h - 1}, {x0 + w - 1, y0 + h - 1}, {x0 + w - 1, y0}};
}

// Draws 1 as '#', 0 as '.', and any other byte as '?', so a fill that wrote 255 would fail the
// comparison instead of passing as set. The mask size must be a multiple of a non-zero width.
std::vector<std::string> mask_art(const std::vector<std::uint8_t>& mask, std::size_t width) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < mask.size(); i += width) {
    std::string row;
    for (std::size_t x = 0; x < width; ++x) row += mask[i + x] == 1 ? '#' : (mask[i + x] == 0 ? '.' : '?');
    rows.push_back(row);
  }
  return rows;
}

// Widens to double before subtracting, so the difference is not rounded to single precision.
double distance(BoxPoint a, BoxPoint b) { return std::hypot(double(a.x) - b.x, double(a.y) - b.y); }

using testing::RecordingPool;

// ---------------------------------------------------------------------------------------------
// Convex hull

TEST(GeometryHull, KeepsOnlyTheStrictCorners) {
  struct Case {
    const char* name;
    std::vector<BoxPoint> points;
    std::vector<BoxPoint> hull;
  };
  const std::vector<Case> cases = {
      {"square with an inside point, an edge midpoint and a repeat",
       {{0, 0}, {4, 0}, {2, 2}, {4, 4}, {2, 0}, {0, 4}, {4, 4}},
       {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
      {"one point repeated", {{3, 7}, {3, 7}, {3, 7}}, {{3, 7}}},
      {"points on one line give the two ends", {{5, 5}, {1, 1}, {3, 3}, {9, 9}}, {{1, 1}, {9, 9}}},
      {"triangle given backwards", {{0, 0}, {1, 5}, {6, 1}}, {{0, 0}, {6, 1}, {1, 5}}},
      {"no points", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the set of corners is compared; the hull's starting point and direction are left open.
    // Repeats still count, so a corner returned twice fails.
    EXPECT_THAT(convex_hull(c.points), UnorderedElementsAreArray(c.hull));
  }
}

// ---------------------------------------------------------------------------------------------
// Minimum-area rectangle

TEST(GeometryMinAreaBox, CornersInReadingOrderAndShortSide) {
  struct Case {
    const char* name;
    std::vector<BoxPoint> points;
    std::array<BoxPoint, 4> corners;
    // For the tilted case the sides are (20, 2) and (−1, 10). Their dot product is −20 + 20 = 0,
    // so it is a true rectangle, and the shorter side is √(1 + 100) = √101.
    float short_side;
  };
  const std::vector<Case> cases = {
      // The 20 × 10 pixel rectangle through its corner pixel centres.
      {"20 x 10 rectangle", {{0, 0}, {0, 9}, {19, 9}, {19, 0}}, {{{0, 0}, {19, 0}, {19, 9}, {0, 9}}}, 9.0f},
      {"tilted rectangle with an inside point",
       {{0, 0}, {20, 2}, {19, 12}, {-1, 10}, {9, 6}},
       {{{0, 0}, {20, 2}, {19, 12}, {-1, 10}}},
       std::sqrt(101.0f)},
      {"one point three times", {{4, 6}, {4, 6}, {4, 6}}, {{{4, 6}, {4, 6}, {4, 6}, {4, 6}}}, 0.0f},
      {"collinear points span a flat box", {{0, 2}, {10, 2}, {4, 2}}, {{{0, 2}, {10, 2}, {10, 2}, {0, 2}}}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto box = min_area_box(c.points);
    ASSERT_TRUE(box.has_value());
    // Comparing index by index also fixes the order: top-left, top-right, bottom-right,
    // bottom-left.
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(box->corners[i].x, c.corners[i].x, 1e-4) << "corner " << i;
      EXPECT_NEAR(box->corners[i].y, c.corners[i].y, 1e-4) << "corner " << i;
    }
    EXPECT_NEAR(box->short_side, c.short_side, 1e-4);
  }
}

// The limit counts input points, not distinct ones: one point given three times still yields a box
// of short side 0, while two different points yield none.
TEST(GeometryMinAreaBox, FewerThanThreePointsGiveNothing) {
  const std::vector<BoxPoint> two = {{0, 0}, {5, 5}};
  EXPECT_FALSE(min_area_box(two).has_value());
  EXPECT_FALSE(min_area_box(std::span<const BoxPoint>{}).has_value());
}

// The calipers search must find the same minimum as trying every hull edge against every point,
// and the rectangle must hold every point.
TEST(GeometryMinAreaBox, MatchesAnExhaustiveSearchOnScatteredPoints) {
  // The fixed seed and the plain remainder give the same points with every standard library, which
  // the standard distributions do not promise.
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 3 + rng() % 40;
    std::vector<BoxPoint> pts;
    for (std::size_t i = 0; i < n; ++i)
      pts.push_back({static_cast<float>(rng() % 200) - 100.0f, static_cast<float>(rng() % 120) - 60.0f});
    const auto hull = convex_hull(pts);
    // Fewer than three hull corners means no area. The box would then have sides of length 0, and
    // the edge test below divides by the side length.
    if (hull.size() < 3) continue;

    // A minimum-area rectangle has one side along a hull edge, so trying each edge direction is
    // enough to find the true minimum.
    double best = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < hull.size(); ++i) {
      const BoxPoint a = hull[i], b = hull[(i + 1) % hull.size()];
      const double len = distance(a, b);
      // (ux, uy) is the unit vector along the edge and (−uy, ux) its normal. Projecting each point
      // on both gives the two extents of the rectangle lying on this edge, and their product is
      // its area.
      const double ux = (double(b.x) - a.x) / len, uy = (double(b.y) - a.y) / len;
      double lo = 1e300, hi = -1e300, across_lo = 1e300, across_hi = -1e300;
      for (const BoxPoint& p : pts) {
        const double dx = double(p.x) - a.x, dy = double(p.y) - a.y;
        lo = std::min(lo, dx * ux + dy * uy), hi = std::max(hi, dx * ux + dy * uy);
        across_lo = std::min(across_lo, -dx * uy + dy * ux), across_hi = std::max(across_hi, -dx * uy + dy * ux);
      }
      best = std::min(best, (hi - lo) * (across_hi - across_lo));
    }

    const auto box = min_area_box(pts);
    ASSERT_TRUE(box.has_value());
    const auto& c = box->corners;
    const double w = distance(c[0], c[1]);
    const double h = distance(c[1], c[2]);
    // The corners are single precision, so the area gets a relative tolerance, plus a small
    // absolute one for thin rectangles whose area is near 0.
    EXPECT_NEAR(w * h, best, best * 1e-4 + 1e-3);
    EXPECT_NEAR(box->short_side, std::min(w, h), 1e-3);
    // Each point lies on the inner side of all four edges (the corners go round in one sense).
    for (const BoxPoint& p : pts) {
      for (std::size_t e = 0; e < 4; ++e) {
        const BoxPoint a = c[e], b = c[(e + 1) % 4];
        // With corners going top-left, top-right, bottom-right and y pointing down, inner points
        // give a positive cross product: edge (19, 0) and point (5, 4) give 19 · 4 = 76. Dividing
        // by the edge length 19 turns that into a distance of 4 pixels, so the tolerance is a
        // hundredth of a pixel.
        const double cross = (double(b.x) - a.x) * (double(p.y) - a.y) - (double(b.y) - a.y) * (double(p.x) - a.x);
        EXPECT_GE(cross / distance(a, b), -1e-2) << "point (" << p.x << ", " << p.y << ") edge " << e;
      }
    }
    EXPECT_LE(c[0].x, c[1].x);  // top-left is left of top-right
    EXPECT_LE(c[3].x, c[2].x);
  }
}

// ---------------------------------------------------------------------------------------------
// Polygon fill

TEST(GeometryFillPolygonMask, FillsRowsFromLowerYUpToButNotIncludingHigherY) {
  struct Case {
    const char* name;
    std::size_t width;
    std::vector<BoxPoint> polygon;
    // One string per mask row; the number of strings is also the mask height passed to the fill.
    std::vector<std::string> expected;
  };
  // Rows are half open but columns are closed. In the diamond, row 1 is crossed at x = 1 and x = 3
  // and both pixels are set, while row 4, the lowest corner, stays empty. In the truncation case
  // 0.9, 2.9 and 3.9 become 0, 2 and 3, which leaves rows 0 and 1 and columns 0..3.
  const std::vector<Case> cases = {
      {"diamond", 5, {{2, 0}, {4, 2}, {2, 4}, {0, 2}}, {"..#..", ".###.", "#####", ".###.", "....."}},
      {"20 x 10 rectangle leaves its last row",
       20,
       {{0, 0}, {19, 0}, {19, 9}, {0, 9}},
       {"####################", "####################", "####################", "####################",
        "####################", "####################", "####################", "####################",
        "####################", "...................."}},
      {"vertices truncated toward zero",
       5,
       {{0.9f, 0.9f}, {3.9f, 0.9f}, {3.9f, 2.9f}, {0.9f, 2.9f}},
       {"####.", "####.", ".....", "....."}},
      {"not-a-number vertex reads as 0", 5, {{kNaN, kNaN}, {4, 0}, {4, 3}, {0, 3}}, {"#####", "#####", "#####", "....."}},
      {"polygon larger than the mask is clipped", 4, {{-2, -2}, {10, -2}, {10, 10}, {-2, 10}}, {"####", "####", "####"}},
      {"two vertices draw nothing", 4, {{0, 0}, {3, 2}}, {"....", "....", "...."}},
      {"horizontal line draws nothing", 4, {{0, 1}, {3, 1}, {1, 1}}, {"....", "....", "...."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> mask(c.width * c.expected.size(), 0);
    fill_polygon_mask(mask, c.width, c.expected.size(), c.polygon);
    EXPECT_THAT(mask_art(mask, c.width), ElementsAreArray(c.expected));
  }
}

// ---------------------------------------------------------------------------------------------
// Scores

TEST(GeometryScore, MeanUnderMaskCountsOnlySetPixels) {
  TestMap map = TestMap::filled(3, 4);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 4; ++x) map.at(x, y) = static_cast<float>(x + 10 * y);
  const std::vector<std::uint8_t> mask = {1, 0, 1, 1};  // a 2 × 2 window at (2, 1): 12, 13, 22, 23
  // The unset pixel 13 must not count: the mean is 57 / 3 = 19, where all four pixels would give
  // 17.5.
  EXPECT_FLOAT_EQ(mean_under_mask(map.plane(), 2, 1, 2, 2, mask), (12.0f + 22.0f + 23.0f) / 3.0f);
  const std::vector<std::uint8_t> empty(4, 0);
  // With no pixel set the mean is defined as 0, not the NaN that 0 / 0 would give.
  EXPECT_EQ(mean_under_mask(map.plane(), 2, 1, 2, 2, empty), 0.0f);
}

TEST(GeometryScore, MeanUnderMaskOverLongRunsAndStridedMaps) {
  // Value x + 100·y on 3 rows × 20 columns, kept row-major and column-major.
  std::vector<float> row_major(60), column_major(60);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 20; ++x)
      row_major[y * 20 + x] = column_major[x * 3 + y] = static_cast<float>(x + 100 * y);
  // The last two fields are the row stride and the column stride. The same logical map is
  // described once with strides 20 and 1, once with 1 and 3, so both must score alike.
  const BoxesMapPlane rows{row_major.data(), 3, 20, 20, 1};
  const BoxesMapPlane columns{column_major.data(), 3, 20, 1, 3};
  // Row 1 whole (100..119) and columns 5..15 of row 2 (205..215): 2190 + 2310 over 31 pixels.
  std::vector<std::uint8_t> mask(60, 0);
  std::fill(mask.begin() + 20, mask.begin() + 40, std::uint8_t{1});
  std::fill(mask.begin() + 45, mask.begin() + 56, std::uint8_t{1});
  // The values and their sum 4500 are exact in single precision, so the mean can be compared for
  // equality.
  const float expected = static_cast<float>(4500.0 / 31.0);
  EXPECT_EQ(mean_under_mask(rows, 0, 0, 20, 3, mask), expected);
  EXPECT_EQ(mean_under_mask(columns, 0, 0, 20, 3, mask), expected);
  // A window inside the map: columns 5..7 of row 2.
  const std::vector<std::uint8_t> three = {1, 1, 1};
  // The mask is indexed from the window's own corner, not the map's: its three bytes stand for
  // 205, 206 and 207.
  EXPECT_EQ(mean_under_mask(rows, 5, 2, 3, 1, three), 206.0f);
  EXPECT_EQ(mean_under_mask(columns, 5, 2, 3, 1, three), 206.0f);
}

TEST(GeometryScore, RectangleScoreUsesTheClampedBoundingWindow) {
  TestMap map = TestMap::filled(10, 10);
  // With value x + 10·y the mean over a block is its mean column plus ten times its mean row, so a
  // window off by one row or column changes the score.
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 10; ++x) map.at(x, y) = static_cast<float>(x + 10 * y);
  // Shared by both calls, whose windows differ in size, so a mask left over from the first would
  // skew the second score.
  BoxGeometryScratch scratch;
  // Window columns 0..3, rows 0..3; the quadrilateral's last row (3) stays empty: rows 0..2,
  // columns 0..3, whose mean is 1.5 + 10.
  EXPECT_FLOAT_EQ(rectangle_score(map.plane(), {{{-5, -5}, {3, -5}, {3, 3}, {-5, 3}}}, scratch), 11.5f);
  // Fractional corners: window from floor to ceil, the shifted corners truncated: columns 2..5 of rows 1..3.
  EXPECT_FLOAT_EQ(rectangle_score(map.plane(), {{{2.5f, 1.5f}, {5.5f, 1.5f}, {5.5f, 4.5f}, {2.5f, 4.5f}}}, scratch),
                  3.5f + 20.0f);
}

TEST(GeometryScore, PolygonScoreFollowsTheContour) {
  // 1 inside the triangle (0, 0), (20, 0), (0, 20), 0 elsewhere; its bounding square averages less.
  TestMap map = TestMap::filled(30, 30);
  for (std::size_t y = 0; y < 30; ++y)
    for (std::size_t x = 0; x < 30; ++x) map.at(x, y) = x + y <= 20 ? 1.0f : 0.0f;
  const Contour triangle = {{0, 0}, {0, 20}, {20, 0}};
  BoxGeometryScratch scratch;
  EXPECT_EQ(polygon_score(map.plane(), triangle, scratch), 1.0f);
  // The square's fill covers rows 0..19 and columns 0..20, which is 420 pixels, of which 21 + 20 +
  // … + 2 = 230 are 1. The score is about 0.55.
  EXPECT_LT(rectangle_score(map.plane(), {{{0, 0}, {20, 0}, {20, 20}, {0, 20}}}, scratch), 0.6f);
}

// ---------------------------------------------------------------------------------------------
// Unclipping

TEST(GeometryUnclip, StartRingTruncatesTowardZeroAndClosesOnce) {
  using Ring = std::vector<std::array<std::int64_t, 2>>;
  struct Case {
    const char* name;
    std::array<BoxPoint, 4> corners;
    // The ring repeats its first point at the end. In the last case (1.9, 1.9) truncates to (1,
    // 1), the same as the first corner, so nothing is appended and the ring has four points, not
    // five.
    Ring ring;
  };
  const std::vector<Case> cases = {
      {"halves go down, not to the nearest",
       {{{10.5f, 3.5f}, {40.5f, 3.5f}, {40.5f, 13.5f}, {10.5f, 13.5f}}},
       {{10, 3}, {40, 3}, {40, 13}, {10, 13}, {10, 3}}},
      {"negative values go up", {{{-0.7f, -2.5f}, {5.9f, -2.5f}, {5.9f, 4.2f}, {-0.7f, 4.2f}}},
       {{0, -2}, {5, -2}, {5, 4}, {0, 4}, {0, -2}}},
      {"last corner already equal to the first", {{{1.2f, 1.2f}, {5, 1}, {5, 5}, {1.9f, 1.9f}}},
       {{1, 1}, {5, 1}, {5, 5}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unclip_start_ring(c.corners), c.ring);
  }
}

TEST(GeometryUnclip, GrowsTheTruncatedRectangleWithRoundCorners) {
  // Area 300, perimeter 80: the distance is 1.6 · 300 / 80 = 6 around (10, 3)..(40, 13).
  std::vector<BoxPoint> grown;
  ASSERT_TRUE(unclip_box({{{10.5f, 3.5f}, {40.5f, 3.5f}, {40.5f, 13.5f}, {10.5f, 13.5f}}}, 1.6f, grown));
  ASSERT_GT(grown.size(), 8u);  // round joins put arcs at the corners
  float min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  for (const BoxPoint& p : grown) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    // Every point lies about 6 from the integer rectangle.
    const double dx = std::max({10.0 - p.x, 0.0, p.x - 40.0});
    const double dy = std::max({3.0 - p.y, 0.0, p.y - 13.0});
    // The grown points have whole coordinates, and rounding both can move a point by up to √0.5 ≈
    // 0.71, hence the wide tolerance.
    EXPECT_NEAR(std::hypot(dx, dy), 6.0, 0.75) << p.x << ", " << p.y;
  }
  // The extremes are the integer rectangle moved out by exactly 6. The top edge goes to −3: growth
  // does not clamp, that is left to the scaling step.
  EXPECT_EQ(min_x, 4.0f);
  EXPECT_EQ(max_x, 46.0f);
  EXPECT_EQ(min_y, -3.0f);
  EXPECT_EQ(max_y, 19.0f);
  EXPECT_NE(grown.front(), grown.back());  // the ring's closing repeat is dropped
}

TEST(GeometryUnclip, ImpossibleGrowthGivesNothing) {
  struct Case {
    const char* name;
    std::array<BoxPoint, 4> corners;
    float ratio;
  };
  const std::vector<Case> cases = {
      {"all corners in one place", {{{5, 5}, {5, 5}, {5, 5}, {5, 5}}}, 1.6f},
      {"not-a-number corner", {{{kNaN, 0}, {10, 0}, {10, 10}, {0, 10}}}, 1.6f},
      {"infinite corner", {{{0, 0}, {kInf, 0}, {kInf, 10}, {0, 10}}}, 1.6f},
      {"not-a-number ratio", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, kNaN},
      {"infinite ratio", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a stale point to prove that a failed call empties the output, so a caller
    // reusing the vector cannot pick up an earlier box.
    std::vector<BoxPoint> grown = {{1, 1}};
    EXPECT_FALSE(unclip_box(c.corners, c.ratio, grown));
    EXPECT_TRUE(grown.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Mapping to source coordinates

TEST(GeometryScale, ScalesRoundsHalfToEvenAndClampsToTheSourceSize) {
  struct Case {
    const char* name;
    BoxPoint in;
    std::size_t map_w, map_h, src_w, src_h;
    BoxPoint out;
  };
  // Each coordinate is multiplied by source size / map size. 50 · 333 / 100 = 166.5 goes to 166
  // and 25 · 77 / 50 = 38.5 to 38, where rounding halves up would give 167 and 39. The upper clamp
  // is the source size itself, not size − 1, so 80 · 77 / 50 = 123.2 becomes 77.
  const std::vector<Case> cases = {
      {"corner at the map width maps to the source width", {160, 96}, 160, 96, 960, 576, {960, 576}},
      {"halves round to even", {50, 25}, 100, 50, 333, 77, {166, 38}},
      {"map size, not detector size, sets the scale", {51, 10}, 100, 50, 333, 77, {170, 15}},
      {"below zero and past the end are clamped", {-3, 80}, 100, 50, 333, 77, {0, 77}},
      {"not a number becomes 0", {kNaN, kNaN}, 100, 50, 333, 77, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = scale_box_points({c.in, c.in, c.in, c.in}, c.map_w, c.map_h, c.src_w, c.src_h);
    EXPECT_THAT(out, ElementsAre(c.out, c.out, c.out, c.out));
  }
}

// ---------------------------------------------------------------------------------------------
// One contour to one box

// The 20 × 10 rectangle at (10, 10) of a 40 × 30 map: rows 10..18 at 0.8, its last row at 0.3.
TestMap twenty_by_ten_map() {
  TestMap map = TestMap::filled(30, 40);
  map.fill(10, 10, 20, 9, 0.8f);
  // The low last row exposes a fill that covers one row too many: the mean over all ten rows would
  // be 0.75 instead of 0.8.
  map.fill(10, 19, 20, 1, 0.3f);
  return map;
}

TEST(GeometryBoxFromContour, TwentyByTenRectangleGrowsAndMapsToTheSource) {
  const TestMap map = twenty_by_ten_map();
  const Contour contour = rectangle_contour(10, 10, 20, 10);
  // The first rectangle is 19 × 9 (area 171, perimeter 56); it grows by 1.6 · 171 / 56 ≈ 4.89 on
  // every side, to 5..34 × 5..24 in whole map pixels.
  struct Case {
    std::size_t src_w, src_h;
    std::array<BoxPoint, 4> corners;
  };
  // In the 80 × 60 source both axes double, and the scaling comes after the growth has been
  // rounded to whole map pixels: 34 becomes 68, not twice 33.89.
  const std::vector<Case> cases = {
      {40, 30, {{{5, 5}, {34, 5}, {34, 24}, {5, 24}}}},
      {80, 60, {{{10, 10}, {68, 10}, {68, 48}, {10, 48}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src_w);
    const auto box = text_box_from_contour(contour, map.plane(), DetPostprocessParams{}, c.src_w, c.src_h);
    ASSERT_TRUE(box.has_value());
    EXPECT_THAT(box->points, ElementsAreArray(c.corners));
    // The fast score averages rows 10..18 only: the rectangle's last row is outside the fill.
    EXPECT_EQ(box->score, 0.8f);
  }
}

TEST(GeometryBoxFromContour, RejectionRules) {
  const TestMap map = twenty_by_ten_map();
  const TestMap zeros = TestMap::filled(30, 40);
  struct Case {
    const char* name;
    Contour contour;
    // Points at one of the two local maps above, which outlive the table.
    const TestMap* map;
    float box_thresh;
    float unclip_ratio;
    bool kept;
  };
  // Two size limits apply. Before growth a short side of 2 (three rows) is dropped and 3 (four
  // rows) passes. After growth it must reach 5: 19 × 3 has area 57 and perimeter 44, so ratio 1.6
  // adds about 2.07 on each side and gives about 7, while ratio 0 leaves 3. The score is dropped
  // only when strictly under box_thresh, so equality is kept, even 0 against 0.
  const std::vector<Case> cases = {
      {"two points", {{10, 10}, {29, 19}}, &map, 0.5f, 1.6f, false},
      {"2 x 2 block has short side 1", rectangle_contour(10, 10, 2, 2), &map, 0.5f, 1.6f, false},
      {"short side 2", rectangle_contour(10, 10, 20, 3), &map, 0.5f, 1.6f, false},
      {"short side 3 grown", rectangle_contour(10, 10, 20, 4), &map, 0.5f, 1.6f, true},
      {"short side 3 not grown is under 5", rectangle_contour(10, 10, 20, 4), &map, 0.5f, 0.0f, false},
      {"score equal to the threshold", rectangle_contour(10, 10, 20, 10), &map, 0.8f, 1.6f, true},
      {"score under the threshold", rectangle_contour(10, 10, 20, 10), &map, 0.80001f, 1.6f, false},
      {"score 0 with threshold 0", rectangle_contour(10, 10, 20, 10), &zeros, 0.0f, 1.6f, true},
      {"score 0 with a small threshold", rectangle_contour(10, 10, 20, 10), &zeros, 0.01f, 1.6f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetPostprocessParams params;
    params.box_thresh = c.box_thresh;
    params.unclip_ratio = c.unclip_ratio;
    EXPECT_EQ(text_box_from_contour(c.contour, c.map->plane(), params, 40, 30).has_value(), c.kept);
  }
}

TEST(GeometryBoxFromContour, SlowModeInAnyCaseScoresThePolygon) {
  // 1 inside the triangle, 0 outside: the polygon score is 1, the rectangle's is far lower.
  TestMap map = TestMap::filled(40, 40);
  for (std::size_t y = 0; y < 40; ++y)
    for (std::size_t x = 0; x < 40; ++x) map.at(x, y) = (x >= 5 && y >= 5 && x + y <= 35) ? 1.0f : 0.0f;
  const Contour triangle = {{5, 5}, {5, 30}, {30, 5}};
  struct Case {
    const char* mode;
    bool polygon;
  };
  // Only the letter case is ignored. A trailing space or any other word falls back to the
  // rectangle score.
  const std::vector<Case> cases = {{"slow", true}, {"SLOW", true}, {"sLoW", true},
                                   {"slow ", false}, {"fast", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.mode + "'");
    DetPostprocessParams params;
    params.box_score_mode = c.mode;
    // With a threshold of 0 the low rectangle score still returns a box, so the score itself can
    // be checked.
    params.box_thresh = 0.0f;
    const auto box = text_box_from_contour(triangle, map.plane(), params, 40, 40);
    ASSERT_TRUE(box.has_value());
    if (c.polygon) {
      EXPECT_EQ(box->score, 1.0f);
    } else {
      // The smallest rectangle around this right triangle has twice its area, 25 · 25 = 625
      // against 312.5, so many zeros enter the mean.
      EXPECT_LT(box->score, 0.9f);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Through the whole extraction

TEST(GeometryEndToEnd, OneRectangleGivesOneBoxAtItsGrownCorners) {
  TestMap map = TestMap::filled(30, 40);
  map.fill(10, 10, 20, 10, 0.9f);
  DetPostprocessParams params;
  // Dilation would thicken the mask before tracing and move the corners. Without it the result
  // matches the 80 × 60 case of the single contour test.
  params.dilate = false;
  const auto boxes = extract_text_boxes(map.view(), params, 80, 60, nullptr, text_box_from_contour);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].points, ElementsAre(BoxPoint{10, 10}, BoxPoint{68, 10}, BoxPoint{68, 48}, BoxPoint{10, 48}));
  EXPECT_EQ(boxes[0].score, 0.9f);
}

TEST(GeometryEndToEnd, PooledBuildsMatchTheCallingThread) {
  // Fifteen blocks of different sizes and values, enough for the contour step to use the pool.
  TestMap map = TestMap::filled(120, 200);
  // Blocks sit on a grid of 5 × 3 cells, 38 pixels apart. Widths run from 12 to 26 and heights
  // from 6 to 15, so at least 13 empty columns separate neighbours and they stay separate
  // contours.
  for (int i = 0; i < 15; ++i) {
    const std::size_t x = 5 + static_cast<std::size_t>(i % 5) * 38;
    const std::size_t y = 5 + static_cast<std::size_t>(i / 5) * 38;
    // Each block has its own width and value, so boxes returned in another order or mixed up
    // between threads would differ from the serial result.
    map.fill(x, y, 12 + static_cast<std::size_t>(i), 6 + static_cast<std::size_t>(i % 4) * 3, 0.55f + 0.03f * i);
  }
  const DetPostprocessParams params;
  const auto serial = extract_text_boxes(map.view(), params, 400, 240, nullptr, text_box_from_contour);
  RecordingPool pool(4);
  const auto pooled = extract_text_boxes(map.view(), params, 400, 240, nullptr, text_box_from_contour, &pool);
  ASSERT_EQ(serial.size(), 15u);
  ASSERT_EQ(pooled.size(), serial.size());
  // Compared by index and without tolerance: the pool may change neither the order of the boxes
  // nor a single bit of a score.
  for (std::size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(pooled[i].points, serial[i].points) << i;
    EXPECT_EQ(pooled[i].score, serial[i].score) << i;
  }
}

}  // namespace
}  // namespace tova::ocr
