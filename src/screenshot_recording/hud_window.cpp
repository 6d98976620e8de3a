#include "screenshot_recording/hud_window.h"

#include <optional>
#include <utility>

#include "core/events.h"
#include "core/json_record.h"
#include "platform/display_capture.h"

namespace tova {
namespace {

HudWorkArea work_area_of(const MonitorInfo& monitor) {
  const PixelRect& a = monitor.work_area;
  return HudWorkArea{a.x, a.y, a.width, a.height};
}

// Where the new window goes: the main window's monitor, else the primary one. A failing query
// counts as no monitor; it must not fail the update.
std::optional<MonitorInfo> placement_monitor(const WindowHost& host) {
  if (host.has_window(kRecordingHudMainLabel)) {
    auto main = host.monitor_of(kRecordingHudMainLabel);
    if (main && *main) return *main;
  }
  auto primary = host.primary_monitor();
  if (primary && *primary) return *primary;
  return std::nullopt;
}

// Sizes the window for the snapshot unless it already has that physical size; a resized window
// keeps its right and top edges, then is moved back inside its monitor's work area.
Status<> fit_recording_hud_window(WindowHost& host, const RecordingHudSnapshot& snapshot) {
  TOVA_TRY(const double scale, host.scale_factor(kRecordingHudLabel));
  const RecordingHudSize size = recording_hud_size(snapshot);
  const HudPixelSize wanted = recording_hud_pixel_size(size, scale);
  TOVA_TRY(const PixelRect current, host.geometry(kRecordingHudLabel));
  if (current.width == wanted.width && current.height == wanted.height) return ok_status();

  TOVA_CHECK(host.set_size_points(kRecordingHudLabel, size.width, size.height));
  TOVA_TRY(const std::optional<MonitorInfo> monitor, host.monitor_of(kRecordingHudLabel));
  if (!monitor) return ok_status();
  const HudPixelPoint at =
      clamp_recording_hud_position(HudPixelPoint{current.x, current.y}, current.width, wanted, work_area_of(*monitor));
  return host.set_position(kRecordingHudLabel, at.x, at.y);
}

}  // namespace

WindowDefinition recording_hud_window_definition(RecordingHudSize size) {
  WindowDefinition d;
  d.label = std::string(kRecordingHudLabel);
  d.url = WindowPage::app("index.html");
  d.title = std::string(kRecordingHudTitle);
  d.width = size.width;
  d.height = size.height;
  d.resizable = false;
  d.decorations = false;
  d.transparent = true;
  d.always_on_top = true;
  d.visible = false;
  d.focus = false;
  d.visible_on_all_workspaces = true;
  d.content_protected = false;
  d.background_color = Color{0, 0, 0, 0};
  return d;
}

Status<> open_recording_hud_window(WindowHost& host, const RecordingHudSnapshot& snapshot) {
  // The host reads the definition during the call.
  const WindowDefinition definition = recording_hud_window_definition(recording_hud_size(snapshot));
  WindowOpenRequest request;
  request.label = std::string(kRecordingHudLabel);
  request.url = "index.html";
  request.init_script = std::string(kRecordingHudInitScript);
  request.definition = &definition;
  TOVA_CHECK(host.open_window(request));

  TOVA_TRY(const std::uint32_t number, host.native_window_number(kRecordingHudLabel));
  recording_hud_window_number.store(number, std::memory_order_relaxed);

  const std::optional<MonitorInfo> monitor = placement_monitor(host);
  if (!monitor) return ok_status();
  const HudPixelPoint at =
      recording_hud_initial_position(work_area_of(*monitor), monitor->scale_factor, snapshot.hud_expanded);
  return host.set_position(kRecordingHudLabel, at.x, at.y);
}

Status<> apply_recording_hud_snapshot(WindowHost& host, RecordingHudState& state, RecordingHudSnapshot snapshot) {
  TOVA_TRY(const RecordingHudState::Update outcome, state.update(snapshot));
  if (outcome == RecordingHudState::Update::Stale) return ok_status();

  const bool exists = host.has_window(kRecordingHudLabel);
  if (!recording_hud_wants_shown(snapshot)) {
    if (!exists) return ok_status();
    // The page learns of the hiding snapshot before its window goes.
    emit_recording_hud_state(snapshot);
    return host.hide(kRecordingHudLabel);
  }
  // A new window stays hidden until its page acknowledges what it rendered.
  if (!exists) TOVA_CHECK(open_recording_hud_window(host, snapshot));
  TOVA_CHECK(fit_recording_hud_window(host, snapshot));
  emit_recording_hud_state(snapshot);
  return ok_status();
}

Status<> acknowledge_recording_hud_render(WindowHost& host, const RecordingHudState& state, std::string_view label,
                                          std::uint64_t epoch, std::uint64_t revision) {
  TOVA_TRY(const bool counts, state.acknowledge(epoch, revision));
  if (!counts) return ok_status();
  TOVA_TRY(const bool visible, host.is_visible(label));
  if (visible) return ok_status();
  return host.show(label);
}

void emit_recording_hud_state(const RecordingHudSnapshot& snapshot) {
  events().emit(kRecordingHudStateEvent, json::encode(snapshot));
}

void forget_recording_hud_window(const std::string& label) {
  if (label == kRecordingHudLabel) recording_hud_window_number.store(0, std::memory_order_relaxed);
}

}  // namespace tova
