/*
 * Turns a display, a capture region and a scale factor into window rectangles, keeping no state
 * between calls. overlay_metrics derives the sizes that follow from the scale, and both the HUD
 * placement and the border strips start from it. Strips are worked out in display-relative
 * unsigned pixels with saturating sums, then shifted by the display's origin; the HUD is worked
 * out in signed 64-bit desktop coordinates and narrowed once at the end. hud_cover_in_region goes
 * the other way, from a desktop rectangle back to region coordinates.
 */
#include "scroll_capture/overlay_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tova::scroll {
namespace {

constexpr std::uint32_t kOverlayU32Max = std::numeric_limits<std::uint32_t>::max();
// Both limits are 64-bit so that they compare directly with 64-bit sums before anything is
// narrowed.
constexpr std::int64_t kOverlayI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kOverlayI32Min = std::numeric_limits<std::int32_t>::min();

// The test subtracts because a + b would already have wrapped: 4294967295 + 2 stays 4294967295
// instead of becoming 1.
std::uint32_t overlay_add_sat(std::uint32_t a, std::uint32_t b) { return a > kOverlayU32Max - b ? kOverlayU32Max : a + b; }
std::uint32_t overlay_sub_sat(std::uint32_t a, std::uint32_t b) { return a < b ? 0 : a - b; }

std::int32_t overlay_clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kOverlayI32Min, kOverlayI32Max));
}

// A display origin plus an offset inside it; never below the origin, so only the top needs a cap.
std::int32_t overlay_desktop(std::int32_t origin, std::uint32_t offset) {
  // The origin is widened before the sum. In 32 bits the signed origin would turn unsigned, and
  // −1920 + 100 would no longer give −1820.
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{origin} + offset, kOverlayI32Max));
}

// The edges of the strips on the display, before the display's origin is added.
struct BorderEdges {
  std::uint32_t left_x, right_x, top_y, bottom_y;  // each strip's first column or row
  std::uint32_t x0, y0;                            // where the long strips start
  std::uint32_t h_span, v_span;                    // their lengths
  bool left_room, right_room, top_room, bottom_room;
};

// With t = 3, a region 800 wide at x = 100 on a 1920-wide display gives left_x 97, right_x 900 and
// h_span 806, which is the width plus a strip on each side.
BorderEdges overlay_border_edges(const DisplayInfo& display, const OverlayRegion& region, std::uint32_t t) {
  const std::uint32_t dw = display.width;
  const std::uint32_t dh = display.height;
  const std::uint32_t right = overlay_add_sat(region.x, region.width);
  const std::uint32_t bottom = overlay_add_sat(region.y, region.height);
  BorderEdges e{};
  e.left_x = region.x >= t ? region.x - t : region.x;
  // A strip that would cross the display's edge moves onto the region's last t columns: for a
  // region ending at 1920 with t = 3, right_x is 1917.
  e.right_x = overlay_add_sat(right, t) <= dw ? right : overlay_sub_sat(right, t);
  e.top_y = region.y >= t ? region.y - t : region.y;
  e.bottom_y = overlay_add_sat(bottom, t) <= dh ? bottom : overlay_sub_sat(bottom, t);
  // The right strip can start before the left one when display and region are only a few pixels
  // wide: x = 2, width = 1, t = 3 and dw = 4 give left_x 2 and right_x 0.
  e.x0 = std::min(e.left_x, e.right_x);
  const std::uint32_t x1 = std::min(overlay_add_sat(e.right_x, t), dw);
  // The lower bound t keeps the length positive for a region beyond the display, where x1 is
  // capped at dw and falls left of x0.
  e.h_span = std::max(overlay_sub_sat(x1, e.x0), t);
  e.y0 = std::min(e.top_y, e.bottom_y);
  const std::uint32_t y1 = std::min(overlay_add_sat(e.bottom_y, t), dh);
  e.v_span = std::max(overlay_sub_sat(y1, e.y0), t);
  // Room is counted without saturation: a strip pushed past the end of the pixel range has none.
  e.left_room = region.x >= t;
  e.top_room = region.y >= t;
  e.right_room = std::uint64_t{region.x} + region.width + t <= dw;
  e.bottom_room = std::uint64_t{region.y} + region.height + t <= dh;
  return e;
}

}  // namespace

std::uint32_t round_overlay_pixels(double value) {
  // std::clamp lets a NaN through, and converting one to an integer is undefined, so it is caught
  // first. Infinities are left to the clamp.
  if (std::isnan(value)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, static_cast<double>(kOverlayU32Max)));
}

OverlayMetrics overlay_metrics(double scale_factor) {
  OverlayMetrics m;
  // Written so that a NaN factor counts as 1.
  m.scale = scale_factor > 1.0 ? scale_factor : 1.0;
  // At scale 1.5 the HUD is 600 × 60, the margin 15, and gap and border are both 4.5 rounded to 5.
  m.hud_width = round_overlay_pixels(kHudWidthPoints * m.scale);
  m.hud_height = round_overlay_pixels(kHudHeightPoints * m.scale);
  m.margin = round_overlay_pixels(10 * m.scale);
  m.gap = std::max<std::uint32_t>(round_overlay_pixels(3 * m.scale), 2);
  m.border = std::max<std::uint32_t>(round_overlay_pixels(3 * m.scale), 2);
  return m;
}

HudPlacement place_scroll_capture_hud(const DisplayInfo& display, const OverlayRegion& region, std::uint32_t width,
                                      std::uint32_t height) {
  // Every term is at most a few times 2^32: 64 bits hold every sum below.
  const OverlayMetrics metrics = overlay_metrics(display.scale_factor);
  const std::int64_t m = metrics.margin;
  const std::int64_t g = metrics.gap;
  const std::int64_t w = width;
  const std::int64_t h = height;
  const std::int64_t dx = display.origin_x;
  const std::int64_t dy = display.origin_y;
  const std::int64_t rl = dx + region.x;
  const std::int64_t rt = dy + region.y;
  const std::int64_t rr = rl + region.width;
  const std::int64_t rb = rt + region.height;
  // A region may run past its display; the room right of it or below it is then negative and fails
  // the tests further down, where an unsigned difference would look like plenty.
  const std::int64_t dr = dx + display.width;
  const std::int64_t db = dy + display.height;

  const std::int64_t min_x = dx + m;
  const std::int64_t max_x = dr - m - w;
  // std::clamp needs its lower bound to be no greater than its upper one, so a HUD too wide for
  // the display less two margins goes to the left margin instead.
  const std::int64_t centred_x =
      max_x >= min_x ? std::clamp(rl + (std::int64_t{region.width} - w) / 2, min_x, max_x) : min_x;
  const std::int64_t min_y = dy + m;
  const std::int64_t max_y = db - m - h;
  const std::int64_t side_y = max_y >= min_y ? std::clamp(rt + m, min_y, max_y) : min_y;

  std::int64_t x = max_x;
  std::int64_t y = dy + m;
  HudSide side = HudSide::OverRegion;
  // At scale 1 a 40-pixel HUD needs 3 + 20 + 40 = 63 rows above the region. With exactly 63 it
  // lands at row 10, one margin below the display's top and 13 pixels clear of the region.
  if (std::int64_t{region.y} >= g + 2 * m + h) {
    x = centred_x, y = rt - g - m - h, side = HudSide::Above;
  } else if (db - rb >= g + 2 * m + h) {
    x = centred_x, y = rb + g + m, side = HudSide::Below;
  } else if (dr - rr >= w + g + 2 * m) {
    x = rr + g + m, y = side_y, side = HudSide::Right;
  } else if (std::int64_t{region.x} >= w + g + 2 * m) {
    x = rl - g - m - w, y = side_y, side = HudSide::Left;
  }
  return HudPlacement{overlay_clamp_i32(x), overlay_clamp_i32(y), side};
}

std::optional<OverlayRegion> hud_cover_in_region(const DisplayInfo& display, const OverlayRegion& region,
                                                 const PixelRect& hud) {
  const std::int64_t rl = std::int64_t{display.origin_x} + region.x;
  const std::int64_t rt = std::int64_t{display.origin_y} + region.y;
  const std::int64_t left = std::max<std::int64_t>(rl, hud.x);
  const std::int64_t top = std::max<std::int64_t>(rt, hud.y);
  const std::int64_t right = std::min<std::int64_t>(rl + region.width, std::int64_t{hud.x} + hud.width);
  const std::int64_t bottom = std::min<std::int64_t>(rt + region.height, std::int64_t{hud.y} + hud.height);
  // Rectangles that merely touch share no pixels and count as no cover, as does an empty region or
  // HUD.
  if (right <= left || bottom <= top) return std::nullopt;
  // Inside the region, so every value fits its 32 bits.
  return OverlayRegion{static_cast<std::uint32_t>(left - rl), static_cast<std::uint32_t>(top - rt),
                       static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

std::array<BorderStrip, 4> scroll_capture_border_strips(const DisplayInfo& display, const OverlayRegion& region) {
  // For an 800 × 600 region at (100, 100) with t = 3 and the origin at 0, the top strip is 806 × 3
  // at (97, 97) and the right one 3 × 606 at (900, 97). A strip without room still gets a
  // rectangle.
  const std::uint32_t t = overlay_metrics(display.scale_factor).border;
  const BorderEdges e = overlay_border_edges(display, region, t);
  const std::int32_t dx = display.origin_x;
  const std::int32_t dy = display.origin_y;
  return {
      BorderStrip{BorderSide::Top, PixelRect{overlay_desktop(dx, e.x0), overlay_desktop(dy, e.top_y), e.h_span, t},
                  e.top_room},
      BorderStrip{BorderSide::Right, PixelRect{overlay_desktop(dx, e.right_x), overlay_desktop(dy, e.y0), t, e.v_span},
                  e.right_room},
      BorderStrip{BorderSide::Bottom,
                  PixelRect{overlay_desktop(dx, e.x0), overlay_desktop(dy, e.bottom_y), e.h_span, t}, e.bottom_room},
      BorderStrip{BorderSide::Left, PixelRect{overlay_desktop(dx, e.left_x), overlay_desktop(dy, e.y0), t, e.v_span},
                  e.left_room},
  };
}

}  // namespace tova::scroll
