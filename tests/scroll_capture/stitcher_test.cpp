#include "scroll_capture/stitcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "scroll_capture/stitch_test_page.h"

namespace tova::scroll {
namespace {

using stitch_testing::make_stitch_page;
using stitch_testing::same_bytes;
using stitch_testing::StitchPage;
using stitch_testing::uniform_frame;

constexpr std::uint32_t kStitchFrame = 300;  // frame height of the tests' region

StitchConfig stitch_config_with(std::uint8_t confirmations = 2, std::uint32_t max_output_height = 100'000) {
  StitchConfig c;
  c.confirmations = confirmations;
  c.max_output_height = max_output_height;
  return c;
}

// The composed image equals the page between content rows `from` and `last` (+ a frame).
void stitch_expect_result(const ScrollStitcher& s, const StitchPage& page, std::uint32_t from, std::uint32_t last) {
  const auto image = compose_stitched_image(s);
  ASSERT_TRUE(image) << image.error();
  const auto want = page.expected(from, last, kStitchFrame);
  EXPECT_EQ(image->width, page.width);
  EXPECT_EQ(std::size_t{image->height} * page.row_bytes(), want.size());
  EXPECT_TRUE(same_bytes(*image, want));
  EXPECT_EQ(image->height, s.captured_height());
}

RgbaFrame stitch_with_block(RgbaFrame f, std::uint32_t y0, std::uint32_t x0, std::uint32_t size, std::uint8_t v) {
  for (std::uint32_t y = y0; y < y0 + size; ++y)
    for (std::uint32_t x = x0; x < x0 + size; ++x)
      for (int c = 0; c < 3; ++c) f.pixels[(std::size_t{y} * f.width + x) * 4 + c] = v;
  return f;
}

TEST(ScrollStitcher, StitchesAPageWithFixedHeaderAndFooterPushedTwice) {
  const auto page = make_stitch_page(200, 2000, 30, 30);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  const PushOutcome first = s.push_frame(page.frame_at(0, kStitchFrame));
  EXPECT_EQ(first.kind, PushKind::FirstFrame);
  EXPECT_EQ(first.added, kStitchFrame);
  EXPECT_EQ(first.captured_height, kStitchFrame);
  EXPECT_EQ(first.score, 1.0F);
  EXPECT_EQ(first.check_difference, 0.0F);
  std::uint32_t at = 0;
  for (std::uint32_t step : {50U, 50U, 120U, 7U, 90U, 50U}) {
    at += step;
    const PushOutcome staged = s.push_frame(page.frame_at(at, kStitchFrame));
    ASSERT_EQ(staged.kind, PushKind::CandidateStaged) << at;
    EXPECT_EQ(staged.distance, static_cast<std::int32_t>(step));
    EXPECT_TRUE(staged.advanced);
    EXPECT_EQ(staged.added, 0U);
    const std::uint32_t before = s.captured_height();
    const PushOutcome appended = s.push_frame(page.frame_at(at, kStitchFrame));
    ASSERT_EQ(appended.kind, PushKind::Appended) << at;
    EXPECT_EQ(appended.added, step);
    EXPECT_EQ(appended.captured_height, before + step);
    EXPECT_EQ(appended.margins.top, 30U);
    EXPECT_EQ(appended.margins.bottom, 30U);
    // The fixed footer is held once, as the last rows; strips end above it.
    EXPECT_EQ(s.first_cut(), 30U);
    EXPECT_EQ(s.footer(), 30U);
    EXPECT_FALSE(s.tail().refreshable);
  }
  EXPECT_EQ(s.frame_count(), 7U);
  EXPECT_EQ(s.position(), static_cast<std::int64_t>(at));
  EXPECT_EQ(s.expected_offset(), 50);
  // Header and footer were seen in place at two commits: their sides are locked.
  EXPECT_EQ(s.locks(), (std::array<bool, 4>{true, true, false, false}));
  stitch_expect_result(s, page, 0, at);
}

// A generous region around the window that scrolls: tall bands above and below the moving part
// stay still (a toolbar, an empty desktop), up to two thirds of the region together.
TEST(ScrollStitcher, FollowsTheScrollBetweenTallStaticBands) {
  constexpr std::uint32_t kTall = 900;
  struct Case {
    std::uint32_t header, footer;
    bool flat_footer;  // an empty desktop of one colour rather than a textured band
  } cases[] = {
      {0, 315, true}, {0, 315, false}, {300, 300, false}, {0, 600, false}, {100, 500, true}, {0, 0, false},
  };
  const auto run = [&](const Case& c) {
    auto page = make_stitch_page(240, 2400, c.header, c.footer, 7);
    if (c.flat_footer)
      for (std::size_t i = 0; i < page.footer_rows.size(); ++i) page.footer_rows[i] = i % 4 == 3 ? 255 : 60;
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
    ASSERT_EQ(s.push_frame(page.frame_at(0, kTall)).kind, PushKind::FirstFrame);
    std::uint32_t at = 0;
    for (std::uint32_t step : {40U, 75U, 40U, 120U, 60U, 90U, 40U, 75U}) {
      at += step;
      s.push_frame(page.frame_at(at, kTall));
      const PushOutcome appended = s.push_frame(page.frame_at(at, kTall));
      ASSERT_EQ(appended.kind, PushKind::Appended) << c.header << "/" << c.footer << " at " << at;
      ASSERT_EQ(appended.added, step) << c.header << "/" << c.footer << " at " << at;
    }
    const auto image = compose_stitched_image(s);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->height, at + kTall) << c.header << "/" << c.footer;
    EXPECT_TRUE(same_bytes(*image, page.expected(0, at, kTall))) << c.header << "/" << c.footer;
  };
  for (const Case& c : cases) run(c);
}

// A maximised browser showing a narrow page: the moving column fills a third of the width or less,
// white still columns beside it, a fixed header and footer across the whole width. Steps of an
// automatic scroll (a third of the region) and of a wheel, each frame seen twice.
TEST(ScrollStitcher, FollowsANarrowPageInAWideRegion) {
  struct Case {
    std::uint32_t width, height, column_x, column_width, scrollbar;
    bool zebra;
  } cases[] = {
      {1920, 1080, 660, 600, 0, false},
      {1920, 1080, 660, 600, 14, true},  // a scroll bar at the edge, whose thumb moves too
      {1890, 980, 745, 400, 0, false},
  };
  for (const Case& c : cases) {
    stitch_testing::BrowserPage page;
    page.width = c.width;
    page.height = c.height;
    page.column_x = c.column_x;
    page.column_width = c.column_width;
    page.scrollbar = c.scrollbar;
    page.zebra = c.zebra;
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 40'000));
    ASSERT_EQ(s.push_frame(page.frame_at(0)).kind, PushKind::FirstFrame);
    std::uint32_t at = 0;
    bool aligned = true;
    for (std::uint32_t step : {120U, 360U, 57U, 300U, 96U, 360U}) {
      at += step;
      s.push_frame(page.frame_at(at));
      const PushOutcome o = s.push_frame(page.frame_at(at));
      aligned = aligned && o.kind == PushKind::Appended && o.added == step;
      EXPECT_EQ(o.kind, PushKind::Appended) << c.width << " at " << at;
      EXPECT_EQ(o.added, step) << c.width << " at " << at;
    }
    // The match ran over the text's columns.
    EXPECT_GE(s.margins().left, c.column_x) << c.width;
    EXPECT_GE(s.margins().right, c.width - c.column_x - c.column_width) << c.width;
    if (!aligned) continue;
    const auto image = compose_stitched_image(s);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(stitch_testing::differing_rows(*image, page.expected(at), c.scrollbar), 0) << c.width;
  }
}

// The moving part fills the width: the side estimate finds nothing wider and the stitch is as before.
TEST(ScrollStitcher, AFullWidthPageInAWideRegionStitchesAsBefore) {
  constexpr std::uint32_t kWide = 1920, kHigh = 1080;
  const auto page = make_stitch_page(kWide, 3000, 80, 60, 9);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 40'000));
  ASSERT_EQ(s.push_frame(page.frame_at(0, kHigh)).kind, PushKind::FirstFrame);
  std::uint32_t at = 0;
  for (std::uint32_t step : {120U, 360U, 57U, 300U}) {
    at += step;
    s.push_frame(page.frame_at(at, kHigh));
    const PushOutcome o = s.push_frame(page.frame_at(at, kHigh));
    ASSERT_EQ(o.kind, PushKind::Appended) << at;
    ASSERT_EQ(o.added, step) << at;
    EXPECT_EQ(o.margins.left, 0U);
    EXPECT_EQ(o.margins.right, 0U);
  }
  const auto image = compose_stitched_image(s);
  ASSERT_TRUE(image) << image.error();
  EXPECT_TRUE(same_bytes(*image, page.expected(0, at, kHigh)));
}

// A page of numbered, otherwise alike lines in a window with a fixed header and footer. The
// alignment is lost at content offset 300; the view then jumps 2,400 rows on (more than three
// screens), where on the sample grid it looks like the kept view 240 rows further down.
TEST(ScrollStitcher, SeekingAfterALostAlignmentJoinsOnlyAFrameThatShowsWhatWasKept) {
  stitch_testing::BrowserPage page;
  page.width = 900;
  page.height = 800;
  page.column_x = 150;
  const auto started = [&] {
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 40'000));
    s.push_frame(page.frame_at(0));
    s.push_frame(page.frame_at(120));
    s.push_frame(page.frame_at(120));
    s.push_frame(page.frame_at(300));
    return s;
  };
  const std::uint32_t jump = 300 + 2400;
  {
    // While capturing, such a frame is taken for a scroll: the reason a lost alignment seeks.
    ScrollStitcher s = started();
    ASSERT_TRUE(s.commit_staged(true));
    EXPECT_EQ(s.push_frame(page.frame_at(jump)).kind, PushKind::CandidateStaged);
  }
  ScrollStitcher s = started();
  ASSERT_TRUE(s.commit_staged(true));  // as the recovery begins
  s.begin_seeking();
  const std::uint32_t kept = s.captured_height();
  ASSERT_EQ(kept, 300 + page.height);
  for (std::uint32_t at : {jump, jump, jump + 3, jump + 24}) {
    EXPECT_EQ(s.compare_frame(page.frame_at(at)).state, ComparisonState::NotFound) << at;
    const PushOutcome o = s.push_frame(page.frame_at(at));
    EXPECT_NE(o.kind, PushKind::Appended) << at;
    EXPECT_NE(o.kind, PushKind::CandidateStaged) << at;
    EXPECT_NE(o.kind, PushKind::Unchanged) << at;
    EXPECT_EQ(o.added, 0U) << at;
    EXPECT_TRUE(s.seeking());
  }
  EXPECT_FALSE(s.staged());
  EXPECT_FALSE(s.commit_staged(false));
  auto image = compose_stitched_image(s);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(stitch_testing::differing_rows(*image, page.expected(300)), 0);

  {
    // The kept view itself ends the seeking too.
    ScrollStitcher t = started();
    ASSERT_TRUE(t.commit_staged(true));
    t.begin_seeking();
    EXPECT_EQ(t.push_frame(page.frame_at(300)).kind, PushKind::Unchanged);
    EXPECT_FALSE(t.seeking());
  }

  // Back where it overlaps what was kept: located, staged, and the seeking ends.
  const FrameComparison back = s.compare_frame(page.frame_at(500));
  EXPECT_TRUE(back.ready());
  EXPECT_EQ(back.offset, 200);
  EXPECT_EQ(s.push_frame(page.frame_at(500)).kind, PushKind::CandidateStaged);
  EXPECT_FALSE(s.seeking());
  EXPECT_EQ(s.push_frame(page.frame_at(500)).kind, PushKind::Appended);
  image = compose_stitched_image(s);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(stitch_testing::differing_rows(*image, page.expected(500)), 0);
}

// The control bar drawn over the region reaches the stitcher blanked to (0, 0, 0, 0) in every frame.
RgbaFrame stitch_blanked(RgbaFrame f, const MaskedArea& area) {
  for (std::uint32_t y = area.y; y < area.y + area.height; ++y)
    std::memset(f.pixels.data() + f.row_bytes() * y + std::size_t{area.x} * 4, 0, std::size_t{area.width} * 4);
  return f;
}

bool stitch_has_transparent_pixel(const RgbaFrame& f) {
  for (std::size_t i = 3; i < f.pixels.size(); i += 4)
    if (f.pixels[i] == 0) return true;
  return false;
}

TEST(ScrollStitcher, ABlankedBarNeitherMisleadsTheMatchNorStaysInTheResult) {
  struct Case {
    std::uint32_t header, footer;
    MaskedArea bar;
    std::uint32_t crop_top, crop_bottom;  // page rows the bar's band takes from the result
  } cases[] = {
      {0, 0, {20, 10, 210, 40}, 50, 0},    // over the moving content, near the top
      {0, 0, {40, 250, 200, 36}, 0, 50},   // near the bottom
      {60, 0, {100, 12, 120, 30}, 42, 0},  // inside a fixed header
  };
  for (const Case& c : cases) {
    const auto page = make_stitch_page(240, 2000, c.header, c.footer, 3);
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
    s.set_masked_area(c.bar);
    ASSERT_EQ(s.push_frame(stitch_blanked(page.frame_at(0, kStitchFrame), c.bar)).kind, PushKind::FirstFrame);
    std::uint32_t at = 0;
    bool aligned = true;
    for (std::uint32_t step : {40U, 60U, 25U, 90U, 40U, 70U}) {
      at += step;
      s.push_frame(stitch_blanked(page.frame_at(at, kStitchFrame), c.bar));
      const PushOutcome o = s.push_frame(stitch_blanked(page.frame_at(at, kStitchFrame), c.bar));
      aligned = aligned && o.kind == PushKind::Appended && o.added == step;
      EXPECT_EQ(o.kind, PushKind::Appended) << c.bar.y << " at " << at;
      EXPECT_EQ(o.distance, static_cast<std::int32_t>(step)) << c.bar.y << " at " << at;
    }
    if (!aligned) continue;
    const auto image = compose_stitched_image(s);
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(stitch_has_transparent_pixel(*image)) << c.bar.y;
    const auto whole = page.expected(0, at, kStitchFrame);
    const std::vector<std::uint8_t> want(whole.begin() + static_cast<std::ptrdiff_t>(page.row_bytes() * c.crop_top),
                                         whole.end() - static_cast<std::ptrdiff_t>(page.row_bytes() * c.crop_bottom));
    EXPECT_EQ(image->height, at + kStitchFrame - c.crop_top - c.crop_bottom) << c.bar.y;
    EXPECT_TRUE(same_bytes(*image, want)) << c.bar.y;
  }
}

TEST(ScrollStitcher, ABlankedBarIsFilledFromAFrameTakenWithoutIt) {
  struct Case {
    std::uint32_t header;
    MaskedArea bar;
    bool at_end;  // the uncovered frame is taken at the end (a band at the bottom) or at the start
  } cases[] = {
      {0, {20, 10, 210, 40}, false},
      {0, {40, 250, 200, 36}, true},
      {60, {100, 12, 120, 30}, false},
  };
  for (const Case& c : cases) {
    const auto page = make_stitch_page(240, 2000, c.header, 0, 3);
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
    s.set_masked_area(c.bar);
    ASSERT_EQ(s.push_frame(stitch_blanked(page.frame_at(0, kStitchFrame), c.bar)).kind, PushKind::FirstFrame);
    // A frame of another view does not fill the blank (inside a fixed header every view is the same).
    EXPECT_EQ(s.set_masked_fill(page.frame_at(7, kStitchFrame)), !c.at_end && c.header > 0) << c.bar.y;
    if (!c.at_end) EXPECT_TRUE(s.set_masked_fill(page.frame_at(0, kStitchFrame))) << c.bar.y;
    std::uint32_t at = 0;
    for (std::uint32_t step : {40U, 60U, 25U, 90U}) {
      at += step;
      s.push_frame(stitch_blanked(page.frame_at(at, kStitchFrame), c.bar));
      ASSERT_EQ(s.push_frame(stitch_blanked(page.frame_at(at, kStitchFrame), c.bar)).kind, PushKind::Appended);
    }
    if (c.at_end) {
      // The first view is no longer the one the bottom band comes from.
      EXPECT_FALSE(s.set_masked_fill(page.frame_at(0, kStitchFrame))) << c.bar.y;
      EXPECT_TRUE(s.set_masked_fill(page.frame_at(at, kStitchFrame))) << c.bar.y;
    }
    const auto image = compose_stitched_image(s);
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(stitch_has_transparent_pixel(*image)) << c.bar.y;
    EXPECT_EQ(image->height, at + kStitchFrame) << c.bar.y;
    EXPECT_TRUE(same_bytes(*image, page.expected(0, at, kStitchFrame))) << c.bar.y;
    // Another area forgets the fill: the band is left out again.
    s.set_masked_area(MaskedArea{c.bar.x, c.bar.y, c.bar.width, c.bar.height + 1});
    EXPECT_FALSE(s.masked_fill());
  }
}

TEST(ScrollStitcher, AFooterThatGrowsIsCutFromTheResultOnceItHolds) {
  // A 10-row bar appears on top of the 30-row footer and stays: the first frame showing it is
  // stitched with the bar as content; once two commits agree on the 40-row footer, the bar's rows
  // leave the content and the result closes with the 40 rows once.
  constexpr std::uint32_t kTall = 400;
  const auto page = make_stitch_page(200, 1000, 30, 30);
  const auto with_bar = [&](std::uint32_t at) {
    RgbaFrame f = page.frame_at(at, kTall);
    for (std::uint32_t y = kTall - 40; y < kTall - 30; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x)
        for (int c = 0; c < 3; ++c)
          f.pixels[(std::size_t{y} * f.width + x) * 4 + c] =
              static_cast<std::uint8_t>(30 + stitch_testing::stitch_page_hash(x / 4, y, 55 + c) % 190);
    return f;
  };
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kTall));
  s.push_frame(page.frame_at(50, kTall));
  ASSERT_EQ(s.push_frame(page.frame_at(50, kTall)).kind, PushKind::Appended);
  ASSERT_TRUE(s.locks()[static_cast<std::size_t>(MarginSide::Bottom)]);
  for (std::uint32_t at : {100U, 150U}) {
    s.push_frame(with_bar(at));
    ASSERT_EQ(s.push_frame(with_bar(at)).kind, PushKind::Appended) << at;
  }
  EXPECT_EQ(s.footer(), 40U);
  EXPECT_EQ(s.first_cut(), 30U);
  const auto image = compose_stitched_image(s);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->height, 150U + kTall);
  const RgbaFrame last = with_bar(150);
  std::vector<std::uint8_t> want(page.header_rows);
  want.insert(want.end(), page.content.begin(), page.content.begin() + page.row_bytes() * (150 + kTall - 70));
  want.insert(want.end(), last.pixels.end() - page.row_bytes() * 40, last.pixels.end());
  EXPECT_TRUE(same_bytes(*image, want));
}

TEST(ScrollStitcher, WithOneConfirmationAppendsAtOnceFromTheCommitOffset) {
  const auto page = make_stitch_page(200, 1000, 30, 30);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with(1));
  s.push_frame(page.frame_at(0, kStitchFrame));
  const PushOutcome appended = s.push_frame(page.frame_at(120, kStitchFrame));
  EXPECT_EQ(appended.kind, PushKind::Appended);
  EXPECT_EQ(appended.added, 120U);
  EXPECT_EQ(s.push_frame(page.frame_at(120, kStitchFrame)).kind, PushKind::Unchanged);
  // Under the commit offset: staged, then replaced by a larger one, then committed on request.
  const PushOutcome small = s.push_frame(page.frame_at(125, kStitchFrame));
  EXPECT_EQ(small.kind, PushKind::CandidateStaged);
  EXPECT_EQ(small.distance, 5);
  EXPECT_TRUE(small.advanced);
  const PushOutcome again = s.push_frame(page.frame_at(126, kStitchFrame));
  EXPECT_EQ(again.kind, PushKind::CandidateStaged);
  EXPECT_EQ(again.distance, 6);
  EXPECT_TRUE(again.advanced);
  const auto committed = s.commit_staged(false);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->kind, PushKind::Appended);
  EXPECT_EQ(committed->added, 6U);
  EXPECT_FALSE(s.commit_staged(false));
  stitch_expect_result(s, page, 0, 126);
}

TEST(ScrollStitcher, PushRulesApplyInOrder) {
  const auto page = make_stitch_page(200, 1000, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 299));
  // Empty frames measure nothing, also before the first frame.
  PushOutcome o = s.push_frame(RgbaFrame{0, 10, {}});
  EXPECT_EQ(o.kind, PushKind::NoMatch);
  EXPECT_EQ(o.check_difference, kNothingMeasured);
  // Taller than the limit: refused, and a smaller frame may still be first.
  o = s.push_frame(page.frame_at(0, kStitchFrame));
  EXPECT_EQ(o.kind, PushKind::LimitReached);
  EXPECT_EQ(o.check_difference, 0.0F);
  EXPECT_FALSE(s.has_first_frame());
  EXPECT_EQ(s.compare_frame(page.frame_at(0, kStitchFrame)).state, ComparisonState::NotFound);
  EXPECT_FALSE(s.commit_staged(false));
  o = s.push_frame(page.frame_at(0, 299));
  EXPECT_EQ(o.kind, PushKind::FirstFrame);
  EXPECT_EQ(o.added, 299U);
  EXPECT_TRUE(s.has_first_frame());
  // Another size.
  o = s.push_frame(page.frame_at(0, 298));
  EXPECT_EQ(o.kind, PushKind::SizeChanged);
  EXPECT_EQ(o.check_difference, kNothingMeasured);
  o = s.push_frame(RgbaFrame{0, 0, {}});
  EXPECT_EQ(o.kind, PushKind::NoMatch);
  // Staged, then the reference's bytes again: unchanged, and the candidate is dropped.
  o = s.push_frame(page.frame_at(40, 299));
  ASSERT_EQ(o.kind, PushKind::CandidateStaged);
  ASSERT_TRUE(s.staged());
  o = s.push_frame(page.frame_at(0, 299));
  EXPECT_EQ(o.kind, PushKind::Unchanged);
  EXPECT_EQ(o.score, 1.0F);
  EXPECT_EQ(o.lead, 1.0F);
  EXPECT_EQ(o.check_difference, 0.0F);
  EXPECT_FALSE(s.staged());
  EXPECT_EQ(s.captured_height(), 299U);
  // Every push clears the move frame.
  s.set_move_frame(MoveFrame{s.reference(), 0});
  s.push_frame(page.frame_at(0, 299));
  EXPECT_FALSE(s.move_frame());
}

TEST(ScrollStitcher, ConfirmsByRepeatsOrByEqualOffsets) {
  const auto page = make_stitch_page(200, 1000, 30, 30);
  struct Case {
    std::uint8_t confirmations;
    bool tweak;  // the confirming frames differ in a pixel: equal offsets, not equal bytes
    int pushes_to_commit;
  };
  const Case cases[] = {{2, false, 2}, {2, true, 2}, {3, false, 3}, {3, true, 3}, {4, false, 4}};
  for (const Case& c : cases) {
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with(c.confirmations));
    s.push_frame(page.frame_at(0, kStitchFrame));
    for (int i = 1; i <= c.pushes_to_commit; ++i) {
      RgbaFrame f = page.frame_at(60, kStitchFrame);
      if (c.tweak) f = stitch_with_block(std::move(f), 100, static_cast<std::uint32_t>(10 * i), 1, static_cast<std::uint8_t>(i));
      const PushOutcome o = s.push_frame(std::move(f));
      if (i < c.pushes_to_commit) {
        ASSERT_EQ(o.kind, PushKind::CandidateStaged) << int(c.confirmations) << " push " << i;
        EXPECT_EQ(o.advanced, i == 1);
        EXPECT_EQ(s.staged()->repeats, i);
      } else {
        ASSERT_EQ(o.kind, PushKind::Appended) << int(c.confirmations) << " push " << i;
        EXPECT_EQ(o.added, 60U);
      }
    }
  }
}

TEST(ScrollStitcher, AnOffsetPastTheNextOverlapCommitsAtOnceAndStaysRefreshable) {
  // 300 rows without bands: from 300 − 48 − 8 = 244 rows on, the next frame could miss the overlap.
  const auto page = make_stitch_page(200, 1000, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  const PushOutcome o = s.push_frame(page.frame_at(250, kStitchFrame));
  ASSERT_EQ(o.kind, PushKind::Appended);
  EXPECT_EQ(o.added, 250U);
  EXPECT_TRUE(s.tail().refreshable);
  stitch_expect_result(s, page, 0, 250);
}

TEST(ScrollStitcher, AFrameThatContinuesFromTheCandidateCommitsItAndIsPushedAgain) {
  const auto page = make_stitch_page(200, 1000, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  ASSERT_EQ(s.push_frame(page.frame_at(100, kStitchFrame)).kind, PushKind::CandidateStaged);
  // 290 rows from the reference is out of reach; 190 from the candidate is not.
  const PushOutcome o = s.push_frame(page.frame_at(290, kStitchFrame));
  ASSERT_EQ(o.kind, PushKind::CandidateStaged);
  EXPECT_EQ(o.distance, 190);
  EXPECT_EQ(s.captured_height(), 400U);
  EXPECT_EQ(s.frame_count(), 2U);
  EXPECT_TRUE(s.tail().refreshable);  // committed with refreshable true
  EXPECT_EQ(s.push_frame(page.frame_at(290, kStitchFrame)).kind, PushKind::Appended);
  stitch_expect_result(s, page, 0, 290);
  // Out of reach without a candidate: no match with the best offset measured.
  const PushOutcome lost = s.push_frame(page.frame_at(290 + 280, kStitchFrame));
  EXPECT_EQ(lost.kind, PushKind::NoMatch);
  EXPECT_LT(lost.score, 0.9F);
  EXPECT_EQ(s.captured_height(), 590U);
}

TEST(ScrollStitcher, BackScrollIsReportedAndKeepsTheCandidate) {
  const auto page = make_stitch_page(200, 1000, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(100, kStitchFrame));
  PushOutcome o = s.push_frame(page.frame_at(60, kStitchFrame));
  EXPECT_EQ(o.kind, PushKind::MovedBack);
  EXPECT_EQ(o.distance, -40);
  EXPECT_EQ(o.score, 1.0F);
  s.push_frame(page.frame_at(150, kStitchFrame));
  s.push_frame(page.frame_at(150, kStitchFrame));
  ASSERT_EQ(s.frame_count(), 2U);
  ASSERT_EQ(s.push_frame(page.frame_at(170, kStitchFrame)).kind, PushKind::CandidateStaged);
  o = s.push_frame(page.frame_at(110, kStitchFrame));
  EXPECT_EQ(o.kind, PushKind::MovedBackAgain);
  EXPECT_EQ(o.distance, -40);
  ASSERT_TRUE(s.staged());
  EXPECT_EQ(s.staged()->offset, 20);
  EXPECT_EQ(s.captured_height(), 350U);
}

TEST(ScrollStitcher, NothingMeasuredGivesNoMatchWithTheLargestCheckDifference) {
  // 8 rows: no band of 8 rows fits in either pass.
  const auto page = make_stitch_page(64, 100, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  RgbaFrame a = page.frame_at(0, 8), b = page.frame_at(50, 8);
  ASSERT_EQ(s.push_frame(std::move(a)).kind, PushKind::FirstFrame);
  const PushOutcome o = s.push_frame(std::move(b));
  EXPECT_EQ(o.kind, PushKind::NoMatch);
  EXPECT_EQ(o.distance, 0);
  EXPECT_EQ(o.score, 0.0F);
  EXPECT_EQ(o.lead, 0.0F);
  EXPECT_EQ(o.check_difference, 3.4028235e38F);
  // A flat frame against another flat gray: measured, but no confidence.
  ScrollStitcher flat = create_scroll_stitcher(stitch_config_with());
  flat.push_frame(uniform_frame(64, 200, 200, 200, 200));
  const PushOutcome f = flat.push_frame(uniform_frame(64, 200, 180, 180, 180));
  EXPECT_EQ(f.kind, PushKind::NoMatch);
  EXPECT_LE(f.score, 0.25F);
}

TEST(ScrollStitcher, TheLimitAllowsExactlyMaxOutputHeightRows) {
  const auto page = make_stitch_page(200, 1000, 0, 0);
  const std::pair<std::uint32_t, PushKind> cases[] = {{350, PushKind::Appended}, {349, PushKind::LimitReached}};
  for (auto [limit, want] : cases) {
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, limit));
    s.push_frame(page.frame_at(0, kStitchFrame));
    s.push_frame(page.frame_at(50, kStitchFrame));
    const PushOutcome o = s.push_frame(page.frame_at(50, kStitchFrame));
    EXPECT_EQ(o.kind, want) << limit;
    EXPECT_EQ(o.distance, 50);
    EXPECT_EQ(s.captured_height(), want == PushKind::Appended ? 350U : 300U);
    EXPECT_FALSE(s.staged());  // consumed either way
  }
}

TEST(ScrollStitcher, TheTailKeepsTheNewestLookUntilFramesRepeat) {
  const auto page = make_stitch_page(200, 1000, 30, 30);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  s.push_frame(page.frame_at(50, kStitchFrame));
  ASSERT_TRUE(s.commit_staged(true));
  ASSERT_TRUE(s.tail().refreshable);
  const StitchTail tail = s.tail();
  ASSERT_LE(tail.y, 255U);
  ASSERT_GE(tail.y + tail.height, 268U);
  EXPECT_EQ(tail.strip_index, s.strips().size() - 1);

  // An image finished loading in the last rows: the strip takes the new look.
  const RgbaFrame loaded = stitch_with_block(page.frame_at(50, kStitchFrame), 256, 40, 12, 0);
  RgbaFrame copy = loaded;
  PushOutcome o = s.push_frame(std::move(copy));
  EXPECT_EQ(o.kind, PushKind::Unchanged);
  EXPECT_EQ(o.added, 0U);
  EXPECT_TRUE(same_frame(*s.reference(), loaded));
  const RgbaFrame& strip = s.strips().back();
  EXPECT_EQ(strip.row(256 - tail.y)[40 * 4], 0);
  auto image = compose_stitched_image(s);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->row(256 + 50)[40 * 4], 0);  // the result shows the loaded block

  // The same view repeated: the tail freezes once it reaches the confirmations.
  copy = loaded;
  EXPECT_EQ(s.push_frame(std::move(copy)).kind, PushKind::Unchanged);
  EXPECT_EQ(s.tail().repeats, 2);
  EXPECT_FALSE(s.tail().refreshable);
  // A later change in the same place no longer reaches the result.
  o = s.push_frame(stitch_with_block(page.frame_at(50, kStitchFrame), 256, 40, 12, 255));
  EXPECT_EQ(o.kind, PushKind::Unchanged);
  EXPECT_EQ(s.strips().back().row(256 - tail.y)[40 * 4], 0);
  EXPECT_EQ(s.captured_height(), 350U);
}

// A low-contrast page (gray 100…108): a changed tail costs the match most of its correlation while
// the mean difference stays small.
RgbaFrame stitch_faint_frame(std::uint32_t at, std::uint32_t salt, std::uint32_t from_row = 0) {
  RgbaFrame f = uniform_frame(160, kStitchFrame, 0, 0, 0);
  for (std::uint32_t y = from_row; y < kStitchFrame; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const auto v = static_cast<std::uint8_t>(100 + stitch_testing::stitch_page_hash(x, y + at, salt) % 9);
      for (int c = 0; c < 3; ++c) f.pixels[(std::size_t{y} * f.width + x) * 4 + c] = v;
    }
  return f;
}

TEST(ScrollStitcher, AChangedTailIsRefreshedWhenTheRowsAboveItStayed) {
  struct Case {
    std::uint8_t lift;  // added to the rows above the tail
    PushKind want;
  };
  const Case cases[] = {{0, PushKind::Unchanged}, {5, PushKind::NoMatch}};
  for (const Case& c : cases) {
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
    s.push_frame(stitch_faint_frame(0, 1));
    ASSERT_EQ(s.push_frame(stitch_faint_frame(120, 1)).kind, PushKind::CandidateStaged);
    ASSERT_TRUE(s.commit_staged(true));
    const StitchTail tail = s.tail();
    ASSERT_TRUE(tail.refreshable);
    ASSERT_GE(tail.height, 120U);
    // The tail's rows show other content; the rows above are the reference's, lifted by `lift`.
    RgbaFrame changed = stitch_faint_frame(120, 1);
    const RgbaFrame other = stitch_faint_frame(120, 2, tail.y);
    std::memcpy(changed.pixels.data() + changed.row_bytes() * tail.y, other.row(tail.y),
                changed.row_bytes() * tail.height);
    for (std::size_t i = 0; i < changed.row_bytes() * tail.y; ++i)
      if (i % 4 != 3) changed.pixels[i] = static_cast<std::uint8_t>(changed.pixels[i] + c.lift);
    const PushOutcome o = s.push_frame(changed);
    EXPECT_EQ(o.kind, c.want) << int(c.lift);
    EXPECT_LT(o.score, 0.9F) << "the match itself is not confident";
    const bool refreshed = std::memcmp(s.strips().back().pixels.data(), other.row(tail.y),
                                       changed.row_bytes() * tail.height) == 0;
    EXPECT_EQ(refreshed, c.want == PushKind::Unchanged) << int(c.lift);
    EXPECT_EQ(s.captured_height(), 420U);
  }
}

TEST(ScrollStitcher, MoveAppendsPlaceRowsAboveAndBelowTheResult) {
  const auto page = make_stitch_page(200, 1200, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(200, kStitchFrame));
  // Up by 60: the frame's first 60 rows lie above the result.
  PushOutcome o = s.append_after_move(page.frame_at(140, kStitchFrame), -60);
  ASSERT_EQ(o.kind, PushKind::Appended);
  EXPECT_EQ(o.added, 60U);
  EXPECT_EQ(o.distance, -60);
  EXPECT_EQ(o.margins, ContentMargins{});
  EXPECT_EQ(s.revisit_rows(), 60U);
  EXPECT_TRUE(s.revisiting());
  EXPECT_EQ(s.top_strips().size(), 1U);
  stitch_expect_result(s, page, 140, 200);
  // Back down over what the result holds: nothing added.
  o = s.append_after_move(page.frame_at(200, kStitchFrame), 60);
  EXPECT_EQ(o.added, 0U);
  EXPECT_EQ(s.revisit_rows(), 0U);
  // Further down: new rows at the bottom.
  o = s.append_after_move(page.frame_at(260, kStitchFrame), 60);
  EXPECT_EQ(o.added, 60U);
  EXPECT_EQ(s.frame_count(), 4U);
  EXPECT_EQ(s.expected_offset(), 0);
  // Scrolling goes on from the moved reference.
  s.push_frame(page.frame_at(310, kStitchFrame));
  EXPECT_EQ(s.push_frame(page.frame_at(310, kStitchFrame)).kind, PushKind::Appended);
  stitch_expect_result(s, page, 140, 310);
  EXPECT_EQ(s.position(), 110);
}

TEST(ScrollStitcher, CommitsWhileRevisitingCountTheRevisitDown) {
  const auto page = make_stitch_page(200, 1200, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(200, kStitchFrame));
  s.append_after_move(page.frame_at(140, kStitchFrame), -60);
  s.push_frame(page.frame_at(190, kStitchFrame));
  const PushOutcome o = s.push_frame(page.frame_at(190, kStitchFrame));
  ASSERT_EQ(o.kind, PushKind::Appended);
  EXPECT_EQ(o.distance, 50);
  EXPECT_EQ(o.added, 0U);
  EXPECT_EQ(s.revisit_rows(), 10U);
  s.push_frame(page.frame_at(230, kStitchFrame));
  EXPECT_EQ(s.push_frame(page.frame_at(230, kStitchFrame)).added, 30U);
  EXPECT_EQ(s.revisit_rows(), 0U);
  stitch_expect_result(s, page, 140, 230);
}

TEST(ScrollStitcher, AMoveAppendTurnsTheFooterIntoContentAndClearsTheBands) {
  const auto page = make_stitch_page(200, 1000, 30, 30);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  s.push_frame(page.frame_at(50, kStitchFrame));
  s.push_frame(page.frame_at(50, kStitchFrame));
  ASSERT_EQ(s.footer(), 30U);
  ASSERT_TRUE(s.locks()[0]);
  const std::size_t strips = s.strips().size();
  const PushOutcome o = s.append_after_move(page.frame_at(50, kStitchFrame), 0);
  EXPECT_EQ(o.added, 0U);
  EXPECT_EQ(s.footer(), 0U);
  EXPECT_EQ(s.strips().size(), strips + 1);
  EXPECT_EQ(s.strips().back().height, 30U);
  EXPECT_EQ(s.locks(), (std::array<bool, 4>{}));
  EXPECT_EQ(s.stability(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(s.margins(), ContentMargins{});
  EXPECT_FALSE(s.tail().refreshable);
  stitch_expect_result(s, page, 0, 50);
}

TEST(ScrollStitcher, MoveAppendRefusals) {
  const auto page = make_stitch_page(200, 1200, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 350));
  s.push_frame(page.frame_at(300, kStitchFrame));
  const std::uint32_t before = s.captured_height();
  struct Case {
    RgbaFrame frame;
    std::int32_t offset;
    PushKind want;
    const char* why;
  };
  Case cases[] = {
      {page.frame_at(240, kStitchFrame), 60, PushKind::LimitReached, "60 rows more than 350"},
      {page.frame_at(240, kStitchFrame), -60, PushKind::LimitReached, "60 rows above"},
      {page.frame_at(300, 299), 10, PushKind::SizeChanged, "another size"},
      {page.frame_at(300, kStitchFrame), 400, PushKind::NoMatch, "farther than a frame: a gap"},
  };
  for (Case& c : cases) {
    const PushOutcome o = s.append_after_move(std::move(c.frame), c.offset);
    EXPECT_EQ(o.kind, c.want) << c.why;
    EXPECT_EQ(o.added, 0U) << c.why;
    EXPECT_EQ(s.captured_height(), before) << c.why;
    EXPECT_EQ(s.frame_count(), 1U) << c.why;
  }
  EXPECT_EQ(s.append_after_move(page.frame_at(350, kStitchFrame), 50).kind, PushKind::Appended);
  ScrollStitcher empty = create_scroll_stitcher(stitch_config_with());
  EXPECT_EQ(empty.append_after_move(page.frame_at(0, kStitchFrame), 10).kind, PushKind::NoMatch);
  EXPECT_FALSE(empty.has_first_frame());
}

TEST(ScrollStitcher, HistoryKeepsAtMostSixEntriesAndTwentyFourMillionGrayBytes) {
  struct Case {
    std::uint32_t width, height;
    int moves;
    std::size_t entries;
  };
  const Case cases[] = {
      {64, 100, 10, 6},    // the count bound
      {2500, 2000, 5, 4},  // 5,000,000 bytes each: a fifth would pass 24,000,000
      {4900, 4900, 1, 0},  // one gray image of 24,010,000 bytes is never entered
  };
  for (const Case& c : cases) {
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with(2, 100'000));
    s.push_frame(uniform_frame(c.width, c.height, 10, 20, 30));
    for (int i = 0; i < c.moves; ++i) s.append_after_move(uniform_frame(c.width, c.height, 10, 20, 30), 1);
    EXPECT_EQ(s.history().size(), c.entries) << c.width;
    EXPECT_LE(s.history_gray_bytes(), kMaxHistoryGrayBytes);
    EXPECT_EQ(s.position(), c.moves);
    if (c.entries > 0) {
      // Oldest first; the newest is the reference before the last move.
      EXPECT_EQ(s.history().back().frame_number, static_cast<std::uint32_t>(c.moves));
      EXPECT_EQ(s.history().back().position, c.moves - 1);
    }
  }
}

TEST(ScrollStitcherStability, CountsAgreeingMarginsPerSideAndSaturates) {
  using A = std::array<std::uint8_t, 4>;
  struct Case {
    ContentMargins previous;
    A counters;
    ContentMargins next;
    A want;
  };
  const Case cases[] = {
      {{30, 30, 0, 0}, {1, 1, 0, 0}, {30, 34, 0, 0}, {2, 2, 0, 0}},
      {{30, 30, 5, 5}, {1, 1, 0, 3}, {35, 0, 5, 9}, {1, 0, 1, 4}},    // far, vanished, no count, within 4
      {{0, 30, 8, 8}, {3, 255, 9, 9}, {30, 30, 8, 20}, {1, 255, 10, 1}},  // previous 0, saturated, far
  };
  for (const Case& c : cases) EXPECT_EQ(update_stability(c.previous, c.counters, c.next), c.want);
}

TEST(ScrollStitcherCompare, LocatesAFrameAtTheReferenceOrInTheHistory) {
  const auto page = make_stitch_page(200, 2000, 0, 0);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  for (std::uint32_t at = 50; at <= 400; at += 50) {
    s.push_frame(page.frame_at(at, kStitchFrame));
    ASSERT_EQ(s.push_frame(page.frame_at(at, kStitchFrame)).kind, PushKind::Appended) << at;
  }
  const std::uint32_t frames = s.frame_count();
  ASSERT_EQ(frames, 9U);
  struct Case {
    std::uint32_t at;
    ComparisonState state;
    std::int64_t offset;
    std::uint8_t percent;
  };
  const Case cases[] = {
      {400, ComparisonState::FoundAtReference, 0, 100},
      {360, ComparisonState::FoundAtReference, -40, 86},  // ⌊260 × 100 ÷ 300⌋
      {430, ComparisonState::FoundAtReference, 30, 90},
      {100, ComparisonState::FoundInHistory, -300, 0},    // percent from the entry, checked below
  };
  for (const Case& c : cases) {
    const FrameComparison cmp = s.compare_frame(page.frame_at(c.at, kStitchFrame));
    EXPECT_EQ(cmp.state, c.state) << c.at;
    EXPECT_EQ(cmp.offset, c.offset) << c.at;
    if (c.state == ComparisonState::FoundAtReference) {
      EXPECT_EQ(cmp.reference_frame, frames) << c.at;
      EXPECT_EQ(cmp.overlap_percent, c.percent) << c.at;
      EXPECT_TRUE(cmp.ready());
    } else {
      EXPECT_FALSE(cmp.ready());
      EXPECT_LT(cmp.reference_frame, frames);
      EXPECT_GT(cmp.overlap_percent, 0);
    }
  }
  // Unknown content, another size, nothing accepted: not found.
  const auto other = make_stitch_page(200, 400, 0, 0, 77);
  EXPECT_EQ(s.compare_frame(other.frame_at(0, kStitchFrame)).state, ComparisonState::NotFound);
  EXPECT_EQ(s.compare_frame(page.frame_at(400, 299)).state, ComparisonState::NotFound);
  // Comparing changes nothing.
  EXPECT_EQ(s.frame_count(), frames);
  EXPECT_EQ(s.captured_height(), 700U);
}

TEST(ScrollStitcherCompare, HistoryEntriesThatDisagreeFindNothing) {
  struct Case {
    bool repeated;  // page rows [700, 1000) repeat rows [100, 400)
    ComparisonState state;
    std::int64_t offset;
  };
  const Case cases[] = {{false, ComparisonState::FoundInHistory, -800}, {true, ComparisonState::NotFound, 0}};
  for (const Case& c : cases) {
    auto page = make_stitch_page(200, 2000, 0, 0);
    if (c.repeated)
      std::memcpy(page.content.data() + page.row_bytes() * 700, page.content.data() + page.row_bytes() * 100,
                  page.row_bytes() * 300);
    ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
    s.push_frame(page.frame_at(0, kStitchFrame));
    // 250 rows at a time: each frame commits at once (past 300 − 48 − 8 rows).
    for (std::uint32_t at = 250; at <= 1500; at += 250)
      ASSERT_EQ(s.push_frame(page.frame_at(at, kStitchFrame)).kind, PushKind::Appended) << at;
    ASSERT_EQ(s.history().size(), 6U);
    const FrameComparison cmp = s.compare_frame(page.frame_at(700, kStitchFrame));
    EXPECT_EQ(cmp.state, c.state) << c.repeated;
    EXPECT_EQ(cmp.offset, c.offset) << c.repeated;
  }
}

TEST(ScrollStitcherCompose, RefusesInconsistentPieces) {
  ScrollStitcher empty = create_scroll_stitcher(stitch_config_with());
  EXPECT_FALSE(compose_stitched_image(empty));
  // The first frame alone is the whole image.
  const auto page = make_stitch_page(64, 400, 10, 10);
  ScrollStitcher s = create_scroll_stitcher(stitch_config_with());
  s.push_frame(page.frame_at(0, kStitchFrame));
  const auto image = compose_stitched_image(s);
  ASSERT_TRUE(image);
  EXPECT_TRUE(same_frame(*image, page.frame_at(0, kStitchFrame)));
}

}  // namespace
}  // namespace tova::scroll
