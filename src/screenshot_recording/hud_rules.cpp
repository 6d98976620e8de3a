#include "screenshot_recording/hud_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "screenshot_recording/hud_state.h"

namespace tova {
namespace {

constexpr std::uint32_t kExpandedWidth = 452;
constexpr std::uint32_t kExpandedBaseHeight = 222;
constexpr std::uint32_t kItemRowHeight = 82;
constexpr std::size_t kRowsShown = 3;
constexpr std::uint32_t kCollapsedWidth = 352;
constexpr std::uint32_t kCollapsedHeight = 116;
// From the work area's right edge to the window's left edge: the width plus an 8-point margin.
constexpr double kRightInsetExpanded = 460;
constexpr double kRightInsetCollapsed = 360;
constexpr double kTopInset = 48;

std::uint32_t to_pixel_extent(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;  // also not-a-number
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Toward zero, saturating at the 32-bit limits; not-a-number gives 0.
std::int32_t truncate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Positions are computed wide and saturated into the window system's 32-bit coordinates.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool recording_hud_wants_shown(const RecordingHudSnapshot& snapshot) {
  return snapshot.phase != "idle" && snapshot.hud_visible && !(snapshot.hide_on_capture && snapshot.capture_pending);
}

RecordingHudSize recording_hud_size(const RecordingHudSnapshot& snapshot) {
  if (!snapshot.hud_expanded) return {kCollapsedWidth, kCollapsedHeight};
  const auto rows = static_cast<std::uint32_t>(std::min(snapshot.items.size(), kRowsShown));
  return {kExpandedWidth, kExpandedBaseHeight + kItemRowHeight * rows};
}

HudPixelSize recording_hud_pixel_size(RecordingHudSize size, double scale) {
  return {to_pixel_extent(size.width * scale), to_pixel_extent(size.height * scale)};
}

HudPixelPoint clamp_recording_hud_position(HudPixelPoint origin, std::uint32_t old_width, HudPixelSize wanted,
                                           const HudWorkArea& area) {
  const std::int64_t x = std::int64_t{origin.x} + old_width - wanted.width;
  const std::int64_t y = origin.y;
  const std::int64_t x_max = std::int64_t{area.x} + std::max<std::int64_t>(std::int64_t{area.width} - wanted.width, 0);
  const std::int64_t y_max = std::int64_t{area.y} + std::max<std::int64_t>(std::int64_t{area.height} - wanted.height, 0);
  return {saturate_i32(std::clamp<std::int64_t>(x, area.x, x_max)),
          saturate_i32(std::clamp<std::int64_t>(y, area.y, y_max))};
}

HudPixelPoint recording_hud_initial_position(const HudWorkArea& area, double scale, bool expanded) {
  const double inset = expanded ? kRightInsetExpanded : kRightInsetCollapsed;
  const std::int64_t x = std::int64_t{area.x} + area.width - truncate_to_i32(scale * inset);
  const std::int64_t y = std::int64_t{area.y} + truncate_to_i32(scale * kTopInset);
  return {saturate_i32(x), saturate_i32(y)};
}

}  // namespace tova
