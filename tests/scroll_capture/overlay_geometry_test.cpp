// Where the HUD and the border strips of a scrolling capture go: the sizes at each scale, the order
// of the HUD's places, the strips at the display's edges, tiny and full-display regions, and inputs
// at the ends of the 32-bit ranges. Expected values are worked out by hand from the rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "scroll_capture/overlay_geometry.h"

namespace tova::scroll {
namespace {

// Ends of the 32-bit ranges. Sizes and region offsets are unsigned while display origins and
// window positions are signed, so an origin plus an offset can leave the signed range. 2147483000
// + 4294967000 is far above kI32Max, and the cases below expect such a position to be clamped, not
// wrapped to a negative one.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Origin, size and scale vary between cases; the remaining fields are fixed. A region is given
// relative to this origin, while HUD and strip positions are absolute, so a region at x 100 on a
// display at -3840 starts at -3740.
DisplayInfo overlay_display(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  return DisplayInfo{"x11:DP-1", x, y, w, h, scale, "Primary Display", true};
}
DisplayInfo full_hd(double scale = 1.0) { return overlay_display(0, 0, 1920, 1080, scale); }

// Turns a side into text so that a failed comparison prints "above" or "left". The switch has no
// default, which lets a compiler warn when an enumerator is missing; the return after it serves
// values outside the enum.
const char* side_name(HudSide side) {
  switch (side) {
    case HudSide::Above: return "above";
    case HudSide::Below: return "below";
    case HudSide::Right: return "right";
    case HudSide::Left: return "left";
    case HudSide::OverRegion: return "over";
  }
  return "?";
}

// At scale 1 the sizes are 400, 40, 10, 3 and 3 pixels, and each is multiplied by the scale and
// then rounded on its own. The scale stored in the result is the one really used, so 0.5 comes
// back as 1.0.
TEST(OverlayMetrics, SizesFollowTheScaleNeverBelowOneAndRoundHalfAwayFromZero) {
  struct Case {
    double scale;
    OverlayMetrics want;
  };
  // NaN fails each ordered comparison, so a plain "scale < 1" test would let it through. It has to
  // come out as scale 1, which also keeps the equality check below usable, since NaN is not equal
  // to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // At 1.25 the 10 becomes 12.5 and then 13, and the 3 becomes 3.75 and then 4; at 1.1 the 3
  // becomes 3.3 and stays 3. At 1e300 the products no longer fit 32 bits and stop at kU32Max,
  // because converting an out-of-range double to an integer is undefined in C++.
  const std::vector<Case> cases = {
      {1.0, {1.0, 400, 40, 10, 3, 3}},
      {2.0, {2.0, 800, 80, 20, 6, 6}},
      {0.5, {1.0, 400, 40, 10, 3, 3}},
      {0.0, {1.0, 400, 40, 10, 3, 3}},
      {-3.0, {1.0, 400, 40, 10, 3, 3}},
      {nan, {1.0, 400, 40, 10, 3, 3}},
      // 4.5 and 12.5 go up (half away from zero), not to the even neighbour.
      {1.5, {1.5, 600, 60, 15, 5, 5}},
      {1.25, {1.25, 500, 50, 13, 4, 4}},
      {1.1, {1.1, 440, 44, 11, 3, 3}},
      {1e300, {1e300, kU32Max, kU32Max, kU32Max, kU32Max, kU32Max}},
      {inf, {inf, kU32Max, kU32Max, kU32Max, kU32Max, kU32Max}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(overlay_metrics(c.scale), c.want);
  }
  // The rounding helper on its own: 2.5 goes to 3, where rounding to even would give 2. Half away
  // from zero takes -0.5 to -1, which an unsigned size cannot hold, so the answer is 0, as it is
  // for NaN.
  EXPECT_EQ(round_overlay_pixels(2.5), 3u);
  EXPECT_EQ(round_overlay_pixels(-0.5), 0u);
  EXPECT_EQ(round_overlay_pixels(nan), 0u);
}

// The order is above, below, right, left, then over the region. Above needs gap + 2 margins +
// height = 3 + 20 + 40 = 63 free rows: a region at y 63 puts the HUD at 63 - 3 - 10 - 40 = 10,
// exactly the margin, and a region at y 62 sends it below, to 62 + 600 + 3 + 10 = 675.
TEST(HudPlacement, TakesTheFirstPlaceThatFitsInOrder) {
  struct Case {
    std::string name;
    DisplayInfo display;
    OverlayRegion region;
    std::uint32_t w, h;
    HudPlacement want;
  };
  // The three displays cover an origin at zero, a negative origin with scale 2, and an origin only
  // 647 below kI32Max, where nearly any offset overflows the signed range.
  const DisplayInfo hd = full_hd();
  const DisplayInfo hd2 = overlay_display(-3840, 0, 3840, 2160, 2.0);
  const DisplayInfo huge = overlay_display(2147483000, 2147483000, kU32Max, kU32Max, 1.0);
  // Above and below, the HUD is centred on the region and then held inside the margins: a 160 wide
  // region at x 0 gives (160 - 400) / 2 = -120, raised to 10. With width 161 the half difference
  // -119.5 becomes -119, hence 681. When the HUD is wider than the display the left margin wins.
  // Over the region there is no such hold: x is the display's right edge minus HUD and margin, 300
  // - 400 - 10 = -110.
  const std::vector<Case> cases = {
      {"above, centred", hd, {100, 200, 800, 600}, 400, 40, {300, 147, HudSide::Above}},
      {"above at exactly g + 2m + h", hd, {100, 63, 800, 600}, 400, 40, {300, 10, HudSide::Above}},
      {"one row short: below", hd, {100, 62, 800, 600}, 400, 40, {300, 675, HudSide::Below}},
      {"region at the top: below", hd, {100, 0, 800, 600}, 400, 40, {300, 613, HudSide::Below}},
      {"narrow region at the left edge", hd, {0, 500, 160, 200}, 400, 40, {10, 447, HudSide::Above}},
      {"narrow region at the right edge", hd, {1760, 500, 160, 200}, 400, 40, {1510, 447, HudSide::Above}},
      {"narrow region centred on its middle", hd, {800, 500, 160, 200}, 400, 40, {680, 447, HudSide::Above}},
      {"odd difference truncates toward zero", hd, {800, 500, 161, 200}, 400, 40, {681, 447, HudSide::Above}},
      {"full height: right", hd, {0, 0, 1000, 1080}, 400, 40, {1013, 10, HudSide::Right}},
      {"right at exactly w + g + 2m", hd, {0, 0, 1497, 1080}, 400, 40, {1510, 10, HudSide::Right}},
      {"full height at the right: left", hd, {1500, 0, 420, 1080}, 400, 40, {1087, 10, HudSide::Left}},
      {"beside the region level with its top", hd, {0, 20, 1000, 1040}, 400, 40, {1013, 30, HudSide::Right}},
      {"one column short: over the region", hd, {0, 0, 1498, 1080}, 400, 40, {1510, 10, HudSide::OverRegion}},
      {"full display: top-right corner", hd, {0, 0, 1920, 1080}, 400, 40, {1510, 10, HudSide::OverRegion}},
      {"re-placed by a larger outer size", hd, {100, 200, 800, 600}, 420, 44, {290, 143, HudSide::Above}},
      {"scale 2, display left of the primary", hd2, {100, 300, 1000, 500}, 800, 80, {-3640, 194, HudSide::Above}},
      {"scale 2 full display", hd2, {0, 0, 3840, 2160}, 800, 80, {-820, 20, HudSide::OverRegion}},
      {"scale 0.5 counts as 1", full_hd(0.5), {100, 200, 800, 600}, 400, 40, {300, 147, HudSide::Above}},
      {"display narrower than the HUD: x at its left margin", overlay_display(0, 0, 300, 1080, 1.0),
       {0, 100, 300, 200}, 400, 40, {10, 47, HudSide::Above}},
      {"display narrower than the HUD, no room", overlay_display(0, 0, 300, 1080, 1.0), {0, 0, 300, 1080}, 400, 40,
       {-110, 10, HudSide::OverRegion}},
      {"display lower than the HUD: y at its top margin", overlay_display(0, 0, 1920, 50, 1.0), {0, 0, 1000, 50},
       400, 40, {1013, 10, HudSide::Right}},
      {"beyond the signed range: clamped", huge, {4294967000, 4294967000, 295, 295}, 400, 40,
       {kI32Max, kI32Max, HudSide::Above}},
      {"below the signed range: clamped", overlay_display(kI32Min, kI32Min, 0, 0, 1.0), {0, 0, 0, 0}, 400, 40,
       {kI32Min, kI32Min + 10, HudSide::OverRegion}},
      {"largest HUD", hd, {100, 200, 800, 600}, kU32Max, kU32Max, {kI32Min, 10, HudSide::OverRegion}},
  };
  // The fields are compared one by one, so a failure names the coordinate that is off. The sides
  // go through EXPECT_STREQ, which compares the characters; EXPECT_EQ on two char pointers would
  // compare addresses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HudPlacement got = place_scroll_capture_hud(c.display, c.region, c.w, c.h);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_STREQ(side_name(got.side), side_name(c.want.side));
  }
}

// Beside the region the HUD keeps its margin inside the display and never covers the region; only
// over the region does it lie in the region's frames.
TEST(HudPlacement, BesideTheRegionItStaysInsideTheDisplayAndOffTheRegion) {
  // Regions lie on a 60 pixel grid and include empty ones and ones that reach the display's far
  // edges. The negative x origin makes a mix-up of display and absolute coordinates show, and
  // scale 0.5 must behave as 1.
  for (const double scale : {1.0, 2.0, 0.5}) {
    const DisplayInfo d = overlay_display(-500, 300, 1920, 1080, scale);
    const OverlayMetrics m = overlay_metrics(scale);
    for (std::uint32_t x = 0; x < 1920; x += 60)
      for (std::uint32_t w = 0; x + w <= 1920; w += 60)
        for (std::uint32_t y = 0; y < 1080; y += 60)
          for (std::uint32_t h = 0; y + h <= 1080; h += 60) {
            const OverlayRegion region{x, y, w, h};
            const HudPlacement at = place_scroll_capture_hud(d, region, m.hud_width, m.hud_height);
            const PixelRect hud{at.x, at.y, m.hud_width, m.hud_height};
            const auto cover = hud_cover_in_region(d, region, hud);
            // Over the region covering it is expected, and the margins may not hold on a small
            // display, so the assertions below apply to the four outside places only.
            if (at.side == HudSide::OverRegion) continue;
            ASSERT_FALSE(cover) << x << "," << y << " " << w << "x" << h << " " << side_name(at.side);
            // One operand is widened to 64 bits before the sum. In 32 bits the signed origin would
            // turn unsigned: -500 + 10 would become 4294966806 and the comparison would mean
            // nothing.
            ASSERT_GE(at.x, d.origin_x + std::int64_t{m.margin});
            ASSERT_GE(at.y, d.origin_y + std::int64_t{m.margin});
            ASSERT_LE(std::int64_t{at.x} + m.hud_width, d.origin_x + std::int64_t{d.width} - m.margin);
            ASSERT_LE(std::int64_t{at.y} + m.hud_height, d.origin_y + std::int64_t{d.height} - m.margin);
          }
  }
}

// The HUD is absolute and the answer is relative to the region, so both the display's origin and
// the region's offset come off: 3430 - 1920 - 100 = 1410.
TEST(HudCover, IsTheHudClippedToTheRegionInTheRegionsCoordinates) {
  struct Case {
    std::string name;
    DisplayInfo display;
    OverlayRegion region;
    PixelRect hud;
    std::optional<OverlayRegion> want;
  };
  // Edges are half open. A HUD at y 160 with height 40 ends at 200, where the region begins, and
  // covers nothing; at y 161 it covers one row. In the largest case the HUD starts 2147483647 -
  // 2147483000 - 600 = 47 columns into the region, and the width is cut to 4294966000 - 47 =
  // 4294965953, which needs sums wider than 32 bits.
  const std::vector<Case> cases = {
      {"full display", full_hd(), {0, 0, 1920, 1080}, {1510, 10, 400, 40}, OverlayRegion{1510, 10, 400, 40}},
      {"second display", overlay_display(1920, 0, 1920, 1080, 1.0), {100, 0, 1820, 1080}, {3430, 10, 400, 40},
       OverlayRegion{1410, 10, 400, 40}},
      {"partly over", full_hd(), {0, 0, 1700, 1080}, {1510, 10, 400, 40}, OverlayRegion{1510, 10, 190, 40}},
      {"above, clear of the region", full_hd(), {100, 200, 800, 600}, {300, 147, 400, 40}, std::nullopt},
      {"touching the region's top edge", full_hd(), {100, 200, 800, 600}, {300, 160, 400, 40}, std::nullopt},
      {"one row into the region", full_hd(), {100, 200, 800, 600}, {300, 161, 400, 40}, OverlayRegion{200, 0, 400, 1}},
      {"largest values", overlay_display(2147483000, 0, kU32Max, 100, 1.0), {600, 0, 4294966000, 100},
       {kI32Max, 0, kU32Max, 40}, OverlayRegion{47, 0, 4294965953, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hud_cover_in_region(c.display, c.region, c.hud), c.want);
  }
  // A full-display region at scale 2 puts the placed HUD into its frames at the top-right corner.
  const DisplayInfo d = overlay_display(0, 0, 3840, 2160, 2.0);
  // Placement and cover are chained here: x is 3840 - 800 - 20 = 3020 and y is the margin 20, and
  // as region and display share their origin the cover has the same numbers.
  const HudPlacement at = place_scroll_capture_hud(d, {0, 0, 3840, 2160}, 800, 80);
  EXPECT_EQ(hud_cover_in_region(d, {0, 0, 3840, 2160}, {at.x, at.y, 800, 80}), (OverlayRegion{3020, 20, 800, 80}));
}

// One expected strip in absolute pixels. The rectangle is given for hidden strips too, because
// they are still positioned.
struct StripWant {
  std::int32_t x, y;
  std::uint32_t w, h;
  bool shown;
};

// Compares all four strips by index, so the order top, right, bottom, left is part of what is
// checked: names, kBorderSides and each want array must agree on it.
void expect_strips(const DisplayInfo& display, const OverlayRegion& region, const std::array<StripWant, 4>& want) {
  const auto got = scroll_capture_border_strips(display, region);
  const char* names[] = {"top", "right", "bottom", "left"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(got[i].side, kBorderSides[i]);
    EXPECT_EQ(got[i].rect, (PixelRect{want[i].x, want[i].y, want[i].w, want[i].h}));
    EXPECT_EQ(got[i].shown, want[i].shown);
  }
}

// With thickness 3, a strip is shown only if 3 free pixels lie on its side. The region at x 2 has
// two, so its left strip is hidden and sits at x 2, and the top strip starts there too with width
// 800 + 3 = 803. At x 3 the left strip fits and the top one grows to 806.
TEST(BorderStrips, SitOutsideTheRegionOrOnItsEdgeRowsWithoutRoom) {
  struct Case {
    std::string name;
    DisplayInfo display;
    OverlayRegion region;
    std::array<StripWant, 4> want;  // top, right, bottom, left
  };
  const DisplayInfo hd = full_hd();
  const DisplayInfo max_at_zero = overlay_display(2147483000, 0, kU32Max, kU32Max, 1.0);
  const DisplayInfo max_at_min = overlay_display(kI32Min, kI32Min, kU32Max, kU32Max, 1.0);
  // Strips include the corners where the neighbouring side has room, so a one pixel region gets
  // strips 1 + 3 + 3 = 7 long. Length does not fall below the thickness, as the 2 by 2 display
  // shows. One column short at the right means 1118 + 800 = 1918, and the hidden strip moves
  // inside to 1918 - 3 = 1915.
  const std::vector<Case> cases = {
      {"middle",
       hd,
       {100, 200, 800, 600},
       {{{97, 197, 806, 3, true}, {900, 197, 3, 606, true}, {97, 800, 806, 3, true}, {97, 197, 3, 606, true}}}},
      {"full display",
       hd,
       {0, 0, 1920, 1080},
       {{{0, 0, 1920, 3, false}, {1917, 0, 3, 1080, false}, {0, 1077, 1920, 3, false}, {0, 0, 3, 1080, false}}}},
      {"left edge",
       hd,
       {0, 200, 800, 600},
       {{{0, 197, 803, 3, true}, {800, 197, 3, 606, true}, {0, 800, 803, 3, true}, {0, 197, 3, 606, false}}}},
      {"two columns from the left edge",
       hd,
       {2, 200, 800, 600},
       {{{2, 197, 803, 3, true}, {802, 197, 3, 606, true}, {2, 800, 803, 3, true}, {2, 197, 3, 606, false}}}},
      {"three columns from the left edge",
       hd,
       {3, 200, 800, 600},
       {{{0, 197, 806, 3, true}, {803, 197, 3, 606, true}, {0, 800, 806, 3, true}, {0, 197, 3, 606, true}}}},
      {"one column short of room at the right",
       hd,
       {1118, 200, 800, 600},
       {{{1115, 197, 803, 3, true}, {1915, 197, 3, 606, false}, {1115, 800, 803, 3, true}, {1115, 197, 3, 606, true}}}},
      {"exactly room at the right",
       hd,
       {1117, 200, 800, 600},
       {{{1114, 197, 806, 3, true}, {1917, 197, 3, 606, true}, {1114, 800, 806, 3, true}, {1114, 197, 3, 606, true}}}},
      {"bottom edge",
       hd,
       {100, 480, 800, 600},
       {{{97, 477, 806, 3, true}, {900, 477, 3, 603, true}, {97, 1077, 806, 3, false}, {97, 477, 3, 603, true}}}},
      {"top edge",
       hd,
       {100, 0, 800, 600},
       {{{97, 0, 806, 3, false}, {900, 0, 3, 603, true}, {97, 600, 806, 3, true}, {97, 0, 3, 603, true}}}},
      {"one pixel",
       hd,
       {500, 500, 1, 1},
       {{{497, 497, 7, 3, true}, {501, 497, 3, 7, true}, {497, 501, 7, 3, true}, {497, 497, 3, 7, true}}}},
      {"empty region at the corner",
       hd,
       {0, 0, 0, 0},
       {{{0, 0, 3, 3, false}, {0, 0, 3, 3, true}, {0, 0, 3, 3, true}, {0, 0, 3, 3, false}}}},
      {"display thinner than a strip",
       overlay_display(0, 0, 2, 2, 1.0),
       {0, 0, 2, 2},
       {{{0, 0, 3, 3, false}, {0, 0, 3, 3, false}, {0, 0, 3, 3, false}, {0, 0, 3, 3, false}}}},
      {"scale 2 on a display up and left",
       overlay_display(-3840, -100, 3840, 2160, 2.0),
       {100, 200, 800, 600},
       {{{-3746, 94, 812, 6, true}, {-2940, 94, 6, 612, true}, {-3746, 700, 812, 6, true}, {-3746, 94, 6, 612, true}}}},
      {"scale 0.5 counts as 1",
       full_hd(0.5),
       {100, 200, 800, 600},
       {{{97, 197, 806, 3, true}, {900, 197, 3, 606, true}, {97, 800, 806, 3, true}, {97, 197, 3, 606, true}}}},
      {"positions capped at the signed maximum",
       max_at_zero,
       {4294967290, 4294967290, 5, 5},
       {{{kI32Max, kI32Max, 8, 3, true},
         {kI32Max, kI32Max, 3, 8, false},
         {kI32Max, kI32Max, 8, 3, false},
         {kI32Max, kI32Max, 3, 8, true}}}},
      {"the last pixels of the largest display",
       max_at_min,
       {4294967290, 4294967290, 5, 5},
       {{{2147483639, 2147483639, 8, 3, true},
         {kI32Max, 2147483639, 3, 8, false},
         {2147483639, kI32Max, 8, 3, false},
         {2147483639, 2147483639, 3, 8, true}}}},
      {"region past the pixel range saturates",
       max_at_min,
       {kU32Max, kU32Max, 10, 10},
       {{{2147483644, 2147483644, 3, 3, true},
         {kI32Max, 2147483644, 3, 3, false},
         {2147483644, kI32Max, 3, 3, false},
         {2147483644, 2147483644, 3, 3, true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_strips(c.display, c.region, c.want);
  }
}

// Over every region of a small display: a shown strip stays on the display and off the region (the
// region's stream never sees it), and with all four shown they cover exactly the ring of thickness
// t around the region.
TEST(BorderStrips, ShownStripsNeverTouchTheRegionAndCloseTheFrame) {
  // Small enough to try every region, yet large enough for four shown strips at scale 2: thickness
  // 6 on both sides leaves 17 - 12 = 5 columns and 13 - 12 = 1 row for the region.
  constexpr std::uint32_t kW = 17;
  constexpr std::uint32_t kH = 13;
  for (const double scale : {1.0, 2.0, 0.5}) {
    const DisplayInfo d = overlay_display(-7, 5, kW, kH, scale);
    const std::int64_t t = overlay_metrics(scale).border;
    for (std::uint32_t x = 0; x <= kW; ++x)
      for (std::uint32_t w = 0; x + w <= kW; ++w)
        for (std::uint32_t y = 0; y <= kH; ++y)
          for (std::uint32_t h = 0; y + h <= kH; ++h) {
            const auto strips = scroll_capture_border_strips(d, {x, y, w, h});
            // One cell per display pixel, row by row. A cell is set, not counted, because strips
            // may overlap in the corners.
            std::vector<int> covered(std::size_t{kW} * kH, 0);
            bool all_shown = true;
            for (const BorderStrip& s : strips) {
              all_shown = all_shown && s.shown;
              if (!s.shown) continue;
              for (std::int64_t py = s.rect.y - d.origin_y; py < s.rect.y - d.origin_y + s.rect.height; ++py)
                for (std::int64_t px = s.rect.x - d.origin_x; px < s.rect.x - d.origin_x + s.rect.width; ++px) {
                  // The bounds check comes before the write below, since a pixel off the display
                  // would index outside the vector.
                  ASSERT_TRUE(px >= 0 && px < kW && py >= 0 && py < kH) << x << "," << y << " " << w << "x" << h;
                  const bool in_region = px >= x && px < x + w && py >= y && py < y + h;
                  ASSERT_FALSE(in_region) << x << "," << y << " " << w << "x" << h;
                  covered[py * kW + px] = 1;
                }
            }
            // A hidden strip leaves a side of the frame open, so the ring is compared only when
            // all four are shown.
            if (!all_shown) continue;
            for (std::int64_t py = 0; py < kH; ++py)
              for (std::int64_t px = 0; px < kW; ++px) {
                // Equality works both ways: a gap in the ring fails, and so does a covered pixel
                // outside it. For an empty region the ring is the whole box of 2t by 2t.
                const bool in_ring = px >= x - t && px < x + w + t && py >= y - t && py < y + h + t &&
                                     !(px >= x && px < x + w && py >= y && py < y + h);
                ASSERT_EQ(covered[py * kW + px] == 1, in_ring) << x << "," << y << " " << w << "x" << h << " at "
                                                               << px << "," << py;
              }
          }
  }
}

}  // namespace
}  // namespace tova::scroll
