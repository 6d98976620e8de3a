// The windows of a scrolling capture on the shell's window host: the HUD (the control bar) and the
// four border strips around the capture region, their opening, visibility check, following the
// region, and the teardown of every capture window. Each call waits for the host's main loop; the
// caller holds no lock across them. Windows are found by label every time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config/labels.h"
#include "app_config/window_definition.h"
#include "core/result.h"
#include "platform/display_capture.h"
#include "platform/window_host.h"
#include "scroll_capture/overlay_geometry.h"

namespace tova::scroll {

// The names of the windows in messages.
inline constexpr std::string_view kScrollCaptureHudName = "滚动截图控制条";
inline constexpr std::string_view kScrollCaptureBorderName = "滚动截图范围边框";

// The border labels in the order they are always handled: top, right, bottom, left (the window
// labels are those of app_config/labels.h).
std::span<const std::string_view, 4> scroll_capture_border_labels();
std::string_view scroll_capture_border_label(BorderSide side);

// The HUD's window: 400 × 40 points at least and not resizable, opaque dark, undecorated, above the
// others on every workspace, hidden and unfocused at creation but focusable; placed afterwards.
WindowDefinition scroll_capture_hud_definition(std::string_view language);
// A border strip's window at the strip's place and size in points (pixels ÷ max(scale, 1)):
// opaque blue, never focusable, no shadow, otherwise as the HUD.
WindowDefinition scroll_capture_border_definition(const BorderStrip& strip, double scale_factor,
                                                  std::string_view language);

// The HUD as shown: its top-left corner and outer size in physical desktop pixels, and where it
// went. Over the region (HudSide::OverRegion) it is in the region's frames: hud_cover_in_region.
struct ScrollCaptureHud {
  PixelRect rect;
  HudSide side = HudSide::Above;
  bool operator==(const ScrollCaptureHud&) const = default;
};

// Destroys a HUD left from an earlier confirmation, builds the hidden HUD, places and sizes it in
// pixels, places it again by the outer size the window reports, shows it and checks that it is
// visible. Errors are the messages of recoverable window failures; a window that was built is
// destroyed again before one is returned.
Result<ScrollCaptureHud, std::string> create_scroll_capture_hud(WindowHost& host, const DisplayInfo& display,
                                                                const OverlayRegion& region,
                                                                std::string_view language);

// Closes any border windows, then opens the four strips in order, each taking mouse input, placed,
// sized and, when it lies outside the region, shown and checked visible. The first failure closes
// every border window and is written to standard error as one line; the capture goes on without
// borders.
void open_scroll_capture_borders(WindowHost& host, const DisplayInfo& display, const OverlayRegion& region,
                                 std::string_view language);

// Fails with "无法确认窗口状态：" + the host's text when the question fails, with `name` +
// "未进入可见状态" when the window is not visible.
Status<std::string> ensure_window_visible(WindowHost& host, std::string_view label, std::string_view name);

// Destroys the window when one has the label; errors are ignored.
void destroy_window_by_label(WindowHost& host, std::string_view label);

// When the window exists: lets the mouse through it, hides it, destroys it, each step's error
// ignored.
void close_scroll_capture_window(WindowHost& host, std::string_view label);
// close_scroll_capture_window for each border label in order.
void close_scroll_capture_borders(WindowHost& host);
// The HUD, then the borders.
void close_scroll_capture_hud_and_borders(WindowHost& host);
// The selector by its label, then every open window labelled as the HUD or a border strip.
void close_scroll_capture_windows(WindowHost& host);

// Moves (never resizes) the border windows that exist to the strips of `region`, showing a strip
// that now lies outside the region and hiding one that no longer does, then places the HUD, when it
// exists, by its outer size. Answers the HUD as placed (none without a HUD window). The first
// failing window call ends the update (windows not reached stay where they are) with the host's
// text: the update was not done.
Result<std::optional<ScrollCaptureHud>, std::string> move_scroll_capture_overlays(WindowHost& host,
                                                                                  const DisplayInfo& display,
                                                                                  const OverlayRegion& region);

}  // namespace tova::scroll
