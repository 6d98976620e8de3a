#include "frozen_capture/host_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app_config/window_definition.h"
#include "app_services/ui_text.h"
#include "frozen_capture/manager.h"

namespace tova::frozen {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kRecordingHud = "screenshot-recording";
constexpr std::string_view kScrollCapturePrefix = "scroll-capture-";

bool presenting(FrozenCaptureSession& session) {
  PoisonLock lock(session.state_mutex);
  return session.state.phase == FrozenPhase::Presenting;
}

std::string expired_text() { return std::string(kExpired); }

// The selector's window, over the frozen frame painted beneath it; kept out of the taskbar.
WindowDefinition selector_definition(const FrozenDisplay& display, std::string_view language) {
  WindowDefinition def = full_display_overlay_definition(
      display.display, display.label, std::string(lookup_ui_text(language, "capture_selector_title")));
  def.skip_taskbar = true;
  return def;
}

}  // namespace

WindowDefinition full_display_overlay_definition(const DisplayInfo& display, std::string label, std::string title) {
  // A scale the display cannot have would put the window at infinity or nowhere.
  const double scale =
      std::isfinite(display.scale_factor) && display.scale_factor > 0 ? display.scale_factor : 1.0;
  WindowDefinition def;
  def.label = std::move(label);
  def.title = std::move(title);
  def.x = display.origin_x / scale;
  def.y = display.origin_y / scale;
  def.width = display.width / scale;
  def.height = display.height / scale;
  def.resizable = false;
  def.visible = false;
  def.transparent = true;
  def.decorations = false;
  def.always_on_top = true;
  def.always_on_bottom = false;
  def.focus = false;
  def.visible_on_all_workspaces = true;
  def.background_color = Color{0, 0, 0, 0};
  return def;
}

HostSelectorWindows::HostSelectorWindows(std::shared_ptr<ShellWindows> windows,
                                         std::function<Status<>(WindowHost&, bool)> background)
    : windows_(std::move(windows)), background_(std::move(background)) {}

Result<WindowHost*, std::string> HostSelectorWindows::host() const {
  WindowHost* host = windows_ ? windows_->host() : nullptr;
  if (!host) return err(std::string("the windows of this run are not available"));
  return host;
}

Status<std::string> HostSelectorWindows::open_one(WindowHost& host, FrozenCaptureSession& session,
                                                  const FrozenDisplay& display) {
  if (!presenting(session)) return err(expired_text());
  const WindowDefinition def = selector_definition(display, session.preferences.language);
  WindowOpenRequest request;
  request.label = display.label;
  request.url = "index.html";
  request.init_script = std::string(kSelectorInitScript);
  request.definition = &def;
  if (auto opened = host.open_window(request); !opened) return err(std::move(opened).error());

  // From here every failure takes the new window with it.
  auto fail = [&host, &display](std::string text) -> Status<std::string> {
    (void)host.close(display.label);
    return err(std::move(text));
  };
  if (!presenting(session)) return fail(expired_text());

  const DisplayInfo& d = display.display;
  if (auto moved = host.set_position(display.label, d.origin_x, d.origin_y); !moved) return fail(moved.error());
  if (auto sized = host.set_size(display.label, d.width, d.height); !sized) return fail(sized.error());
  if (auto unfocusable = host.set_focusable(display.label, false); !unfocusable) return fail(unfocusable.error());
  if (auto through = host.set_ignore_cursor_events(display.label, true); !through) return fail(through.error());

  // The frame goes beneath the page on the main thread; a busy main thread is not waited for long.
  struct Reply {
    Status<> status = ok_status();
  };
  auto reply = std::make_shared<Reply>();
  const MainTaskEnd end = run_on_main_and_wait(
      host,
      [&host, reply, label = display.label, frame = display.frame] { reply->status = host.set_backdrop(label, frame); },
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPreviewWait));
  if (end == MainTaskEnd::TimedOut) return fail(std::string(kChannelTimedOut));
  if (end == MainTaskEnd::Dropped) return fail(std::string(kChannelClosed));
  if (!reply->status) return fail(reply->status.error());

  if (auto shown = host.show(display.label); !shown) return fail(shown.error());
  if (!presenting(session)) return fail(expired_text());
  return ok_status();
}

Result<std::vector<FrozenDisplay>, std::string> HostSelectorWindows::open_selectors(
    const std::shared_ptr<FrozenCaptureSession>& session, const std::vector<FrozenDisplay>& displays) {
  TOVA_TRY(WindowHost * host, host());
  for (const FrozenDisplay& display : displays) {
    // Windows shown for earlier displays stay: the capture's end closes them.
    if (auto opened = open_one(*host, *session, display); !opened) return err(std::move(opened).error());
  }
  return displays;
}

bool HostSelectorWindows::has_window(const std::string& label) {
  auto h = host();
  return h && (*h)->has_window(label);
}

Status<std::string> HostSelectorWindows::make_selector_usable(const std::string& label) {
  TOVA_TRY(WindowHost * host, host());
  if (auto focusable = host->set_focusable(label, true); !focusable) return err(std::move(focusable).error());
  if (auto input = host->set_ignore_cursor_events(label, false); !input) return err(std::move(input).error());
  return ok_status();
}

Status<std::string> HostSelectorWindows::focus_selector(const std::string& label) {
  TOVA_TRY(WindowHost * host, host());
  if (auto focused = host->focus(label); !focused) return err(std::move(focused).error());
  return ok_status();
}

void HostSelectorWindows::destroy_windows_with_prefix(const std::string& label_prefix) {
  auto h = host();
  if (!h) return;
  for (const std::string& label : (*h)->labels())
    if (label.starts_with(label_prefix)) (void)(*h)->close(label);
}

Result<MainWindowState, std::string> HostSelectorWindows::main_window_state() {
  TOVA_TRY(WindowHost * host, host());
  MainWindowState state;
  if (!host->has_window(kMain)) return state;
  state.exists = true;
  auto visible = host->is_visible(kMain);
  if (!visible) return err(std::move(visible).error());
  auto minimized = host->is_minimized(kMain);
  if (!minimized) return err(std::move(minimized).error());
  state.visible = *visible;
  state.minimized = *minimized;
  return state;
}

Status<std::string> HostSelectorWindows::hide_main() {
  TOVA_TRY(WindowHost * host, host());
  if (auto hidden = host->hide(kMain); !hidden) return err(std::move(hidden).error());
  return ok_status();
}

Status<std::string> HostSelectorWindows::show_main() {
  TOVA_TRY(WindowHost * host, host());
  if (auto shown = host->show(kMain); !shown) return err(std::move(shown).error());
  return ok_status();
}

Status<std::string> HostSelectorWindows::set_capture_background_visibility(bool visible) {
  TOVA_TRY(WindowHost * host, host());
  if (!background_) return err(std::string("the capture background operation is not available"));
  if (auto done = background_(*host, visible); !done) return err(std::move(done).error());
  return ok_status();
}

Result<std::vector<std::uint32_t>, std::string> collect_own_window_numbers(WindowHost& host, bool hide_main,
                                                                          bool hide_hud) {
  std::vector<std::uint32_t> numbers;
  for (const std::string& label : host.labels()) {
    const bool own = (hide_main && label == kMain) || (hide_hud && label == kRecordingHud) ||
                     label.starts_with(kSelectorLabelPrefix) || label.starts_with(kScrollCapturePrefix);
    if (!own) continue;
    auto visible = host.is_visible(label);
    if (!visible) {
      if (!host.has_window(label)) continue;  // closed meanwhile
      return err(std::move(visible).error());
    }
    if (!*visible) continue;
    auto number = host.native_window_number(label);
    if (!number) return err(std::move(number).error());
    numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace tova::frozen
