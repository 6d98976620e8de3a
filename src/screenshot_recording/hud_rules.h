// What a recording snapshot asks of the heads-up display window: whether it is shown, its size,
// where it is first placed, and where a resized window goes so that its right and top edges stay
// while it remains inside the work area.
#pragma once

#include <cstdint>

namespace tova {

struct RecordingHudSnapshot;

// Logical points.
struct RecordingHudSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RecordingHudSize&) const = default;
};

// Physical pixels.
struct HudPixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const HudPixelSize&) const = default;
};
struct HudPixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const HudPixelPoint&) const = default;
};
// A monitor's work area in physical pixels.
struct HudWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shown exactly when the phase is not "idle" (byte for byte), `hudVisible` is set, and not both
// `hideOnCapture` and `capturePending` are set.
bool recording_hud_wants_shown(const RecordingHudSnapshot& snapshot);

// Expanded: 452 × (222 + 82 × min(items, 3)); collapsed: 352 × 116.
RecordingHudSize recording_hud_size(const RecordingHudSnapshot& snapshot);

// `size` × `scale`, each rounded half away from zero and limited to 0 … 2^32−1 (not-a-number
// gives 0).
HudPixelSize recording_hud_pixel_size(RecordingHudSize size, double scale);

// The new outer position of a window at `origin` whose inner width was `old_width` and becomes
// `wanted`: the right edge stays, the top stays, then the window is kept inside `area` (its left
// or top edge at the area's when it does not fit).
HudPixelPoint clamp_recording_hud_position(HudPixelPoint origin, std::uint32_t old_width, HudPixelSize wanted,
                                           const HudWorkArea& area);

// Where a new window's outer top-left corner goes on a monitor of scale `scale`: 8 points left of
// the work area's right edge beyond the width (360 collapsed, 460 expanded), 48 points below its
// top. Not limited to the work area.
HudPixelPoint recording_hud_initial_position(const HudWorkArea& area, double scale, bool expanded);

}  // namespace tova
