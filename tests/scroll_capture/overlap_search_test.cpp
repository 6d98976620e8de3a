#include "scroll_capture/overlap_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "scroll_capture/stitch_test_page.h"

namespace tova::scroll {
namespace {

using stitch_testing::make_stitch_page;
using stitch_testing::uniform_frame;

constexpr std::uint32_t kOverlapU32Max = std::numeric_limits<std::uint32_t>::max();

GrayImage overlap_gray_of(const RgbaFrame& f) { return to_gray(f); }

TEST(OverlapSamplePositions, SpreadsEvenlyWithoutRepeats) {
  struct Case {
    std::uint32_t start, end;
    std::uint64_t count;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {10, 11, 5, {10}},
      {0, 100, 4, {0, 33, 66, 99}},
      {5, 5, 3, {}},
      {0, 10, 0, {}},
      {7, 3, 2, {}},
      {0, 3, 10, {0, 1, 2}},
      {4, 10, 1, {4}},
      {0, 10, 2, {0, 9}},
      {kOverlapU32Max - 3, kOverlapU32Max, 3, {kOverlapU32Max - 3, kOverlapU32Max - 2, kOverlapU32Max - 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sample_positions(c.start, c.end, c.count), c.want) << c.start << ".." << c.end << " x" << c.count;
}

TEST(OverlapGray, WeightsTheChannelsAndIgnoresAlpha) {
  struct Case {
    std::uint8_t r, g, b;
    std::uint8_t want;
  };
  const Case cases[] = {{255, 255, 255, 255}, {255, 0, 0, 77}, {0, 0, 255, 29}, {0, 255, 0, 149}, {0, 0, 0, 0},
                        {10, 20, 30, 18}};
  for (const Case& c : cases) {
    RgbaFrame f = uniform_frame(2, 1, c.r, c.g, c.b);
    f.pixels[3] = 0;  // alpha plays no part
    const GrayImage g = to_gray(f);
    ASSERT_EQ(g.pixels.size(), 2U);
    EXPECT_EQ(g.pixels[0], c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(g.pixels[1], c.want);
  }
  EXPECT_TRUE(to_gray(RgbaFrame{0, 5, {}}).pixels.empty());
}

TEST(OverlapConfig, ClampsEveryFieldIntoItsRange) {
  StitchConfig low;
  low.coarse_segments = 0;
  low.segment_samples = 1;
  low.max_candidates = 0;
  low.fine_columns = 1;
  low.fine_rows = 1;
  low.band_height = 0;
  low.commit_offset = 0;
  low.max_output_height = 0;
  low.static_fraction = -1;
  low.static_mean_delta = -1;
  low.max_margin_fraction = -1;
  low.profile_row_step = 0;
  low.refine_radius = -3;
  low.min_correlation = -5;
  low.max_mean_difference = -1;
  low.max_check_difference = -1;
  low.min_lead = -1;
  low.separation = -1;
  low.confirmations = 0;
  const StitchConfig l = clamp_stitch_config(low);
  EXPECT_EQ(l.coarse_segments, 2U);
  EXPECT_EQ(l.segment_samples, 2U);
  EXPECT_EQ(l.max_candidates, 4U);
  EXPECT_EQ(l.fine_columns, 8U);
  EXPECT_EQ(l.fine_rows, 12U);
  EXPECT_EQ(l.band_height, 8U);
  EXPECT_EQ(l.commit_offset, 1U);
  EXPECT_EQ(l.max_output_height, 1U);
  EXPECT_EQ(l.static_fraction, 0.0F);
  EXPECT_EQ(l.static_mean_delta, 0.0F);
  EXPECT_EQ(l.max_margin_fraction, 0.0F);
  EXPECT_EQ(l.profile_row_step, 1U);
  EXPECT_EQ(l.refine_radius, 0);
  EXPECT_EQ(l.min_correlation, -1.0F);
  EXPECT_EQ(l.max_mean_difference, 0.0F);
  EXPECT_EQ(l.max_check_difference, 0.0F);
  EXPECT_EQ(l.min_lead, 0.0F);
  EXPECT_EQ(l.separation, 0);
  EXPECT_EQ(l.confirmations, 1U);

  StitchConfig high;
  high.coarse_segments = 100;
  high.segment_samples = 100;
  high.max_candidates = 100;
  high.fine_columns = 1000;
  high.fine_rows = 1000;
  high.static_fraction = 2;
  high.max_margin_fraction = 0.9F;
  high.refine_radius = 50;
  high.min_correlation = 3;
  high.min_lead = 2;
  high.separation = 20;
  high.seam_search_rows = 1000;
  high.confirmations = 9;
  const StitchConfig h = clamp_stitch_config(high);
  EXPECT_EQ(h.coarse_segments, 8U);
  EXPECT_EQ(h.segment_samples, 12U);
  EXPECT_EQ(h.max_candidates, 32U);
  EXPECT_EQ(h.fine_columns, 128U);
  EXPECT_EQ(h.fine_rows, 192U);
  EXPECT_EQ(h.static_fraction, 1.0F);
  EXPECT_EQ(h.max_margin_fraction, 0.45F);
  EXPECT_EQ(h.refine_radius, 6);
  EXPECT_EQ(h.min_correlation, 1.0F);
  EXPECT_EQ(h.min_lead, 1.0F);
  EXPECT_EQ(h.separation, 8);
  EXPECT_EQ(h.seam_search_rows, 256U);
  EXPECT_EQ(h.confirmations, 4U);

  // The defaults are inside every range.
  const StitchConfig d = clamp_stitch_config(StitchConfig{});
  EXPECT_EQ(d.band_height, 96U);
  EXPECT_EQ(d.confirmations, 2U);
  EXPECT_FLOAT_EQ(d.max_margin_fraction, 0.3F);
}

TEST(OverlapSecondPassBand, HalvesLargeBandsAndStaysAtLeastEight) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{96, 48}, {50, 25}, {49, 24}, {20, 19},
                                                           {10, 9},  {9, 8},   {8, 8},   {256, 128}};
  for (auto [band, want] : cases) EXPECT_EQ(second_pass_band(band), want) << band;
}

TEST(OverlapBlendMargin, AveragesCloseValuesAndKeepsTheSmallerOfFarOnes) {
  struct Case {
    std::uint32_t stored, fresh, want;
  };
  const Case cases[] = {{0, 30, 30},         {30, 0, 0},   {30, 34, 32}, {30, 33, 32}, {30, 35, 30},
                        {50, 20, 20},        {7, 7, 7},    {kOverlapU32Max, kOverlapU32Max, kOverlapU32Max},
                        {kOverlapU32Max - 2, kOverlapU32Max, kOverlapU32Max - 1}};
  for (const Case& c : cases) EXPECT_EQ(blend_margin(c.stored, c.fresh), c.want) << c.stored << "/" << c.fresh;
}

TEST(OverlapNormaliseMargins, LeavesKeepRowsAndTwentyFourColumns) {
  struct Case {
    ContentMargins in;
    std::uint32_t width, height, band;
    ContentMargins want;
  };
  const Case cases[] = {
      {{30, 30, 5, 5}, 200, 300, 96, {30, 30, 5, 5}},            // room enough
      {{150, 150, 0, 0}, 200, 300, 96, {102, 102, 0, 0}},        // room 204 shared in proportion
      {{200, 0, 100, 100}, 124, 300, 96, {200, 0, 50, 50}},      // room 100 columns
      {{kOverlapU32Max, kOverlapU32Max, kOverlapU32Max, kOverlapU32Max}, 100, 100, 96, {2, 2, 38, 38}},  // 64-bit products
      {{5, 5, 5, 5}, 20, 1, 96, {0, 0, 0, 0}},                   // a 1-row frame keeps 1 row
      {{3, 3, 3, 3}, 10, 10, 96, {0, 1, 0, 0}},                  // keep = 9 of 10 rows
  };
  for (const Case& c : cases) {
    const ContentMargins got = normalise_margins(c.in, c.width, c.height, c.band);
    EXPECT_EQ(got, c.want) << c.width << "x" << c.height << " -> " << got.top << "," << got.bottom << "," << got.left
                           << "," << got.right;
  }
}

TEST(OverlapMeanGrayDifference, RefusesBadRangesAndSizes) {
  const GrayImage a = overlap_gray_of(uniform_frame(10, 10, 100, 100, 100));
  const GrayImage b = overlap_gray_of(uniform_frame(10, 10, 110, 110, 110));
  const GrayImage other = overlap_gray_of(uniform_frame(10, 9, 100, 100, 100));
  struct Case {
    const GrayImage* b;
    std::uint32_t y0, y1;
    bool ok;
    float mean;
  };
  const Case cases[] = {{&b, 0, 10, true, 10.0F}, {&b, 3, 4, true, 10.0F}, {&a, 0, 10, true, 0.0F},
                        {&b, 5, 5, false, 0},     {&b, 6, 5, false, 0},    {&b, 0, 11, false, 0},
                        {&other, 0, 9, false, 0}};
  for (const Case& c : cases) {
    const MeanGrayDifference d = mean_gray_difference(a, *c.b, c.y0, c.y1);
    EXPECT_EQ(d.ok, c.ok) << c.y0 << ".." << c.y1;
    if (c.ok) EXPECT_FLOAT_EQ(d.mean, c.mean);
  }
}

TEST(OverlapContentMargins, FindsTheFixedBandsOfAScrolledPage) {
  const auto page = make_stitch_page(200, 800, 30, 20);
  const GrayImage a = overlap_gray_of(page.frame_at(0, 300));
  const GrayImage b = overlap_gray_of(page.frame_at(60, 300));
  const ContentMargins m = estimate_content_margins(a, b, StitchConfig{});
  EXPECT_EQ(m.top, 30U);
  EXPECT_EQ(m.bottom, 20U);
  EXPECT_EQ(m.left, 0U);
  EXPECT_EQ(m.right, 0U);

  // Both bands stood still while the content moved: they survive the band test.
  EXPECT_EQ(verify_fixed_bands(a, b, m, 60), m);
  // Claimed as fixed when it moved: the content rows fail the band test.
  EXPECT_EQ(verify_fixed_bands(a, b, ContentMargins{80, 20, 0, 0}, 60).top, 0U);
  // Different sizes drop top and bottom; left and right pass unchanged.
  const GrayImage c = overlap_gray_of(page.frame_at(0, 299));
  EXPECT_EQ(verify_fixed_bands(a, c, ContentMargins{30, 20, 4, 6}, 60), (ContentMargins{0, 0, 4, 6}));
  // No column left between the side margins: top and bottom go.
  EXPECT_EQ(verify_fixed_bands(a, b, ContentMargins{30, 20, 100, 100}, 60), (ContentMargins{0, 0, 100, 100}));
}

TEST(OverlapContentMargins, IdenticalFramesAreStaticEverywhere) {
  struct Case {
    std::uint32_t width, height;
    ContentMargins want;
  };
  // maxV = floor(0.3 h), maxH = floor(0.3 w); normalised to keep 96 rows and 24 columns.
  const Case cases[] = {{400, 400, {120, 120, 120, 120}}, {100, 200, {52, 52, 30, 30}}, {50, 100, {2, 2, 13, 13}}};
  for (const Case& c : cases) {
    const auto page = make_stitch_page(c.width, c.height, 0, 0);
    const GrayImage g = overlap_gray_of(page.frame_at(0, c.height));
    const ContentMargins m = estimate_content_margins(g, g, StitchConfig{});
    EXPECT_EQ(m, c.want) << c.width << "x" << c.height << " -> " << m.top << "," << m.bottom << "," << m.left << ","
                         << m.right;
  }
}

TEST(OverlapContentMargins, AFlatBandIsNeverConfirmedFixed) {
  // A plain white header over scrolling content: static rows, but no contrast to prove it stood still.
  const auto page = make_stitch_page(160, 600, 0, 0);
  RgbaFrame a = page.frame_at(0, 250), b = page.frame_at(40, 250);
  for (RgbaFrame* f : {&a, &b}) std::fill(f->pixels.begin(), f->pixels.begin() + 160 * 4 * 30, 255);
  const GrayImage ga = overlap_gray_of(a), gb = overlap_gray_of(b);
  const ContentMargins m = estimate_content_margins(ga, gb, StitchConfig{});
  EXPECT_EQ(m.top, 30U);
  EXPECT_EQ(verify_fixed_bands(ga, gb, m, 40).top, 0U);
}

TEST(OverlapStillSides, FindTheColumnsOfTheMovingPartAlone) {
  stitch_testing::BrowserPage page;
  page.scrollbar = 14;
  const GrayImage a = overlap_gray_of(page.frame_at(200)), b = overlap_gray_of(page.frame_at(320));
  const StitchConfig config;
  // The text's columns, from the row numbers' changing digits (every row begins "Row 0") to the end of the
  // longest line, apart from the scroll bar at the edge.
  const auto span = moving_column_span(a, b, config);
  ASSERT_TRUE(span);
  EXPECT_GE(span->begin, page.column_x + 8 + 4 * 9);
  EXPECT_LE(span->begin, page.column_x + 8 + 8 * 9);
  EXPECT_GT(span->end, page.column_x + 400);
  EXPECT_LE(span->end, page.column_x + page.column_width);
  // The ordinary walk stops at its cap (or at the scroll bar); the side estimate goes to the span,
  // and its rows are judged over the text: the bands are the header and the footer.
  const ContentMargins ordinary = estimate_content_margins(a, b, config);
  const ContentMargins sides = estimate_still_sides(a, b, config);
  EXPECT_LT(ordinary.left, span->begin);
  EXPECT_EQ(sides.left, span->begin);
  EXPECT_EQ(sides.right, page.width - span->end);
  // (A blank gap between lines at the same place in both frames may add a few still rows.)
  EXPECT_NEAR(sides.top, page.header, 5);
  EXPECT_NEAR(sides.bottom, page.footer, 5);
  // The match over the moving part leads by more than over the whole width.
  const auto narrow = search_vertical_offset(a, b, sides, 0, config);
  const auto wide = search_vertical_offset(a, b, ContentMargins{80, 60, 0, 0}, 0, config);
  ASSERT_TRUE(narrow && wide);
  EXPECT_EQ(narrow->offset, 120);
  EXPECT_GT(narrow->lead, wide->lead);

  // Nothing moved, or too few columns: no span, and the side estimate is the ordinary one.
  EXPECT_FALSE(moving_column_span(a, a, config));
  EXPECT_EQ(estimate_still_sides(a, a, config), estimate_content_margins(a, a, config));
  // A page moving over its whole width is one span.
  const auto full = make_stitch_page(400, 900, 0, 0);
  const GrayImage fa = overlap_gray_of(full.frame_at(0, 300)), fb = overlap_gray_of(full.frame_at(50, 300));
  const auto whole = moving_column_span(fa, fb, config);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->begin, 0U);
  EXPECT_EQ(whole->end, 400U);
}

TEST(OverlapSearch, FindsTheOffsetOfAScrolledFrame) {
  const auto page = make_stitch_page(240, 1200, 30, 30);
  const StitchConfig config;
  const ContentMargins margins{30, 30, 0, 0};
  const GrayImage a = overlap_gray_of(page.frame_at(300, 360));
  // Content height 300, band 96: offsets up to 204 rows either way.
  for (std::int32_t offset : {0, 1, 5, 37, 120, 204, -1, -40, -204}) {
    const GrayImage b = overlap_gray_of(page.frame_at(static_cast<std::uint32_t>(300 + offset), 360));
    const auto m = search_vertical_offset(a, b, margins, 0, config);
    ASSERT_TRUE(m) << offset;
    EXPECT_EQ(m->offset, offset);
    EXPECT_GT(m->correlation, 0.99F) << offset;
    EXPECT_EQ(m->mean_difference, 0.0F) << offset;
    EXPECT_EQ(m->check_difference, 0.0F) << offset;
    EXPECT_EQ(m->score, 1.0F) << offset;
    EXPECT_GT(m->lead, 0.3F) << offset;
  }
  // One row past the reach of the band: the best found is not the true offset, or not confident.
  const GrayImage far = overlap_gray_of(page.frame_at(300 + 205, 360));
  const auto m = search_vertical_offset(a, far, margins, 0, config);
  ASSERT_TRUE(m);
  EXPECT_LT(m->score, 0.9F);
}

TEST(OverlapSearch, FindsNothingWithoutRoomForABand) {
  const auto page = make_stitch_page(100, 400, 0, 0);
  const StitchConfig config;
  const GrayImage a = overlap_gray_of(page.frame_at(0, 200));
  const GrayImage b = overlap_gray_of(page.frame_at(10, 200));
  struct Case {
    ContentMargins margins;
    const char* why;
  };
  const Case cases[] = {
      {{0, 0, 0, 101}, "right margin wider than the frame"},
      {{0, 201, 0, 0}, "bottom margin taller than the frame"},
      {{0, 0, 50, 50}, "no column between the side margins"},
      {{100, 100, 0, 0}, "no row between the margins"},
      {{96, 96, 0, 0}, "content of 8 rows: band 7"},
      {{4, 100, 0, 0}, "content of 96 rows: band 95, one shift"},
  };
  for (const Case& c : cases) {
    const auto m = search_vertical_offset(a, b, c.margins, 0, config);
    if (std::string(c.why).find("one shift") != std::string::npos) {
      ASSERT_TRUE(m) << c.why;  // 96 content rows leave exactly one shift either way
      EXPECT_LE(std::abs(m->offset), 1) << c.why;
    } else {
      EXPECT_FALSE(m) << c.why;
    }
  }
  // band = min(Hc − 1, 96) = Hc − 1: maxShift 1 at Hc 97 still searches; Hc 9 gives band 8.
  EXPECT_TRUE(search_vertical_offset(a, b, ContentMargins{95, 96, 0, 0}, 0, config));
  EXPECT_FALSE(search_vertical_offset(a, b, ContentMargins{96, 96, 0, 0}, 0, config));
}

TEST(OverlapSearch, FlatFramesFollowTheFlatRule) {
  const StitchConfig config;
  const GrayImage white = overlap_gray_of(uniform_frame(64, 200, 200, 200, 200));
  const GrayImage gray = overlap_gray_of(uniform_frame(64, 200, 190, 190, 190));
  const auto same = search_vertical_offset(white, white, ContentMargins{}, 0, config);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->offset, 0);
  EXPECT_EQ(same->correlation, 1.0F);
  EXPECT_EQ(same->score, 1.0F);
  EXPECT_EQ(same->lead, 0.0F);  // every offset scores the same
  const auto other = search_vertical_offset(white, gray, ContentMargins{}, 0, config);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->correlation, 0.0F);
  EXPECT_LE(other->score, 0.25F);
  EXPECT_FALSE(match_frames(white, gray, ContentMargins{}, config));
}

TEST(OverlapSearch, EqualScoresGoToTheExpectedOffsetThenTheSmaller) {
  // Content repeating every 40 rows: 0, ±40, ±80 match equally well.
  const auto page = make_stitch_page(120, 40, 0, 0);
  RgbaFrame f;
  f.width = 120;
  f.height = 300;
  for (std::uint32_t y = 0; y < f.height; ++y)
    f.pixels.insert(f.pixels.end(), page.content.begin() + page.row_bytes() * (y % 40),
                    page.content.begin() + page.row_bytes() * (y % 40 + 1));
  const GrayImage g = overlap_gray_of(f);
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0}, {40, 40}, {-40, -40}, {20, 0}, {60, 40}, {-20, -40},
                                                          {38, 40}};
  for (auto [expected, want] : cases) {
    const auto m = search_vertical_offset(g, g, ContentMargins{}, expected, StitchConfig{});
    ASSERT_TRUE(m) << expected;
    EXPECT_EQ(m->offset, want) << "expected " << expected;
    EXPECT_EQ(m->lead, 0.0F) << expected;  // a far offset scores as well
  }
}

TEST(OverlapMatchFrames, FallsBackToTheSmallerBand) {
  const auto page = make_stitch_page(200, 1000, 0, 0);
  const StitchConfig config;
  const GrayImage a = overlap_gray_of(page.frame_at(0, 300));
  // 230 rows: beyond the first pass (300 − 96 = 204), within the second (300 − 48 = 252).
  const auto m = match_frames(a, overlap_gray_of(page.frame_at(230, 300)), ContentMargins{}, config);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offset, 230);
  EXPECT_EQ(m->score, 1.0F);
  const auto near = match_frames(a, overlap_gray_of(page.frame_at(100, 300)), ContentMargins{}, config);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->offset, 100);
  EXPECT_FALSE(match_frames(a, overlap_gray_of(page.frame_at(260, 300)), ContentMargins{}, config));
  EXPECT_FALSE(match_frames(a, overlap_gray_of(page.frame_at(0, 299)), ContentMargins{}, config));
  // Equal frames: offset 0.
  const auto same = match_frames(a, a, ContentMargins{}, config);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->offset, 0);
}

TEST(OverlapMatchFrames, CarriesTheMarginsOfThePassThatAccepted) {
  const auto page = make_stitch_page(200, 1000, 25, 25);
  const StitchConfig config;
  const GrayImage a = overlap_gray_of(page.frame_at(0, 300));
  const auto m = match_frames(a, overlap_gray_of(page.frame_at(50, 300)), ContentMargins{}, config);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offset, 50);
  EXPECT_EQ(m->margins.top, 25U);
  EXPECT_EQ(m->margins.bottom, 25U);
}

// A gray image whose rows are noise except a flat stretch [flat0, flat1) of one value.
GrayImage overlap_seam_image(std::uint32_t width, std::uint32_t height, std::uint32_t flat0, std::uint32_t flat1,
                     std::uint32_t shift) {
  GrayImage g{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t page_row = y + shift;
      g.pixels[std::size_t{y} * width + x] =
          page_row >= flat0 && page_row < flat1 ? 128
                                                : static_cast<std::uint8_t>(stitch_testing::stitch_page_hash(x, page_row, 9));
    }
  return g;
}

TEST(OverlapSeam, ChoosesTheSmoothAgreeingRowNearTheBottom) {
  // A shows page rows [0, 200), B rows [40, 240): a flat gap at page rows 170..180.
  const GrayImage a = overlap_seam_image(64, 200, 170, 180, 0);
  const GrayImage b = overlap_seam_image(64, 200, 170, 180, 40);
  const ContentMargins none{};
  // Cost 0 for rows whose three row pairs lie in the gap (i − 3 ≥ 170 and i ≤ 179); the larger wins.
  EXPECT_EQ(choose_seam_row(a, b, none, 40, 72), 179U);
  struct Case {
    ContentMargins margins;
    std::int32_t offset;
    std::uint32_t rows;
    std::uint32_t want;
    const char* why;
  };
  const Case cases[] = {
      {none, 0, 72, 200, "offset 0: the content bottom"},
      {none, 40, 0, 200, "no search rows: the content bottom"},
      {{0, 10, 0, 0}, 0, 72, 190, "offset 0 with a footer"},
      {{0, 0, 0, 65}, 40, 72, 200, "right margin past the width"},
      {{0, 0, 40, 24}, 40, 72, 200, "no column between the side margins"},
      {{200, 0, 0, 0}, 40, 72, 200, "top at the bottom edge"},
      {{0, 0, 0, 0}, 198, 72, 200, "search range empty"},
      {{0, 30, 0, 0}, 40, 72, 149, "gap below the footer line: smoothest row above it"},
  };
  for (const Case& c : cases) {
    const std::uint32_t got = choose_seam_row(a, b, c.margins, c.offset, c.rows);
    if (std::string(c.why).rfind("gap below", 0) == 0) {
      EXPECT_LT(got, 170U) << c.why;  // the gap lies below the content bottom 170
      EXPECT_GE(got, 170U - 72U) << c.why;
    } else {
      EXPECT_EQ(got, c.want) << c.why;
    }
  }
  // Widths that differ: the content bottom.
  EXPECT_EQ(choose_seam_row(a, overlap_seam_image(60, 200, 170, 180, 40), none, 40, 72), 200U);
}

}  // namespace
}  // namespace tova::scroll
