// Where the windows of a scrolling capture go on the live screen: the HUD's size and place beside
// (or, without room, over) the capture region, and the four thin border strips around it. Pure
// arithmetic in physical pixels; no input, however large, overflows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/display_capture.h"
#include "platform/window_host.h"

namespace tova::scroll {

// A capture region in physical pixels, relative to its display's top-left corner.
struct OverlayRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverlayRegion&) const = default;
};

// The HUD's page is laid out for this many points.
inline constexpr double kHudWidthPoints = 400;
inline constexpr double kHudHeightPoints = 40;

// The sizes that follow from a display's scale factor, in physical pixels. The scale never counts
// below 1: a low-density display keeps the windows at their point sizes.
struct OverlayMetrics {
  double scale = 1.0;  // max(scale factor, 1); 1 for a factor that is not a number
  std::uint32_t hud_width = 0;
  std::uint32_t hud_height = 0;
  std::uint32_t margin = 0;  // between the HUD and the display's edges
  std::uint32_t gap = 0;     // between the HUD and the region
  std::uint32_t border = 0;  // the strips' thickness
  bool operator==(const OverlayMetrics&) const = default;
};

OverlayMetrics overlay_metrics(double scale_factor);

// round(value) half away from zero, clamped into 0 … 4294967295 (a NaN gives 0).
std::uint32_t round_overlay_pixels(double value);

// Which side of the region the HUD took, in the order they are tried.
enum class HudSide : std::uint8_t { Above, Below, Right, Left, OverRegion };

struct HudPlacement {
  std::int32_t x = 0;  // the HUD's top-left corner in physical desktop pixels
  std::int32_t y = 0;
  HudSide side = HudSide::Above;
  bool operator==(const HudPlacement&) const = default;
};

// The first place that fits a `width` × `height` HUD: above the region, below it, right of it,
// left of it (each centred on the region, or level with its top, and kept a margin inside the
// display), else over the region at the display's top-right corner.
HudPlacement place_scroll_capture_hud(const DisplayInfo& display, const OverlayRegion& region, std::uint32_t width,
                                      std::uint32_t height);

// The part of a HUD at `hud` (desktop pixels) that lies over the region, relative to the region's
// top-left corner (the coordinates of the region's frames); none when it covers nothing.
std::optional<OverlayRegion> hud_cover_in_region(const DisplayInfo& display, const OverlayRegion& region,
                                                 const PixelRect& hud);

// The border strips, always in this order.
enum class BorderSide : std::uint8_t { Top, Right, Bottom, Left };
inline constexpr std::array<BorderSide, 4> kBorderSides{BorderSide::Top, BorderSide::Right, BorderSide::Bottom,
                                                        BorderSide::Left};

struct BorderStrip {
  BorderSide side = BorderSide::Top;
  PixelRect rect;  // physical desktop pixels
  // Whether the strip lies outside the region. One without room sits on the region's first or last
  // rows or columns and stays hidden: the stream of the region would show it.
  bool shown = false;
  bool operator==(const BorderStrip&) const = default;
};

// The strips close the frame at the corners: the top and bottom ones run from the left strip's
// left edge to the right strip's right edge.
std::array<BorderStrip, 4> scroll_capture_border_strips(const DisplayInfo& display, const OverlayRegion& region);

}  // namespace tova::scroll
