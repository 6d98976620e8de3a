// The region move step of a scrolling capture: the region moves toward the oldest queued target by
// at most a third of its height, its windows follow, the stream restarts for the new rectangle, and
// the first still view is checked against the view before the move; the rows it reveals are
// appended without an overlap search. Also what every frame of the capture goes through first: the
// HUD's part over the region blanked out, so neither the stitcher nor a move ever sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/display_capture.h"
#include "scroll_capture/overlay_geometry.h"
#include "scroll_capture/overlay_windows.h"
#include "scroll_capture/session.h"
#include "scroll_capture/stitcher.h"

namespace tova::scroll {

// Settle drain without automatic steps, and what is added to the step threshold after one.
inline constexpr std::chrono::milliseconds kScrollSettleDrain{420};
inline constexpr std::chrono::seconds kScrollMoveStillWait{3};

// Sets the pixels of `mask` (frame coordinates, clipped to the frame) to (0, 0, 0, 0).
void blank_scroll_frame_area(RgbaFrame& frame, const OverlayRegion& mask);

// The HUD's cover as the stitcher's masked area.
std::optional<MaskedArea> scroll_masked_area(const std::optional<OverlayRegion>& hud_mask);

// A frame of the stream as the capture uses it: RGBA, the HUD's cover blanked.
Result<std::optional<RgbaFrame>, ScreenCaptureError> wait_scroll_capture_frame(
    DisplayCaptureStream& stream, std::chrono::nanoseconds timeout, const std::optional<OverlayRegion>& hud_mask);

// The HUD's part over the region, in the region's frames; none when it covers nothing.
std::optional<OverlayRegion> scroll_capture_hud_mask(const DisplayInfo& display, const CaptureRegionRequest& region,
                                                     const std::optional<ScrollCaptureHud>& hud);

// Moves the session's border and HUD windows to `region`: none when the manager no longer holds
// `capture_id` with a HUD record, or a window call failed (nothing done); else the HUD as placed
// (none without a HUD window or window host).
std::optional<std::optional<ScrollCaptureHud>> follow_region_with_scroll_capture_overlays(
    const ScrollCaptureApp& app, ScrollCaptureManager& manager, std::string_view capture_id,
    const CaptureRegionRequest& region);

// How long the view settles before the first move, and the drain before saving: 420 ms, or the
// step threshold + 420 ms after an automatic step.
std::chrono::nanoseconds scroll_capture_drain_time(const ScrollCaptureControl& control,
                                                   const std::optional<MonoInstant>& last_step_at);

// Whether still frame `f` is `base` shifted by `delta` rows (positive: the region moved down), by
// a sampled mean channel difference ≤ 5 with at most 10 % of differences ≥ 13. False when the
// sizes differ or the overlap is under `band_height` rows.
bool scroll_move_view_matches(const RgbaFrame& base, const RgbaFrame& f, std::int64_t delta,
                              std::uint32_t band_height);

// The loop's state the step works on.
struct RegionMoveState {
  bool& moving;
  std::unique_ptr<DisplayCaptureStream>& stream;
  ScrollStitcher& stitcher;
  ScrollCaptureControl& control;
  std::optional<RgbaFrame>& paused_frame;
  const std::optional<MonoInstant>& last_step_at;
  const ScrollCaptureApp& app;
  ScrollCaptureManager& manager;
  std::string_view capture_id;
  const DisplayInfo& display;                   // the region's display
  CaptureRegionRequest& region;                 // display pixels; replaced after a move
  std::optional<OverlayRegion>& hud_mask;       // follows the HUD
  std::uint32_t target = 0;
};

struct RegionMoveResult {
  enum class Kind : std::uint8_t { Done, Blocked } kind = Kind::Done;
  // Done: 0 the result grew, 1 moved over rows already captured, 2 nothing moved.
  std::uint32_t value = 0;
  // Blocked: capture_limit_reached, frame_source_lost or low_match_confidence.
  ScrollCapturePartialReason code = ScrollCapturePartialReason::LowMatchConfidence;
  bool operator==(const RegionMoveResult&) const = default;
};

RegionMoveResult run_region_move_step(RegionMoveState& state);

}  // namespace tova::scroll
