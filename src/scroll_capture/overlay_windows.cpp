/*
 * Opens, places, shows, moves and closes the HUD window and the four border windows through the
 * WindowHost, at the rectangles the overlay geometry computes. Nothing is remembered here: windows
 * are found again by label, and the host is asked whether they exist and are visible. A new window
 * is opened hidden, positioned, sized, and only then shown and checked; if a step after opening
 * fails, it is destroyed. HUD errors go back to the caller, while a border error removes all the
 * strips and is written to stderr. Closing drops host errors and skips windows that are gone.
 */
#include "scroll_capture/overlay_windows.h"

#include <cstdio>
#include <utility>

#include "app_services/ui_text.h"

namespace tova::scroll {
namespace {

constexpr std::string_view kHudBuildFailed = "创建滚动截图控制条失败：";
constexpr std::string_view kHudShowFailed = "显示滚动截图控制条失败：";
constexpr std::string_view kBorderBuildFailed = "创建滚动截图范围边框失败：";
constexpr std::string_view kBorderShowFailed = "显示滚动截图范围边框失败：";
constexpr std::string_view kVisibilityUnknown = "无法确认窗口状态：";
// Follows a window's name, unlike the prefixes above, which end in a colon because the host's text
// is joined straight on.
constexpr std::string_view kNotVisible = "未进入可见状态";
constexpr std::string_view kBorderFailureLine = "Failed to create scrolling capture boundary: ";

std::string overlay_message(std::string_view prefix, const std::string& host_text) {
  std::string text(prefix);
  text += host_text;
  return text;
}

// What both kinds of window share: the application's page, fixed size, no frame, above everything
// on every workspace, hidden and unfocused until shown, kept out of screen captures where the
// platform can, and taking the first click.
WindowDefinition overlay_window_base(std::string_view label, std::string_view title) {
  WindowDefinition d;
  d.label = std::string(label);
  d.url = WindowPage::app("index.html");
  d.title = std::string(title);
  d.resizable = false;
  // Shown at creation, the window would appear before it has its final place and size.
  d.visible = false;
  d.decorations = false;
  d.always_on_top = true;
  d.focus = false;
  d.content_protected = true;
  d.visible_on_all_workspaces = true;
  d.accept_first_mouse = true;
  return d;
}

// No initialisation script: the page learns its role from its label.
Status<> open_overlay_window(WindowHost& host, const WindowDefinition& definition) {
  WindowOpenRequest request;
  request.label = definition.label;
  request.url = definition.url.path;
  // The request points at the caller's definition, which must stay alive until open_window
  // returns; the callers hold it in a local.
  request.definition = &definition;
  return host.open_window(request);
}

// Places the HUD by the outer size it reports (an undecorated window's outer size is its size).
Result<ScrollCaptureHud, std::string> place_hud_by_outer_size(WindowHost& host, const DisplayInfo& display,
                                                              const OverlayRegion& region) {
  // The reported size decides the place, not the requested one: at scale 1 a HUD reported 60 high
  // needs 83 rows above the region, where 40 would need 63.
  TOVA_TRY(const PixelRect outer, host.geometry(kScrollCaptureHudLabel));
  const HudPlacement at = place_scroll_capture_hud(display, region, outer.width, outer.height);
  TOVA_CHECK(host.set_position(kScrollCaptureHudLabel, at.x, at.y));
  return ScrollCaptureHud{PixelRect{at.x, at.y, outer.width, outer.height}, at.side};
}

// Steps 4-6 of the HUD's creation: first place, size, place by the outer size, show.
Result<ScrollCaptureHud, std::string> show_new_hud(WindowHost& host, const DisplayInfo& display,
                                                   const OverlayRegion& region, const OverlayMetrics& metrics) {
  // This first place relies on the sizes computed from the scale. After set_size the place is
  // worked out again from the size the window really has, and showing comes last so that neither
  // move is seen.
  const HudPlacement first = place_scroll_capture_hud(display, region, metrics.hud_width, metrics.hud_height);
  TOVA_CHECK(host.set_position(kScrollCaptureHudLabel, first.x, first.y));
  TOVA_CHECK(host.set_size(kScrollCaptureHudLabel, metrics.hud_width, metrics.hud_height));
  TOVA_TRY(ScrollCaptureHud placed, place_hud_by_outer_size(host, display, region));
  TOVA_CHECK(host.show(kScrollCaptureHudLabel));
  return placed;
}

// One strip's window, built, placed and, with room outside the region, shown and checked.
Status<std::string> open_one_border(WindowHost& host, const BorderStrip& strip, double scale_factor,
                                    std::string_view language) {
  const std::string_view label = scroll_capture_border_label(strip.side);
  const WindowDefinition definition = scroll_capture_border_definition(strip, scale_factor, language);
  // A failed open leaves no window to remove, so this returns directly; later failures go through
  // fail below, which destroys the window.
  if (auto opened = open_overlay_window(host, definition); !opened)
    return err(overlay_message(kBorderBuildFailed, opened.error()));

  auto fail = [&host, label](std::string message) -> Status<std::string> {
    destroy_window_by_label(host, label);
    return err(std::move(message));
  };
  // The steps run in their own lambda so that an early return from TOVA_CHECK ends up in `placed`
  // and still reaches fail. Written straight into the function, it would leave the window behind.
  auto placed = [&]() -> Status<> {
    TOVA_CHECK(host.set_ignore_cursor_events(label, false));
    TOVA_CHECK(host.set_position(label, strip.rect.x, strip.rect.y));
    TOVA_CHECK(host.set_size(label, strip.rect.width, strip.rect.height));
    // A strip without room is still created and placed, only hidden, so that move_one_border can
    // show it once the region has moved away from the edge.
    if (strip.shown) TOVA_CHECK(host.show(label));
    return ok_status();
  }();
  if (!placed) return fail(overlay_message(kBorderShowFailed, placed.error()));
  // A strip hidden on purpose must not reach the visibility check, which would report it as a
  // failure.
  if (!strip.shown) return ok_status();
  if (auto visible = ensure_window_visible(host, label, kScrollCaptureBorderName); !visible)
    return fail(std::move(visible).error());
  return ok_status();
}

// A strip's window takes the strip's place; it is shown or hidden when its room changed.
Status<> move_one_border(WindowHost& host, const BorderStrip& strip) {
  const std::string_view label = scroll_capture_border_label(strip.side);
  // A missing strip is no error: the borders may have failed to open or been closed, and the HUD
  // can still be moved without them.
  if (!host.has_window(label)) return ok_status();
  TOVA_CHECK(host.set_position(label, strip.rect.x, strip.rect.y));
  TOVA_TRY(const bool visible, host.is_visible(label));
  // The host's answer is compared with the wanted state, so show or hide is called only on a
  // change. A strip that gains room is shown after its move and appears in the new place.
  if (visible == strip.shown) return ok_status();
  return strip.shown ? host.show(label) : host.hide(label);
}

}  // namespace

std::span<const std::string_view, 4> scroll_capture_border_labels() { return kScrollCaptureFrameLabels; }

std::string_view scroll_capture_border_label(BorderSide side) {
  // The enum value is the index, so the labels must stay in BorderSide's order: Right is 1 and
  // takes the second label.
  return kScrollCaptureFrameLabels[static_cast<std::size_t>(side)];
}

WindowDefinition scroll_capture_hud_definition(std::string_view language) {
  WindowDefinition d = overlay_window_base(kScrollCaptureHudLabel, lookup_ui_text(language, "capture_title"));
  // These sizes are in points, whatever the display's scale; show_new_hud later sets the physical
  // size.
  d.width = kHudWidthPoints;
  d.height = kHudHeightPoints;
  d.min_width = kHudWidthPoints;
  d.min_height = kHudHeightPoints;
  d.focusable = true;
  d.shadow = true;
  d.background_color = Color{0x18, 0x18, 0x18, 0xFF};
  return d;
}

WindowDefinition scroll_capture_border_definition(const BorderStrip& strip, double scale_factor,
                                                  std::string_view language) {
  WindowDefinition d =
      overlay_window_base(scroll_capture_border_label(strip.side), lookup_ui_text(language, "capture_frame_title"));
  // The strip's physical pixels are divided back into points, so 5 pixels at scale 1.5 become
  // about 3.33. The scale comes from overlay_metrics and is at least 1, which rules out dividing
  // by zero or NaN. open_one_border then sets the exact pixels.
  const double s = overlay_metrics(scale_factor).scale;
  d.x = strip.rect.x / s;
  d.y = strip.rect.y / s;
  d.width = strip.rect.width / s;
  d.height = strip.rect.height / s;
  d.focusable = false;
  d.shadow = false;
  d.background_color = Color{0x16, 0x77, 0xFF, 0xFF};
  return d;
}

Result<ScrollCaptureHud, std::string> create_scroll_capture_hud(WindowHost& host, const DisplayInfo& display,
                                                                const OverlayRegion& region,
                                                                std::string_view language) {
  // Windows are addressed by label, so a HUD left from an earlier capture has to go before another
  // opens under the same one.
  destroy_window_by_label(host, kScrollCaptureHudLabel);
  const OverlayMetrics metrics = overlay_metrics(display.scale_factor);
  const WindowDefinition definition = scroll_capture_hud_definition(language);
  if (auto opened = open_overlay_window(host, definition); !opened)
    return err(overlay_message(kHudBuildFailed, opened.error()));

  auto shown = show_new_hud(host, display, region, metrics);
  if (!shown) {
    destroy_window_by_label(host, kScrollCaptureHudLabel);
    return err(overlay_message(kHudShowFailed, shown.error()));
  }
  // A successful show is not taken as proof; the host is asked afterwards. The message from this
  // check is already complete and gets no prefix.
  if (auto visible = ensure_window_visible(host, kScrollCaptureHudLabel, kScrollCaptureHudName); !visible) {
    destroy_window_by_label(host, kScrollCaptureHudLabel);
    return err(std::move(visible).error());
  }
  return std::move(shown).value();
}

void open_scroll_capture_borders(WindowHost& host, const DisplayInfo& display, const OverlayRegion& region,
                                 std::string_view language) {
  // Strips from an earlier call use the same labels and are removed first.
  close_scroll_capture_borders(host);
  for (const BorderStrip& strip : scroll_capture_border_strips(display, region)) {
    auto opened = open_one_border(host, strip, display.scale_factor, language);
    if (opened) continue;
    // The frame is all or nothing: if the third strip fails, the two already open are closed too.
    // The function returns nothing, so a caller carries on without borders.
    close_scroll_capture_borders(host);
    const std::string line = std::string(kBorderFailureLine) + opened.error() + "\n";
    std::fputs(line.c_str(), stderr);
    close_scroll_capture_borders(host);
    return;
  }
}

Status<std::string> ensure_window_visible(WindowHost& host, std::string_view label, std::string_view name) {
  auto visible = host.is_visible(label);
  // Two failures are told apart: the host could not answer, or it answered that the window is
  // hidden.
  if (!visible) return err(overlay_message(kVisibilityUnknown, visible.error()));
  if (!*visible) return err(std::string(name) + std::string(kNotVisible));
  return ok_status();
}

void destroy_window_by_label(WindowHost& host, std::string_view label) {
  // The result of close is dropped because the callers are either reporting an earlier error or
  // about to open a new window.
  if (host.has_window(label)) (void)host.close(label);
}

void close_scroll_capture_window(WindowHost& host, std::string_view label) {
  // Each step below runs even if the one before failed. The window first lets the mouse through
  // and is hidden, so it is out of the way even if close does not succeed.
  if (!host.has_window(label)) return;
  (void)host.set_ignore_cursor_events(label, true);
  (void)host.hide(label);
  (void)host.close(label);
}

void close_scroll_capture_borders(WindowHost& host) {
  for (std::string_view label : kScrollCaptureFrameLabels) close_scroll_capture_window(host, label);
}

void close_scroll_capture_hud_and_borders(WindowHost& host) {
  // The selector window is left open here; close_scroll_capture_windows closes it as well.
  close_scroll_capture_window(host, kScrollCaptureHudLabel);
  close_scroll_capture_borders(host);
}

void close_scroll_capture_windows(WindowHost& host) {
  close_scroll_capture_window(host, kScrollCaptureSelectorLabel);
  for (const std::string& label : host.labels()) {
    // HUD and frame windows are picked by the role of their label, not from the fixed list, so
    // every open label that maps to either role is covered. Other windows of the application are
    // left alone.
    const auto role = scroll_capture_window_role(label);
    if (role == ScrollCaptureWindowRole::Hud || role == ScrollCaptureWindowRole::Frame)
      close_scroll_capture_window(host, label);
  }
}

Result<std::optional<ScrollCaptureHud>, std::string> move_scroll_capture_overlays(WindowHost& host,
                                                                                  const DisplayInfo& display,
                                                                                  const OverlayRegion& region) {
  // An error on one strip returns at once: strips already moved keep their new places and the HUD
  // stays where it was.
  for (const BorderStrip& strip : scroll_capture_border_strips(display, region))
    TOVA_CHECK(move_one_border(host, strip));
  // No HUD window is a success with an empty value, which the caller can tell from a failed move.
  if (!host.has_window(kScrollCaptureHudLabel)) return std::optional<ScrollCaptureHud>();
  // The side is chosen afresh and may change: at scale 1 a 40-pixel HUD fits above a region at row
  // 63 but no longer at row 62.
  TOVA_TRY(ScrollCaptureHud placed, place_hud_by_outer_size(host, display, region));
  return std::optional<ScrollCaptureHud>(std::move(placed));
}

}  // namespace tova::scroll
