/*
 * Checks how a map of scores becomes text boxes in reading order. The first tests take the steps
 * one at a time: threshold to a mask, dilation, contour tracing, corner order and grouping into
 * lines. The later ones run `extract_text_boxes` end to end, with `BoundingBuilder` or a small
 * lambda in place of the region geometry, so the expected corners follow from the drawn pixels.
 * Where a `RecordingPool` is passed, the result is compared with a known or serial one, and the
 * pool's call count shows that it was really used.
 */
#include "ocr_engine/det/boxes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ocr_engine/test_pool.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tova::ocr {

// Readable failure messages.
static void PrintTo(const ContourPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
// googletest finds `PrintTo` through the namespace of the printed type, and that lookup does not
// see into an unnamed namespace. Both overloads therefore stand outside the one below.
static void PrintTo(const BoxPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A map of rows × cols drawn from text: '#' is 0.9, '.' is 0.
struct TestMap {
  std::size_t rows = 0;
  std::size_t cols = 0;
  // Stored row by row: the value at (x, y) is `values[y * cols + x]`.
  std::vector<float> values;

  // The width is taken from the first row, so draw every row with the same length; otherwise
  // `values` no longer matches rows × cols.
  static TestMap draw(const std::vector<std::string>& art) {
    TestMap m;
    m.rows = art.size();
    m.cols = art.empty() ? 0 : art[0].size();
    for (const auto& row : art)
      for (char c : row) m.values.push_back(c == '#' ? 0.9f : 0.0f);
    return m;
  }
  static TestMap blank(std::size_t rows, std::size_t cols) {
    return TestMap{rows, cols, std::vector<float>(rows * cols, 0.0f)};
  }
  // Covers x0 up to but not including x0 + w, and likewise for y. There is no bounds check: a
  // rectangle that is too wide runs into the next row, and one that is too low runs past the end.
  // Note the order x, y here against rows, cols in `blank`.
  void fill(std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, float v = 0.9f) {
    for (std::size_t y = y0; y < y0 + h; ++y)
      for (std::size_t x = x0; x < x0 + w; ++x) values[y * cols + x] = v;
  }
  // Strides count elements, not bytes: a map of 8 rows and 10 columns gives {80, 80, 10, 1}. The
  // view points into `values`, so the map has to outlive it and keep its size.
  BoxesMapView view() const {
    return BoxesMapView{values.data(), {1, 1, rows, cols},
                        {static_cast<std::ptrdiff_t>(rows * cols), static_cast<std::ptrdiff_t>(rows * cols),
                         static_cast<std::ptrdiff_t>(cols), 1}};
  }
  BoxesMapPlane plane() const {
    return BoxesMapPlane{values.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
};

BoxesMask mask_from(const std::vector<std::string>& art) {
  BoxesMask m{art.size(), art.empty() ? 0 : art[0].size(), {}};
  for (const auto& row : art)
    for (char c : row) m.bytes.push_back(c == '#' ? 255 : 0);
  return m;
}

std::vector<std::string> art_from(const BoxesMask& m) {
  std::vector<std::string> out;
  for (std::size_t y = 0; y < m.rows; ++y) {
    std::string row;
    // A byte other than 0 or 255 becomes `?`, which no expected drawing contains, so a wrong fill
    // value fails the comparison instead of passing for a set pixel.
    for (std::size_t x = 0; x < m.cols; ++x) row += m.bytes[y * m.cols + x] == 255 ? '#' : (m.bytes[y * m.cols + x] ? '?' : '.');
    out.push_back(row);
  }
  return out;
}

using testing::RecordingPool;

// Stands in for the region geometry: the contour's bounding box scaled by `scale`, scored with the
// number of contour points, and recording which contours it was given.
struct BoundingBuilder {
  float scale = 1.0f;
  // Guards `seen`, since a pool may run the builder on several threads at once. The tests read
  // `seen` without it, but only after the extraction has returned.
  std::mutex mutex;
  std::vector<Contour> seen;

  // The returned function keeps a pointer to this object, so the builder has to outlive the
  // extraction that uses it.
  BoxesCandidateBuilder fn() {
    return [this](std::span<const ContourPoint> contour, const BoxesMapPlane&, const DetPostprocessParams&,
                  std::size_t, std::size_t) -> std::optional<BoxesCandidate> {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(contour.begin(), contour.end());
      }
      // Comes after the recording, so a contour too short for a box still counts as seen. The
      // lower mark in RingGivesTwoCandidatesThatCountTowardTheLimit, with two points, is such a
      // case.
      if (contour.size() < 3) return std::nullopt;
      int x0 = contour[0].x, x1 = x0, y0 = contour[0].y, y1 = y0;
      for (auto p : contour) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
      }
      // The last pixel has a width of its own, hence the + 1: columns 30 to 49 give the edges 30
      // and 50.
      const float l = x0 * scale, r = (x1 + 1) * scale, t = y0 * scale, b = (y1 + 1) * scale;
      // Deliberately out of order: the extraction puts the corners in order itself.
      return BoxesCandidate{{BoxPoint{r, b}, BoxPoint{l, t}, BoxPoint{l, b}, BoxPoint{r, t}},
                            static_cast<float>(contour.size())};
    };
  }
};

// With dilation off, a drawn mark keeps its size through the extraction. The other fields keep
// their defaults, and tests that depend on one set it themselves.
DetPostprocessParams plain_params() {
  DetPostprocessParams p;
  p.dilate = false;
  return p;
}

TEST(BinarizeMap, StrictlyAboveThresholdAndNotANumberStaysClear) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 0.3f itself stays clear, and the next float above it is set. NaN compares false with
  // everything, so it stays clear too, while positive infinity is set.
  const std::vector<float> values{0.3f, std::nextafter(0.3f, 1.0f), 0.29f, nan, inf, -inf, 1.0f};
  EXPECT_THAT(binarize_map(BoxesMapPlane{values.data(), 1, 7, 7, 1}, 0.3f, nullptr).bytes,
              ElementsAre(0, 255, 0, 0, 255, 0, 255));
  // The same values every other element: not contiguous, walked element by element.
  std::vector<float> spread(14, 1.0f);
  for (std::size_t i = 0; i < values.size(); ++i) spread[2 * i] = values[i];
  EXPECT_THAT(binarize_map(BoxesMapPlane{spread.data(), 1, 7, 14, 2}, 0.3f, nullptr).bytes,
              ElementsAre(0, 255, 0, 0, 255, 0, 255));
}

TEST(BinarizeMap, StridedAndPooledMapsGiveTheSameMaskAsARowWalk) {
  // 100 × 90 is above the parallel size; values sweep through the threshold.
  TestMap m = TestMap::blank(90, 100);
  // 37 and 101 share no factor, so each run of 101 values goes through 0.00 to 1.00 once. The 0.50
  // among them equals the threshold and has to stay clear.
  for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  BoxesMask expected{90, 100, {}};
  for (float v : m.values) expected.bytes.push_back(v > 0.5f ? 255 : 0);

  RecordingPool pool(3);
  EXPECT_EQ(binarize_map(m.plane(), 0.5f, &pool).bytes, expected.bytes);
  // Equal masks alone would also pass if the pool were ignored.
  EXPECT_GT(pool.calls.load(), 0);
  EXPECT_EQ(binarize_map(m.plane(), 0.5f, nullptr).bytes, expected.bytes);

  // The same map stored transposed (column-major): walked through its strides.
  std::vector<float> transposed(m.values.size());
  for (std::size_t y = 0; y < m.rows; ++y)
    for (std::size_t x = 0; x < m.cols; ++x) transposed[x * m.rows + y] = m.values[y * m.cols + x];
  // In this layout the neighbours in a column are 1 element apart and those in a row 90, so the
  // row stride is the smaller of the two.
  const BoxesMapPlane strided{transposed.data(), m.rows, m.cols, 1, static_cast<std::ptrdiff_t>(m.rows)};
  EXPECT_EQ(binarize_map(strided, 0.5f, &pool).bytes, expected.bytes);
}

TEST(DilateMask, GrowsOnePixelRightAndDown) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // A set pixel spreads to its right, down and diagonally down-right neighbours, as far as they
  // are on the map: (1, 1) also sets (2, 1), (1, 2) and (2, 2). In `#.#.` the gap at column 1 is
  // therefore filled from column 0.
  const std::vector<Case> cases = {
      {"single pixel", {"....", ".#..", "....", "...."}, {"....", ".##.", ".##.", "...."}},
      {"corner pixel stays in its own row and column", {"#...", "....", "...."}, {"##..", "##..", "...."}},
      {"horizontal one-pixel gap closes", {"#.#.", "....", "...."}, {"####", "####", "...."}},
      {"vertical one-pixel gap closes", {"#..", "...", "#..", "..."}, {"##.", "##.", "##.", "##."}},
      {"last row and column grow off the map", {"...", "..#"}, {"...", "..#"}},
      {"empty", {"...", "..."}, {"...", "..."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(art_from(dilate_mask(mask_from(c.in), nullptr)), c.out) << c.name;
  }
}

TEST(DilateMask, PooledRowsMatchTheSerialResult) {
  BoxesMask m{100, 120, std::vector<std::uint8_t>(100 * 120, 0)};
  // 120 leaves 1 when divided by 7, so the set pixels move one column left with each row. An
  // output row also depends on the input row above it, so a mistake where the work is split
  // between rows would show.
  for (std::size_t i = 0; i < m.bytes.size(); i += 7) m.bytes[i] = 255;
  RecordingPool pool(4);
  EXPECT_EQ(dilate_mask(m, &pool).bytes, dilate_mask(m, nullptr).bytes);
  EXPECT_GT(pool.calls.load(), 0);
}

TEST(TraceContours, BordersOfSimpleRegions) {
  struct Case {
    const char* name;
    std::vector<std::string> mask;
    std::vector<Contour> contours;
  };
  // Points are (x, y). An outer border starts at the first pixel the row scan meets and goes down
  // first. Points inside a straight run are left out, so the 5 × 3 block gives 4 points and a mark
  // one pixel wide only its 2 ends. The hole at (2, 2) is described by the set pixels beside it,
  // not by its own clear pixel.
  const std::vector<Case> cases = {
      {"nothing set", {"....", "...."}, {}},
      {"one pixel", {"....", "..#.", "...."}, {{{2, 1}}}},
      {"pixel in the map's corner", {"#"}, {{{0, 0}}}},
      {"filled rectangle keeps its four corner pixels",
       {".......", ".#####.", ".#####.", ".#####.", "......."},
       {{{1, 1}, {1, 3}, {5, 3}, {5, 1}}}},
      {"ring gives an outer and a hole border",
       {".....", ".###.", ".#.#.", ".###.", "....."},
       {{{1, 1}, {1, 3}, {3, 3}, {3, 1}}, {{1, 2}, {2, 1}, {3, 2}, {2, 3}}}},
      {"regions in the order the row scan meets them",
       {"...##", "#..##", "#....", "....."},
       {{{3, 0}, {3, 1}, {4, 1}, {4, 0}}, {{0, 1}, {0, 2}}}},
      {"diagonal neighbours belong to one region", {"#..", ".#.", "..#"}, {{{0, 0}, {2, 2}}}},
  };
  for (const auto& c : cases) {
    const auto got = trace_contours(mask_from(c.mask));
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(got.size(), c.contours.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.contours[i]) << c.name << " contour " << i;
  }
}

TEST(TraceContours, RectangleTwentyByTenAndAnEmptyMask) {
  // Rows come first: 10 rows and 20 columns. The region touches all four map edges, so tracing
  // must not depend on a clear margin around it.
  BoxesMask m{10, 20, std::vector<std::uint8_t>(200, 255)};
  const auto got = trace_contours(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Contour{{0, 0}, {0, 9}, {19, 9}, {19, 0}}));
  EXPECT_TRUE(trace_contours(BoxesMask{0, 5, {}}).empty());
}

TEST(OrderBoxCorners, TopLeftTopRightBottomRightBottomLeft) {
  struct Case {
    const char* name;
    std::array<BoxPoint, 4> in;
    std::array<BoxPoint, 4> out;
  };
  // The points are sorted by x; the first two form the left side and the last two the right, and
  // in each pair the smaller y is on top. For `tilted`, x runs 0, 2, 12, 14: the left pair gives
  // (0, 2) over (2, 8), the right pair (14, 3) over (12, 10).
  const std::vector<Case> cases = {
      {"already ordered", {{{0, 0}, {10, 0}, {10, 5}, {0, 5}}}, {{{0, 0}, {10, 0}, {10, 5}, {0, 5}}}},
      {"shuffled", {{{10, 5}, {0, 5}, {10, 0}, {0, 0}}}, {{{0, 0}, {10, 0}, {10, 5}, {0, 5}}}},
      {"tilted", {{{2, 8}, {12, 10}, {0, 2}, {14, 3}}}, {{{0, 2}, {14, 3}, {12, 10}, {2, 8}}}},
      // Equal y within a pair: the first of the pair (after the stable sort by x) is on top.
      {"equal y keeps the first on top", {{{1, 4}, {0, 4}, {9, 4}, {8, 4}}}, {{{0, 4}, {8, 4}, {9, 4}, {1, 4}}}},
      {"negative zero sorts before zero", {{{0.0f, 5}, {-0.0f, 5}, {7, 1}, {7, 9}}},
       {{{-0.0f, 5}, {7, 1}, {7, 9}, {0.0f, 5}}}},
  };
  for (const auto& c : cases) {
    const auto got = order_box_corners(c.in);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i], c.out[i]) << c.name << " corner " << i;
      // -0.0f == 0.0f is true, so the comparison above cannot tell the two zeros apart; only the
      // sign bit shows which one came first.
      EXPECT_EQ(std::signbit(got[i].x), std::signbit(c.out[i].x)) << c.name << " corner " << i;
    }
  }
}

// The size is fixed at 20 × 8, since the cases vary only the top-left corner. The score serves as
// a label to recognise a box after sorting.
TextBox box_at(float x, float y, float score) {
  return TextBox{{BoxPoint{x, y}, BoxPoint{x + 20, y}, BoxPoint{x + 20, y + 8}, BoxPoint{x, y + 8}}, score};
}

TEST(GroupIntoLines, ReadingOrder) {
  struct Case {
    const char* name;
    std::vector<std::array<float, 2>> top_lefts;  // in discovery order; score = index
    std::vector<float> expected_scores;
  };
  // A step to NaN does not compare as 10 or more, so that box starts no line of its own. It joins
  // the box at y = 50, and there x = 0 goes before x = 90, which gives 2, 0, 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Boxes are ordered by their top y, a step of 10 or more from the box before starts a new line,
  // and each line is then ordered by x. The step is taken between neighbours, not from the line's
  // start: tops 0, 8, 16 and 24 form one line although they span 24.
  const std::vector<Case> cases = {
      {"9 px apart: one line, left first", {{300, 100}, {50, 109}}, {1, 0}},
      {"10 px apart: two lines, upper first", {{300, 110}, {50, 100}}, {1, 0}},
      {"lines chain through small steps", {{40, 24}, {30, 16}, {20, 8}, {10, 0}}, {3, 2, 1, 0}},
      {"chain breaks at a 10 px step", {{40, 0}, {30, 8}, {20, 18}, {10, 26}}, {1, 0, 3, 2}},
      {"equal y and x keep discovery order", {{5, 5}, {5, 5}, {5, 5}}, {0, 1, 2}},
      {"equal x on one line: upper first", {{5, 7}, {5, 2}}, {1, 0}},
      {"not-a-number y sorts last and joins the line before it", {{0, nan}, {90, 50}, {10, 0}}, {2, 0, 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<TextBox> boxes;
    for (std::size_t i = 0; i < c.top_lefts.size(); ++i)
      boxes.push_back(box_at(c.top_lefts[i][0], c.top_lefts[i][1], static_cast<float>(i)));
    std::vector<float> scores;
    for (const auto& b : group_into_lines(boxes)) scores.push_back(b.score);
    EXPECT_THAT(scores, ElementsAreArray(c.expected_scores)) << c.name;
  }
}

TEST(ExtractTextBoxes, EmptyMapsGiveNoBoxes) {
  BoundingBuilder builder;
  const TestMap m = TestMap::draw({"....", ".##.", ".##.", "...."});

  // A zero batch or channel count returns at once and leaves the time slot alone.
  for (int zero_dim : {0, 1}) {
    BoxesMapView v = m.view();
    v.shape[zero_dim] = 0;
    // A measured time cannot be negative, so -7 shows whether the slot was written.
    float elapsed = -7.0f;
    EXPECT_TRUE(extract_text_boxes(v, plain_params(), 4, 4, &elapsed, builder.fn()).empty());
    EXPECT_EQ(elapsed, -7.0f);
  }
  // A zero map side still reports the time.
  for (int zero_dim : {2, 3}) {
    BoxesMapView v = m.view();
    v.shape[zero_dim] = 0;
    float elapsed = -7.0f;
    EXPECT_TRUE(extract_text_boxes(v, plain_params(), 4, 4, &elapsed, builder.fn()).empty());
    EXPECT_GE(elapsed, 0.0f);
  }
  // Every value at or below the threshold: no contour reaches the geometry.
  TestMap at_thresh = TestMap::blank(20, 20);
  at_thresh.fill(2, 2, 10, 10, 0.3f);
  DetPostprocessParams params = plain_params();
  // The same value as the mark above, which the strict comparison therefore leaves clear.
  params.thresh = 0.3f;
  EXPECT_TRUE(extract_text_boxes(at_thresh.view(), params, 20, 20, nullptr, builder.fn()).empty());
  // The builder is shared by all the calls above, so this also shows that none of the empty shapes
  // reached the geometry.
  EXPECT_TRUE(builder.seen.empty());
}

TEST(ExtractTextBoxes, BoxesAreOrderedClampedAndScored) {
  // Three marks: two on one line (found right one first), one on a line below.
  TestMap m = TestMap::blank(40, 60);
  m.fill(30, 2, 20, 6);  // right, top 2
  m.fill(2, 6, 10, 6);   // left, top 6: same line
  m.fill(5, 25, 30, 8);  // next line
  BoundingBuilder builder;
  // The source width comes before the height, while `blank` took rows first. 60 × 40 is the map's
  // own size, so the expected corners are plain map coordinates.
  const auto boxes = extract_text_boxes(m.view(), plain_params(), 60, 40, nullptr, builder.fn());
  ASSERT_EQ(boxes.size(), 3u);
  // Columns 2 to 11 and rows 6 to 11 give the edges 2, 12, 6 and 12. The tops 2 and 6 are only 4
  // apart, so both marks are on one line and x decides their order.
  EXPECT_THAT(boxes[0].points, ElementsAre(BoxPoint{2, 6}, BoxPoint{12, 6}, BoxPoint{12, 12}, BoxPoint{2, 12}));
  EXPECT_THAT(boxes[1].points, ElementsAre(BoxPoint{30, 2}, BoxPoint{50, 2}, BoxPoint{50, 8}, BoxPoint{30, 8}));
  EXPECT_THAT(boxes[2].points, ElementsAre(BoxPoint{5, 25}, BoxPoint{35, 25}, BoxPoint{35, 33}, BoxPoint{5, 33}));
  EXPECT_EQ(boxes[0].score, 4.0f);  // the builder's score travels with its box
}

TEST(ExtractTextBoxes, CornersAreClampedToTheSourceAndRoundedDown) {
  // The map is a quarter of a 960 × 80 source; a mark touching the right edge maps to x = 960.
  TestMap m = TestMap::blank(20, 240);
  // Columns 200 to 239 end at (239 + 1) × 4 = 960, one past the last source column, 959. Rows 5 to
  // 9 give 20 to 40, which lies inside the height of 80.
  m.fill(200, 5, 40, 5);
  BoundingBuilder builder;
  builder.scale = 4.0f;
  auto boxes = extract_text_boxes(m.view(), plain_params(), 960, 80, nullptr, builder.fn());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].points[1], (BoxPoint{959, 20}));
  EXPECT_EQ(boxes[0].points[2], (BoxPoint{959, 40}));

  // Fractional corners round down after the clamp, and a source side of 1 clamps to 0.
  const BoxesCandidateBuilder fractional = [](std::span<const ContourPoint>, const BoxesMapPlane&,
                                              const DetPostprocessParams&, std::size_t, std::size_t) {
    return std::optional<BoxesCandidate>(
        BoxesCandidate{{BoxPoint{-3.5f, 1.9f}, BoxPoint{7.9f, 1.9f}, BoxPoint{7.9f, 9.99f}, BoxPoint{-3.5f, 9.99f}}, 0.5f});
  };
  boxes = extract_text_boxes(m.view(), plain_params(), 960, 80, nullptr, fractional);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].points, ElementsAre(BoxPoint{0, 1}, BoxPoint{7, 1}, BoxPoint{7, 9}, BoxPoint{0, 9}));
  // A source width of 1 leaves 0 as the only x, so the box has no width left and is dropped.
  EXPECT_TRUE(extract_text_boxes(m.view(), plain_params(), 1, 80, nullptr, fractional).empty());
}

TEST(ExtractTextBoxes, BoxesOfThreePixelsOrLessAreDropped) {
  struct Case {
    float w;
    float h;
    bool kept;
  };
  // The sides are measured after rounding down: w = 3.99 puts the right edge at 13.99, which
  // becomes 13, and 13 - 10 = 3 is not enough.
  const std::vector<Case> cases = {{4, 4, true}, {3, 10, false}, {10, 3, false}, {3.99f, 10, false}, {4, 50, true}};
  TestMap m = TestMap::blank(10, 10);
  // One solid mark gives one contour, so the builder runs once and the result is one box or none.
  m.fill(2, 2, 5, 5);
  for (const auto& c : cases) {
    const BoxesCandidateBuilder sized = [&](std::span<const ContourPoint>, const BoxesMapPlane&,
                                            const DetPostprocessParams&, std::size_t, std::size_t) {
      return std::optional<BoxesCandidate>(
          BoxesCandidate{{BoxPoint{10, 10}, BoxPoint{10 + c.w, 10}, BoxPoint{10 + c.w, 10 + c.h}, BoxPoint{10, 10 + c.h}}, 1});
    };
    // The largest corner is 10 + 50 = 60, well inside a source of 100 × 100, so clamping plays no
    // part here.
    EXPECT_EQ(extract_text_boxes(m.view(), plain_params(), 100, 100, nullptr, sized).size(), c.kept ? 1u : 0u)
        << c.w << " x " << c.h;
  }
}

TEST(ExtractTextBoxes, RingGivesTwoCandidatesThatCountTowardTheLimit) {
  TestMap m = TestMap::draw({
      "..........",
      ".########.",
      ".#......#.",
      ".#......#.",
      ".#......#.",
      ".########.",
      "..........",
      "........##",
  });
  struct Case {
    std::size_t max_candidates;
    std::size_t seen;
  };
  // The limit counts contours handed to the builder, not boxes kept. With 2, the ring's outer
  // border and its hole use it up, and the lower mark is not tried.
  for (const Case& c : std::vector<Case>{{1000, 3}, {3, 3}, {2, 2}, {1, 1}, {0, 0}}) {
    BoundingBuilder builder;
    DetPostprocessParams params = plain_params();
    params.max_candidates = c.max_candidates;
    // Runs without a pool, so the contours are recorded one after the other and can be compared by
    // index below.
    extract_text_boxes(m.view(), params, 10, 8, nullptr, builder.fn());
    ASSERT_EQ(builder.seen.size(), c.seen) << c.max_candidates;
    // The first ones in discovery order are used: outer border, hole border, then the lower mark.
    const std::vector<Contour> all = {{{1, 1}, {1, 5}, {8, 5}, {8, 1}},
                                      {{1, 2}, {2, 1}, {7, 1}, {8, 2}, {8, 4}, {7, 5}, {2, 5}, {1, 4}},
                                      {{8, 7}, {9, 7}}};
    for (std::size_t i = 0; i < c.seen; ++i) EXPECT_EQ(builder.seen[i], all[i]) << c.max_candidates << " #" << i;
  }
}

TEST(ExtractTextBoxes, DilationJoinsMarksSeparatedByOnePixel) {
  TestMap m = TestMap::draw({
      "..........",
      ".###.###..",
      ".###.###..",
      "..........",
      ".###......",
      "..........",
  });
  for (bool dilate : {false, true}) {
    BoundingBuilder builder;
    DetPostprocessParams params = plain_params();
    params.dilate = dilate;
    extract_text_boxes(m.view(), params, 10, 6, nullptr, builder.fn());
    if (dilate) {
      // Dilation fills the gap at column 4 and the gap at row 3. The upper part then covers
      // columns 1 to 8 and rows 1 to 3, the lower one columns 1 to 4 and rows 4 to 5, so they
      // touch and form one region.
      ASSERT_EQ(builder.seen.size(), 1u);
      // The lower part's right edge steps diagonally into the upper part.
      EXPECT_EQ(builder.seen[0], (Contour{{1, 1}, {1, 5}, {4, 5}, {4, 4}, {5, 3}, {8, 3}, {8, 1}}));
    } else {
      EXPECT_EQ(builder.seen.size(), 3u);
    }
  }
}

TEST(ExtractTextBoxes, PooledRunMatchesTheCallingThread) {
  // 30 marks on a grid: more than the contour threshold and a map above the parallel size.
  TestMap m = TestMap::blank(120, 160);
  // Tops within a grid row differ by at most 6, and the next row starts 23 - 6 = 17 below the
  // lowest of them, so each row stays a line of its own. Marks start 26 apart and are at most 19
  // wide, so growing by one pixel does not join them.
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 6; ++c) m.fill(4 + c * 26, 4 + r * 23 + (c % 3) * 3, 18 + (c % 2), 8, 0.5f + 0.05f * r);
  DetPostprocessParams params = plain_params();
  params.dilate = true;

  BoundingBuilder serial_builder;
  // The builder's scale is 1, so the corners stay in map coordinates; the larger 320 × 240 source
  // only keeps them from being clamped.
  const auto serial = extract_text_boxes(m.view(), params, 320, 240, nullptr, serial_builder.fn());
  RecordingPool pool(4);
  BoundingBuilder pooled_builder;
  float elapsed = -1.0f;
  const auto pooled = extract_text_boxes(m.view(), params, 320, 240, &elapsed, pooled_builder.fn(), &pool);
  EXPECT_GE(pool.calls.load(), 3);  // binarisation, dilation and boxes
  EXPECT_GE(elapsed, 0.0f);

  ASSERT_EQ(serial.size(), 30u);
  ASSERT_EQ(pooled.size(), serial.size());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    // Compared index by index, so the pooled run has to keep the order as well as the boxes. The
    // two `seen` lists are not compared, since threads may record in any order.
    EXPECT_EQ(pooled[i].points, serial[i].points) << i;
    EXPECT_EQ(pooled[i].score, serial[i].score) << i;
  }
  // Reading order: each row of marks is one line (their tops differ by 3 or 6 px), left to right.
  for (std::size_t i = 1; i < serial.size(); ++i) {
    if (i % 6 == 0) {
      // The first mark of a grid row is compared with the last of the row before: for i = 6 that
      // is top 27 against 4 + 6 = 10.
      EXPECT_GT(serial[i].points[0].y, serial[i - 1].points[0].y) << i;
    } else {
      EXPECT_GT(serial[i].points[0].x, serial[i - 1].points[0].x) << i;
    }
  }
}

}  // namespace
}  // namespace tova::ocr
