/*
 * Checks cropping from the weights up to whole crops: first the fixed-point bicubic table, the 8 ×
 * 8 solver and the perspective transform, then crop_quad, and last crop_text_boxes, which widens
 * each box before cutting. Images are painted from a function of x and y, so the expected colour
 * of a crop pixel is found by calling that function, or a formula derived from it, at the source
 * position. Pixel comparisons are exact, while the floating-point maths gets small tolerances. The
 * later tests use crop_quad as the reference for crop_text_boxes, so a fault in crop_quad is best
 * looked for in its own tests first.
 */
#include "ocr_engine/vision/crop.h"

#include <gtest/gtest.h>

#include "ocr_engine/test_pool.h"

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace tova::ocr {
namespace {

using testing::RecordingPool;

using PixelFn = std::function<std::array<std::uint8_t, 3>(std::size_t x, std::size_t y)>;

// `pixel` always answers in blue, green, red order. For an Rgb image the outer two channels are
// swapped while storing, so both orders hold the same picture and can be compared crop for crop.
ColorImage make_image(std::uint32_t w, std::uint32_t h, const PixelFn& pixel, ChannelOrder order = ChannelOrder::Bgr) {
  ColorImage img;
  img.width = w;
  img.height = h;
  img.order = order;
  // The cast comes first so that the product is computed in size_t and not in 32 bits.
  img.data.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      auto p = pixel(x, y);
      if (order == ChannelOrder::Rgb) std::swap(p[0], p[2]);
      for (std::size_t c = 0; c < 3; ++c) img.data[(y * w + x) * 3 + c] = p[c];
    }
  return img;
}

// Every pixel distinct enough that a shifted or swapped copy shows.
std::array<std::uint8_t, 3> patterned(std::size_t x, std::size_t y) {
  // The casts wrap modulo 256. The three channels have different slopes, so a wrong offset,
  // swapped axes or swapped channels change at least one of them for nearby pixels.
  return {static_cast<std::uint8_t>(x * 7 + y * 3), static_cast<std::uint8_t>(y * 11 + 1),
          static_cast<std::uint8_t>(200 - x - y)};
}

// There is no bounds check here, so a test has to assert the crop's width and height before it
// reads pixels.
std::array<std::uint8_t, 3> crop_pixel_at(const ColorImage& img, std::size_t x, std::size_t y) {
  const std::size_t i = (y * img.width + x) * 3;
  return {img.data[i], img.data[i + 1], img.data[i + 2]};
}

// Corners run clockwise from the top left: top left, top right, bottom right, bottom left. The
// transform test expects them at (0, 0), (w, 0), (w, h) and (0, h) in that order.
TextBox quad(BoxPoint p0, BoxPoint p1, BoxPoint p2, BoxPoint p3) { return TextBox{{p0, p1, p2, p3}, 0.9f}; }
TextBox rect(float l, float t, float r, float b) { return quad({l, t}, {r, t}, {r, b}, {l, b}); }

// Summed in 32 bits because the full weight, 32768, is one more than a 16-bit tap can hold.
std::int32_t entry_sum(const WarpCubicTable& table, std::size_t entry) {
  std::int32_t sum = 0;
  for (std::size_t k = 0; k < kWarpTaps; ++k) sum += table[entry * kWarpTaps + k];
  return sum;
}

// 32768 stands for 1.0. An entry with any other sum would brighten or darken flat areas of a
// warped crop.
TEST(WarpCubicTable, EveryEntrySumsToOne) {
  const auto& table = warp_cubic_table();
  for (std::size_t e = 0; e < kWarpFractions * kWarpFractions; ++e) EXPECT_EQ(entry_sum(table, e), 32768) << e;
}

TEST(WarpCubicTable, KnownEntries) {
  const auto& table = warp_cubic_table();
  struct Case {
    std::size_t fy, fx;
    std::array<std::int16_t, 16> weights;
  };
  // Weights are products of a vertical and a horizontal cubic weight, scaled by 32768: 0.59375
  // gives 19456 and −0.09375 gives −3072. With half a pixel both ways, 0.59375² gives 11552,
  // −0.09375 × 0.59375 gives −1824 and 0.09375² gives 288; four of the first, eight of the second
  // and four of the third add up to 32768.
  const Case cases[] = {
      // Saturated 32768 at the centre tap; the sum correction gives the missing 1 to tap (2, 2).
      {0, 0, {0, 0, 0, 0, 0, 32767, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      // Half a pixel across: cubic weights −0.09375, 0.59375, 0.59375, −0.09375 on the middle row.
      {0, 16, {0, 0, 0, 0, -3072, 19456, 19456, -3072, 0, 0, 0, 0, 0, 0, 0, 0}},
      {16, 0, {0, -3072, 0, 0, 0, 19456, 0, 0, 0, 19456, 0, 0, 0, -3072, 0, 0}},
      {16,
       16,
       {288, -1824, -1824, 288, -1824, 11552, 11552, -1824, -1824, 11552, 11552, -1824, 288, -1824, -1824, 288}},
  };
  for (const auto& c : cases) {
    // The vertical fraction is the major index and the 16 taps of an entry lie row by row, so tap
    // (2, 2) is number 10. The cases (0, 16) and (16, 0) would fail if the two fractions were
    // exchanged.
    const std::size_t base = (c.fy * kWarpFractions + c.fx) * kWarpTaps;
    for (std::size_t k = 0; k < kWarpTaps; ++k)
      EXPECT_EQ(table[base + k], c.weights[k]) << "entry (" << c.fy << ", " << c.fx << ") tap " << k;
  }
}

// A row-major 8 × 8 matrix times a vector.
std::array<double, 8> times(const std::array<double, 64>& a, const std::array<double, 8>& x) {
  std::array<double, 8> out{};
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) out[r] += a[r * 8 + c] * x[c];
  return out;
}

TEST(FullPivotLu, SolvesSystemsThatNeedRowAndColumnExchanges) {
  // Zero diagonal everywhere: a reversed-permutation matrix plus small coupling terms.
  std::array<double, 64> a{};
  for (std::size_t r = 0; r < 8; ++r) {
    a[r * 8 + (7 - r)] = static_cast<double>(r + 2);
    // Added, not assigned, because in rows 2 and 6 this column is the same as the one set above:
    // row 2 ends with 4 + 0.5 = 4.5 in column 5. Neither column ever equals r, which keeps the
    // diagonal zero.
    a[r * 8 + ((r + 3) % 8)] += 0.25 * static_cast<double>(r);
  }
  const std::array<double, 8> want{1, -2, 3.5, 0, 7, -0.125, 2, 9};
  std::array<double, 8> x{};
  // The right-hand side is built from the wanted solution, so the solver has to give that vector
  // back, in its original order despite the column exchanges.
  ASSERT_TRUE(solve_full_pivot_lu8(a, times(a, want), x));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(x[i], want[i], 1e-12) << i;
}

TEST(FullPivotLu, ReportsSingularSystems) {
  // A dense, otherwise well-conditioned matrix with one column or one row emptied: the empty line
  // stays exactly zero through elimination and ends as the last pivot.
  std::array<double, 64> dense{};
  // The diagonal is at least 10 and the other seven entries of a row add up to at most 4.2, so the
  // full matrix is certainly invertible.
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) dense[r * 8 + c] = (r == c ? 10.0 : 0.0) + 0.1 * static_cast<double>((r * 3 + c * 5) % 7);
  std::array<double, 64> no_column = dense;
  std::array<double, 64> no_row = dense;
  for (std::size_t i = 0; i < 8; ++i) {
    no_column[i * 8 + 5] = 0.0;
    no_row[2 * 8 + i] = 0.0;
  }
  const std::array<double, 8> b{1, 1, 1, 1, 1, 1, 1, 1};
  std::array<double, 8> x{};
  // The control: the intact matrix must be solvable, so that the refusals below can only come from
  // the emptied column or row.
  EXPECT_TRUE(solve_full_pivot_lu8(dense, b, x));
  EXPECT_FALSE(solve_full_pivot_lu8(std::array<double, 64>{}, b, x));
  EXPECT_FALSE(solve_full_pivot_lu8(no_column, b, x));
  EXPECT_FALSE(solve_full_pivot_lu8(no_row, b, x));
}

TEST(PerspectiveTransform, MapsCornersToTheRectangleAndInverts) {
  const std::array<BoxPoint, 4> pts{BoxPoint{12.5f, 7.0f}, BoxPoint{90.0f, 3.25f}, BoxPoint{95.0f, 40.0f},
                                    BoxPoint{10.0f, 33.5f}};
  const double w = 80, h = 30;
  const Transform3 m = quad_to_rect_transform(pts, w, h);
  const double want[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = pts[i].x, y = pts[i].y;
    // The transform is homogeneous: a mapped point counts only after division by z, which varies
    // over the quad when opposite sides are not parallel.
    const double z = m[6] * x + m[7] * y + m[8];
    EXPECT_NEAR((m[0] * x + m[1] * y + m[2]) / z, want[i][0], 1e-9) << i;
    EXPECT_NEAR((m[3] * x + m[4] * y + m[5]) / z, want[i][1], 1e-9) << i;
  }
  // The product must be the identity itself, not a multiple of it, so an inverse that is right
  // only up to scale fails here.
  const Transform3 inv = invert_transform(m);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      double v = 0;
      for (std::size_t k = 0; k < 3; ++k) v += m[r * 3 + k] * inv[k * 3 + c];
      EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-9) << r << "," << c;
    }
}

// Neither function reports an error for such input; callers get the identity. In the second matrix
// the second row is twice the first, which makes the determinant 4 − 4 = 0 without rounding.
TEST(PerspectiveTransform, DegenerateInputsGiveTheIdentity) {
  const Transform3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const BoxPoint p{4.0f, 4.0f};
  EXPECT_EQ(quad_to_rect_transform({p, p, p, p}, 1, 1), identity);
  EXPECT_EQ(invert_transform({1, 2, 3, 2, 4, 6, 0, 0, 1}), identity);  // determinant exactly zero
}

struct CopyCase {
  const char* name;
  TextBox box;
  std::uint32_t want_w, want_h;
  std::size_t src_left, src_top;  // source of crop pixel (0, 0)
};

TEST(CropQuad, AxisParallelBoxesCopyTheSourcePixels) {
  const ColorImage img = make_image(40, 36, patterned);
  // Right and bottom edges are exclusive: 10 to 20 gives the ten columns 10 to 19. Rounding to
  // even takes 10.5 to 10 and 21.5 to 22, hence width 12. In a 40-pixel-wide image a right edge of
  // 60 is clamped to 39, so the box from 30 is 9 wide. The last case has a ratio of 1.45, just
  // under the 1.5 at which a crop is turned.
  const CopyCase cases[] = {
      {"plain box", rect(10, 5, 20, 9), 10, 4, 10, 5},
      {"half-pixel corners round to even", rect(10.5f, 4.5f, 21.5f, 8.5f), 12, 4, 10, 4},
      {"partly outside, clamped first", rect(-5, -5, 10, 4), 10, 4, 0, 0},
      {"clamped to the last column", rect(30, 2, 60, 5), 9, 3, 30, 2},
      {"20 x 29 stays upright", rect(0, 0, 20, 29), 20, 29, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto crop = crop_quad(img, c.box);
    ASSERT_TRUE(crop.ok()) << crop.error().text();
    ASSERT_EQ(crop->width, c.want_w);
    ASSERT_EQ(crop->height, c.want_h);
    EXPECT_EQ(crop->order, ChannelOrder::Bgr);
    for (std::size_t y = 0; y < c.want_h; ++y)
      for (std::size_t x = 0; x < c.want_w; ++x)
        ASSERT_EQ(crop_pixel_at(*crop, x, y), patterned(c.src_left + x, c.src_top + y)) << x << "," << y;
  }
}

// The limit is inclusive: 30 / 20 = 1.5 already turns. The upright right-hand column becomes the
// top row, and the upright top-left pixel ends at the bottom left, (0, 19).
TEST(CropQuad, TallCropsTurnAQuarterCounterClockwise) {
  const ColorImage img = make_image(40, 36, patterned);
  const auto crop = crop_quad(img, rect(3, 2, 23, 32));  // 20 × 30: ratio exactly 1.5
  ASSERT_TRUE(crop.ok()) << crop.error().text();
  ASSERT_EQ(crop->width, 30u);
  ASSERT_EQ(crop->height, 20u);
  // Upright pixel (x, y) lands at (y, 19 − x).
  for (std::size_t y = 0; y < 30; ++y)
    for (std::size_t x = 0; x < 20; ++x) ASSERT_EQ(crop_pixel_at(*crop, y, 19 - x), patterned(3 + x, 2 + y)) << x << "," << y;
}

// The crop is never empty, even for a box without extent. Its one pixel comes from the image's
// corner, not from (7, 3), which agrees with the identity transform that four equal corners give.
TEST(CropQuad, CoincidentCornersGiveTheTopLeftPixel) {
  const ColorImage img = make_image(40, 36, patterned);
  const auto crop = crop_quad(img, quad({7, 3}, {7, 3}, {7, 3}, {7, 3}));
  ASSERT_TRUE(crop.ok()) << crop.error().text();
  ASSERT_EQ(crop->width, 1u);
  ASSERT_EQ(crop->height, 1u);
  EXPECT_EQ(crop_pixel_at(*crop, 0, 0), patterned(0, 0));
}

// Linear in x and y, so bicubic sampling reproduces it exactly away from the border.
std::array<std::uint8_t, 3> ramp(std::size_t x, std::size_t y) {
  // The factor 4 keeps half-pixel positions on whole values, so no rounding is involved. The
  // second channel wraps from y = 26 on, so a box tested with this ramp must stay above those
  // rows.
  return {static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(10 * y), static_cast<std::uint8_t>(255 - 4 * x)};
}

TEST(CropQuad, ShearedBoxIsWarpedThroughTheBicubicTable) {
  const ColorImage img = make_image(60, 30, ramp);
  // A parallelogram: crop pixel (u, v) samples source (10 + u + v / 2, 5 + v); odd rows fall on
  // half pixels and take the four-tap interpolation.
  const auto crop = crop_quad(img, quad({10, 5}, {30, 5}, {34, 13}, {14, 13}));
  ASSERT_TRUE(crop.ok()) << crop.error().text();
  ASSERT_EQ(crop->width, 20u);  // both horizontal edges are 20
  ASSERT_EQ(crop->height, 8u);  // the slanted edges are sqrt(80) = 8.94
  for (std::size_t v = 0; v < 8; ++v)
    for (std::size_t u = 0; u < 20; ++u) {
      // This is 4 × (10 + u + v / 2) in whole numbers. For u = 3, v = 1 the source x is 13.5 and b
      // is 54; the table gets there from the neighbours 48, 52, 56 and 60 as 0.59375 × 108 −
      // 0.09375 × 108 = 54.
      const std::size_t b = 4 * (10 + u) + 2 * v;
      const std::array<std::uint8_t, 3> want{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(10 * (5 + v)),
                                             static_cast<std::uint8_t>(255 - b)};
      ASSERT_EQ(crop_pixel_at(*crop, u, v), want) << u << "," << v;
    }
}

TEST(CropQuad, TiltedBoxTakesTheLongerEdgeTruncated) {
  const ColorImage img = make_image(130, 60, patterned);
  // Rounding 100.7 would give 101 and the shorter edge would give 99, so only the longer edge,
  // truncated, yields 100. The slanted right side is about 20.06 long and truncates to 20.
  const auto crop = crop_quad(img, quad({10, 20}, {110.7f, 20}, {109.2f, 40}, {10, 40}));  // edges 100.7 and 99.2
  ASSERT_TRUE(crop.ok()) << crop.error().text();
  EXPECT_EQ(crop->width, 100u);
  EXPECT_EQ(crop->height, 20u);
  EXPECT_EQ(crop_pixel_at(*crop, 0, 0), patterned(10, 20));  // the first corner maps onto crop pixel (0, 0)
}

TEST(CropQuad, RgbImageGivesTheSameCropsAsItsBgrTwin) {
  const ColorImage bgr = make_image(60, 40, patterned);
  const ColorImage rgb = make_image(60, 40, patterned, ChannelOrder::Rgb);
  // One box for each way through the cropping: a straight copy, a warp, and a tall box that is
  // turned. The result is Bgr whatever the order of the input.
  const TextBox boxes[] = {rect(10, 5, 20, 9), quad({10, 5}, {30, 7}, {33, 15}, {12, 12}), rect(2, 2, 12, 38)};
  for (const auto& box : boxes) {
    const auto a = crop_quad(bgr, box);
    const auto b = crop_quad(rgb, box);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b->order, ChannelOrder::Bgr);
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    EXPECT_EQ(a->data, b->data);
  }
}

TEST(CropQuad, MalformedImageIsRefused) {
  ColorImage img = make_image(4, 4, patterned);
  img.data.pop_back();
  const auto crop = crop_quad(img, rect(0, 0, 2, 2));
  ASSERT_FALSE(crop.ok());
  EXPECT_EQ(crop.error().text(), "invalid image: image data size mismatch: expected 48, got 47");
}

// The recogniser's crop carries a fifth of the text height of background on every side.
TEST(CropTextBoxes, BoxesAreWidenedByAFifthOfTheirTextHeight) {
  struct Case {
    const char* name;
    TextBox box;
    std::array<BoxPoint, 4> expected;
  };
  // Text height 10 means growth by 2. For the tilted box the axes are (0.6, 0.8) and (−0.8, 0.6),
  // so the first corner moves by −2 times each, to (0.4, −2.8). Widening does not clamp, as the
  // negative values show. The point has no direction to grow in and must stay put.
  const Case cases[] = {
      {"line", rect(10, 5, 30, 15), {{{8, 3}, {32, 3}, {32, 17}, {8, 17}}}},
      // An upright column: its width is the text height.
      {"column", rect(2, 2, 12, 38), {{{0, 0}, {14, 0}, {14, 40}, {0, 40}}}},
      // A line rising along (3, 4): 50 long, 10 high, grown by 2 along both of its own axes.
      {"tilted", quad({0, 0}, {30, 40}, {22, 46}, {-8, 6}),
       {{{0.4f, -2.8f}, {32.8f, 40.4f}, {21.6f, 48.8f}, {-10.8f, 5.6f}}}},
      {"point", quad({7, 7}, {7, 7}, {7, 7}, {7, 7}), {{{7, 7}, {7, 7}, {7, 7}, {7, 7}}}},
  };
  for (const auto& c : cases) {
    const TextBox grown = widen_for_recognition(c.box);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(grown.points[i].x, c.expected[i].x, 1e-4f) << c.name << " corner " << i;
      EXPECT_NEAR(grown.points[i].y, c.expected[i].y, 1e-4f) << c.name << " corner " << i;
    }
  }

  // Cut from the image: the grown line's pixels, clamped where it reaches past the image's edge.
  const ColorImage img = make_image(80, 50, patterned);
  // The second box grows to (−2, −2)–(42, 12) and is cut from 0 on, so it is 42 wide rather than
  // 44. A null pool means the crops are made without one.
  const auto crops = crop_text_boxes(img, {rect(10, 5, 30, 15), rect(0, 0, 40, 10)}, nullptr);
  ASSERT_TRUE(crops.ok());
  const auto inner = crop_quad(img, rect(8, 3, 32, 17));
  const auto edge = crop_quad(img, rect(0, 0, 42, 12));
  ASSERT_TRUE(inner.ok() && edge.ok());
  EXPECT_EQ((*crops)[0].width, 24u);
  EXPECT_EQ((*crops)[0].height, 14u);
  EXPECT_EQ((*crops)[0].data, inner->data);
  EXPECT_EQ((*crops)[1].width, 42u);
  EXPECT_EQ((*crops)[1].data, edge->data);
}

TEST(CropTextBoxes, PoolGivesTheOneThreadResultInBoxOrder) {
  const ColorImage img = make_image(80, 50, patterned);
  const std::vector<TextBox> boxes{rect(10, 5, 20, 9), quad({10, 5}, {30, 7}, {33, 15}, {12, 12}),
                                   rect(2, 2, 12, 38), quad({40, 10}, {75, 12}, {74, 30}, {41, 26})};
  const auto one = crop_text_boxes(img, boxes, nullptr);
  // Four workers fetch box indices from a shared counter and may finish in any order, so each crop
  // has to be stored under its box's index, not appended.
  RecordingPool pool;
  const auto many = crop_text_boxes(img, boxes, &pool);
  ASSERT_TRUE(one.ok() && many.ok());
  ASSERT_EQ(one->size(), boxes.size());
  ASSERT_EQ(many->size(), boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // A third, independent reference: comparing only the two lists would miss a mistake that both
    // share.
    const auto single = crop_quad(img, widen_for_recognition(boxes[i]));
    ASSERT_TRUE(single.ok());
    EXPECT_EQ((*one)[i].data, single->data) << i;
    EXPECT_EQ((*many)[i].data, single->data) << i;
    EXPECT_EQ((*many)[i].width, single->width) << i;
  }
  EXPECT_TRUE(crop_text_boxes(img, {}, &pool)->empty());
}

}  // namespace
}  // namespace tova::ocr
