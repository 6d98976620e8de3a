/*
 * Carries a scrolling capture from the user's request to a ready region selector, as one sequence
 * of steps that start_scroll_capture hands to the blocking pool. A start first reserves the
 * manager's preparing id, which turns every other start away as busy, and later swaps that id for
 * an installed session under a single lock. From then on the manager's state is the meeting point:
 * the wait polls it until the selector is marked revealed or the session is ended or replaced.
 * Failures before the installation undo the reservation and give the main window back; failures
 * after it close the selector and leave the main window to the session.
 */
#include "scroll_capture/session_start.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <utility>

#include "app_config/labels.h"
#include "app_config/window_definition.h"
#include "app_services/ui_text.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "commands/command_registry.h"
#include "frozen_capture/host_windows.h"
#include "image_codec/image_codec.h"
#include "platform/capture_access.h"
#include "platform/window_host.h"
#include "scroll_capture/diagnostics.h"
#include "scroll_capture/overlay_windows.h"
#include "scroll_capture/session_operations.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova::scroll {

namespace {
// The words stand in the order of the enumerators Slow, Normal, Fast and are matched to them by
// position, so a change of order on one side has to be made on the other.
constexpr std::string_view kAutoScrollSpeedWords[] = {"slow", "normal", "fast"};

using Kind = ScrollCaptureCommandErrorKind;

// The texts ending in a full-width colon are prefixes and get the text of the underlying failure
// appended; the others are shown as they stand.
constexpr std::string_view kStartBusy = "已有滚动截图正在进行";
constexpr std::string_view kStartPermission = "需要屏幕录制权限才能使用滚动截图";
constexpr std::string_view kStartHideMain = "隐藏主窗口失败：";
constexpr std::string_view kStartNoDisplays = "未检测到可用显示器";
constexpr std::string_view kStartFrameSize = "冻结画面的尺寸与目标显示器不一致";
constexpr std::string_view kStartEncode = "编码冻结画面预览失败：";
constexpr std::string_view kStartPreviewTask = "滚动截图准备任务异常结束：";
constexpr std::string_view kStartStale = "滚动截图启动请求已失效";
constexpr std::string_view kStartOldRevived = "旧的滚动截图会话在新窗口准备期间恢复了活动状态";
constexpr std::string_view kStartSelectorBuild = "创建滚动截图区域选择器失败：";
constexpr std::string_view kStartSelectorConfigure = "配置滚动截图区域选择器失败：";
constexpr std::string_view kStartSelectorInert = "停用滚动截图框选层输入失败：";
constexpr std::string_view kStartSelectorShow = "准备滚动截图框选层失败：";
constexpr std::string_view kStartSelectorGone = "滚动截图区域选择器已取消或被新的截图请求替换";
constexpr std::string_view kStartSelectorTimeout = "滚动截图区域选择器初始化超时";
constexpr std::string_view kStartSelectorWaitTask = "等待滚动截图区域选择器时任务异常结束：";
}  // namespace

// The description is a function-local static, so it is built once on the first call and later
// calls, from whichever thread, return the same object.
const json::Enum<AutoScrollSpeed>& describe(json::Tag<AutoScrollSpeed>) {
  static const auto& e = json::describe_enum<AutoScrollSpeed>(json::numbered_variants<AutoScrollSpeed>(kAutoScrollSpeedWords));
  return e;
}

const json::Record<StartScrollCaptureOptions>& describe(json::Tag<StartScrollCaptureOptions>) {
  static const auto& r =
      json::describe_record<StartScrollCaptureOptions>("StartScrollCaptureOptions", [](auto& r) {
        r.field("autoScroll", &StartScrollCaptureOptions::auto_scroll);
        r.field("autoScrollSpeed", &StartScrollCaptureOptions::auto_scroll_speed);
        r.field("diagnosticCaptureId", &StartScrollCaptureOptions::diagnostic_capture_id);
        r.field("rendererInstanceId", &StartScrollCaptureOptions::renderer_instance_id);
      });
  return r;
}

const json::Record<StartScrollCaptureResponse>& describe(json::Tag<StartScrollCaptureResponse>) {
  static const auto& r =
      json::describe_record<StartScrollCaptureResponse>("StartScrollCaptureResponse", [](auto& r) {
        r.field("captureId", &StartScrollCaptureResponse::capture_id).required();
        r.field("phase", &StartScrollCaptureResponse::phase).required();
        r.field("diagnosticCaptureId", &StartScrollCaptureResponse::diagnostic_capture_id).omit_empty();
      });
  return r;
}

// Each pace pairs the pause between two steps with the pixels of one step. Nominally slow is 120
// px every 1.2 s, or 100 px/s; normal is 240 px every 0.8 s, or 300 px/s; fast is 480 px every
// 0.45 s, or about 1067 px/s.
AutoScrollPace auto_scroll_pace(AutoScrollSpeed speed) {
  switch (speed) {
    case AutoScrollSpeed::Slow: return {std::chrono::milliseconds(1200), 120};
    case AutoScrollSpeed::Fast: return {std::chrono::milliseconds(450), 480};
    case AutoScrollSpeed::Normal: break;
  }
  // Normal leaves the switch to arrive here, and so does a value outside the enumerators, which
  // makes normal the fallback.
  return {std::chrono::milliseconds(800), 240};
}

// An option of Slow wins over a setting of "fast". The setting is compared case-sensitively, so
// "Fast" or an empty text ends as Normal.
AutoScrollSpeed resolve_auto_scroll_speed(const std::optional<AutoScrollSpeed>& option, std::string_view setting) {
  if (option) return *option;
  if (setting == "slow") return AutoScrollSpeed::Slow;
  if (setting == "fast") return AutoScrollSpeed::Fast;
  return AutoScrollSpeed::Normal;
}

std::optional<DisplayInfo> choose_selector_display(const std::vector<DisplayInfo>& displays,
                                                   const std::optional<ScreenPoint>& pointer) {
  if (displays.empty()) return std::nullopt;
  if (pointer) {
    for (const DisplayInfo& d : displays) {
      const double left = d.origin_x;
      const double top = d.origin_y;
      // The right and bottom edges are exclusive, so neighbouring displays never both claim a
      // point: with displays 1920 wide at x 0 and x 1920, a pointer at x 1920 belongs to the
      // second. A pointer in a gap between displays matches none and falls through to the primary
      // one.
      if (pointer->x >= left && pointer->y >= top && pointer->x < left + static_cast<double>(d.width) &&
          pointer->y < top + static_cast<double>(d.height))
        return d;
    }
  }
  for (const DisplayInfo& d : displays)
    if (d.primary) return d;
  // The list is known not to be empty here, which front() requires.
  return displays.front();
}

Result<std::vector<std::uint8_t>, ScrollCaptureCommandError> encode_frozen_selector_preview(const CapturedFrame& frame) {
  // The pixels go to the encoder as 8-bit RGBA without any conversion, so the capture has to
  // deliver them in that layout and with the frame's own width and height.
  auto png = image::image_from_raw_buffer(std::span<const std::uint8_t>(frame.pixels.data(), frame.pixels.size()),
                                          frame.width, frame.height, image::ColorType::Rgba8);
  if (!png) return err(scroll_capture_error(Kind::CaptureFailed, std::string(kStartEncode) + png.error().text, true));
  return std::move(png).value();
}

namespace {

// This program's showing windows (the frozen grab's rule), asked on the host's main thread; a
// question that fails or is dropped hides nothing.
std::vector<std::uint32_t> scroll_start_own_windows(const ScrollCaptureApp& app) {
  WindowHost* host = app.window_host();
  if (host == nullptr) return {};
  // The vector is shared with the closure, so the closure still has a valid place to write if it
  // outlives this call. It stays empty unless the collection succeeds.
  auto numbers = std::make_shared<std::vector<std::uint32_t>>();
  run_on_main_and_wait(*host, [host, numbers] {
    if (auto own = frozen::collect_own_window_numbers(*host, true, true)) *numbers = std::move(own).value();
  });
  return *numbers;
}

// Puts the windows hidden for the grab back however the grab ends.
struct ScrollStartHiddenWindows {
  // Borrowed from the application, which must outlive this object. It stays null when there is
  // nothing to hide, and restore() then does nothing.
  FrozenWindowHiding* hiding = nullptr;
  std::vector<std::uint32_t> hidden;
  void restore() {
    // The list is emptied as it is handed over, so the explicit restore and the one in the
    // destructor cannot both put the same windows back.
    if (hiding && !hidden.empty()) hiding->restore(std::exchange(hidden, {}));
  }
  ~ScrollStartHiddenWindows() { restore(); }
};

// One complete frame of the whole display.
Result<CapturedFrame, ScreenCaptureError> grab_whole_display(const ScrollCaptureApp& app, const DisplayInfo& display) {
  // Declared before the stream, so the early return of a stream that fails to start also runs its
  // destructor and brings the windows back.
  ScrollStartHiddenWindows hidden;
  if (app.window_hiding) {
    const std::vector<std::uint32_t> own = scroll_start_own_windows(app);
    if (!own.empty()) {
      hidden.hiding = app.window_hiding.get();
      // Keeps what hide() returns rather than the list it was asked to hide; that answer is what
      // goes back to restore().
      hidden.hidden = app.window_hiding->hide(own);
    }
  }
  // The region starts at 0, 0 because it is relative to the display, not to the desktop. The
  // stream is started after the hiding, so that the program's own windows are already gone when
  // frames begin to arrive.
  TOVA_TRY(auto stream, app.display_capture->start_display_stream(
                            CaptureRegionRequest{display.id, 0, 0, display.width, display.height}, std::nullopt));
  auto frame = stream->wait_for_frame(kSelectorPreviewFrameWait);
  (void)stream->stop();  // a failed stop changes nothing for the frame already taken
  // Restored before the result is looked at, so that a failed or missing frame does not delay it
  // and the windows are not kept away during the PNG encoding that follows.
  hidden.restore();
  if (!frame) return err(std::move(frame).error());
  // Two outcomes are told apart: the Result holds a capture error, while an empty optional inside
  // it means that the wait ran out without a frame.
  if (!frame->has_value())
    return err(capture_operation_failed("capture display snapshot", "no complete frame arrived within 3 seconds"));
  return std::move(**frame);
}

}  // namespace

Result<FrozenSelectorPreview, ScrollCaptureCommandError> capture_frozen_selector_preview(
    const ScrollCaptureApp& app, StateRegistry* states, const std::optional<ScreenPoint>& pointer,
    const std::optional<std::string>& event_log_id) {
  // The start calls this right after hiding the main window, so the pause lies between that change
  // and the grab.
  sleep_until_on_clock(clock().monotonic() + kSelectorPreviewSettle);
  if (!app.display_capture)
    return err(scroll_capture_error_from_capture_error(ScreenCaptureError::unsupported_capability("display capture")));
  DisplayCapture& capture = *app.display_capture;

  auto listed = capture.list_active_displays();
  if (!listed) return err(scroll_capture_error_from_capture_error(listed.error()));
  const std::optional<DisplayInfo> chosen = choose_selector_display(*listed, pointer);
  if (!chosen) return err(scroll_capture_error(Kind::PlatformUnavailable, std::string(kStartNoDisplays), true));

  // Needs both a log id to file the candidates under and a registry to reach them; without either
  // the preview is still made. It runs before the program's windows are hidden for the grab.
  if (event_log_id && states != nullptr) capture_source_window_candidates(*states, *event_log_id, {});

  // The displays are listed a second time because the arrangement may have changed since the
  // choice. The chosen display is found again by id and its fresh geometry is used: if it went
  // from 1920x1080 to 2560x1440 in between, the grab asks for 2560x1440. If it is gone, the start
  // fails instead of moving to another display.
  auto again = capture.list_active_displays();
  if (!again) return err(scroll_capture_error_from_capture_error(again.error()));
  const auto still = std::find_if(again->begin(), again->end(), [&](const DisplayInfo& d) { return d.id == chosen->id; });
  if (still == again->end())
    return err(scroll_capture_error_from_capture_error(ScreenCaptureError::display_unavailable(chosen->id)));
  const DisplayInfo display = *still;

  auto frame = grab_whole_display(app, display);
  if (!frame) return err(scroll_capture_error_from_capture_error(frame.error()));
  // The selector window is sized from `display` and shows this frame, so both must agree. A
  // 3840x2160 frame for a display listed as 1920x1080 is refused rather than scaled.
  if (frame->width != display.width || frame->height != display.height)
    return err(scroll_capture_error(Kind::CaptureFailed, std::string(kStartFrameSize), true));
  TOVA_TRY(std::vector<std::uint8_t> png, encode_frozen_selector_preview(*frame));
  // The PNG moves into a shared, immutable buffer, so the session can hold it later without
  // copying the bytes.
  return FrozenSelectorPreview{std::make_shared<const std::vector<std::uint8_t>>(std::move(png)), display};
}

bool clear_preparing_capture_id(ScrollCaptureManager& manager, std::string_view capture_id) {
  auto state = lock_scroll_capture_manager(manager);
  if (!state) return false;
  // The comparison keeps a late clean-up from releasing the reservation of another start. The
  // answer tells the caller whether the reservation was still its own.
  if (!(*state)->preparing_capture_id || *(*state)->preparing_capture_id != capture_id) return false;
  (*state)->preparing_capture_id.reset();
  return true;
}

namespace {

ScrollCaptureCommandError selector_gone() {
  return scroll_capture_error(Kind::InvalidSession, std::string(kStartSelectorGone), true);
}

// The start's session was cancelled, ended or replaced by another one.
bool start_session_abandoned(const std::optional<ScrollCaptureSession>& session, std::string_view capture_id) {
  // The test for a missing session must come first, since the others dereference it. The control's
  // cancelled flag is read besides the phase because a cancel can be requested before the phase
  // changes.
  return !session || session->view.capture_id != capture_id || session->control->cancelled.load() ||
         session->view.phase == ScrollCapturePhase::Completed || session->view.phase == ScrollCapturePhase::Partial ||
         session->view.phase == ScrollCapturePhase::Cancelled;
}

}  // namespace

Status<ScrollCaptureCommandError> wait_for_scroll_capture_selector(ScrollCaptureManager& manager,
                                                                  std::string_view capture_id) {
  // Measured on the monotonic clock, so a change of the system time neither shortens nor extends
  // the wait.
  const MonoInstant deadline = clock().monotonic() + kSelectorReadyTimeout;
  const auto gone = [] { return selector_gone(); };
  for (;;) {
    ScrollCapturePhase phase;
    {
      // The lock lives only in this block. Holding it through the sleep below would keep out the
      // very change to the session that this loop waits for.
      TOVA_TRY(auto state, lock_scroll_capture_manager(manager));
      const std::optional<ScrollCaptureSession>& session = state->session;
      if (start_session_abandoned(session, capture_id)) return err(gone());
      // Checked before the phase, so a selector that was revealed and whose session has already
      // moved on from selecting still counts as success.
      if (session->selector_revealed) return Unit{};
      phase = session->view.phase;
    }
    if (phase != ScrollCapturePhase::Selecting) return err(gone());
    // The deadline is tested after the state, so a reveal seen in the last round still wins. With
    // 25 ms between rounds, 15 s allow roughly 600 of them.
    if (clock().monotonic() >= deadline)
      return err(scroll_capture_error(Kind::WindowFailed, std::string(kStartSelectorTimeout), true));
    sleep_until_on_clock(clock().monotonic() + kScrollCapturePollInterval);
  }
}

namespace {

ScrollCaptureCommandError scroll_start_window_failed(std::string_view prefix, const std::string& text) {
  return scroll_capture_error(Kind::WindowFailed, std::string(prefix) + text, true);
}

// The selector over the live display (its pixels are set after): without a shadow, and the first
// click on it already counts.
WindowDefinition scroll_capture_selector_definition(const DisplayInfo& display, std::string_view language) {
  WindowDefinition d = frozen::full_display_overlay_definition(display, std::string(kScrollCaptureSelectorLabel),
                                                               std::string(lookup_ui_text(language, "capture_title")));
  d.url = WindowPage::app("index.html");
  d.shadow = false;
  d.accept_first_mouse = true;
  return d;
}

// Step 9: the selector on screen but inert until its page reports ready.
Status<ScrollCaptureCommandError> open_inert_scroll_capture_selector(const ScrollCaptureApp& app,
                                                                    const DisplayInfo& display,
                                                                    std::string_view language) {
  WindowHost* host = app.window_host();
  if (host == nullptr) return err(scroll_start_window_failed(kStartSelectorBuild, std::string(kMainWindowNotFound)));
  const std::string_view label = kScrollCaptureSelectorLabel;
  // A selector left from an earlier capture would still occupy the fixed label, so it is removed
  // before the new one is opened.
  destroy_window_by_label(*host, label);
  const WindowDefinition definition = scroll_capture_selector_definition(display, language);
  WindowOpenRequest request;
  request.label = definition.label;
  request.url = definition.url.path;
  request.init_script = std::string(kScrollCaptureSelectorInitScript);
  // The request only points at the definition, so the definition must stay alive until open_window
  // has returned.
  request.definition = &definition;
  if (auto opened = host->open_window(request); !opened) return err(scroll_start_window_failed(kStartSelectorBuild, opened.error()));

  // From here on a window exists, so every failed step has to destroy it before reporting;
  // otherwise an unusable full-screen window would be left behind.
  const auto fail = [host, label](std::string_view prefix, const std::string& text) {
    destroy_window_by_label(*host, label);
    return err(scroll_start_window_failed(prefix, text));
  };
  // Origins are 32-bit already; the sizes fit the host's range as they are.
  if (auto at = host->set_position(label, display.origin_x, display.origin_y); !at) return fail(kStartSelectorConfigure, at.error());
  if (auto size = host->set_size(label, display.width, display.height); !size) return fail(kStartSelectorConfigure, size.error());
  // Focus and pointer input are switched off before the window is shown, so there is no moment at
  // which it is visible and already takes clicks.
  if (auto focus = host->set_focusable(label, false); !focus) return fail(kStartSelectorInert, focus.error());
  if (auto pass = host->set_ignore_cursor_events(label, true); !pass) return fail(kStartSelectorInert, pass.error());
  if (auto shown = host->show(label); !shown) return fail(kStartSelectorShow, shown.error());
  // A successful show() is not taken as proof that the window is visible. The error text of this
  // check is used whole, without one of the prefixes, which is why it does not go through `fail`.
  if (auto visible = ensure_window_visible(*host, label, kScrollCaptureSelectorName); !visible) {
    destroy_window_by_label(*host, label);
    return err(scroll_capture_error(Kind::WindowFailed, std::move(visible).error(), true));
  }
  return Unit{};
}

// The main window as step 4 found it; it is hidden when it exists.
struct ScrollStartMainWindow {
  std::optional<ScreenPoint> pointer;
  MainWindowRestoreState state;
};

Result<ScrollStartMainWindow, ScrollCaptureCommandError> hide_main_window_for_start(const ScrollCaptureApp& app) {
  ScrollStartMainWindow found;
  WindowHost* host = app.window_host();
  // Having no main window is not a failure: the start goes on without a pointer position, and the
  // display choice falls back to the primary display.
  if (host == nullptr || !host->has_window(kScrollCaptureMainLabel)) return found;
  if (app.display_capture) found.pointer = app.display_capture->pointer_position();
  // A question the host cannot answer counts as no, so a main window of unknown visibility is not
  // shown again later.
  const auto flag = [](Result<bool> answer) { return answer && *answer; };
  // The three states are read before the hide below, because hiding the window would change the
  // answers.
  found.state.visible = flag(host->is_visible(kScrollCaptureMainLabel));
  found.state.minimized = flag(host->is_minimized(kScrollCaptureMainLabel));
  found.state.focused = flag(host->is_focused(kScrollCaptureMainLabel));
  if (auto hidden = host->hide(kScrollCaptureMainLabel); !hidden)
    return err(scroll_start_window_failed(kStartHideMain, hidden.error()));
  return found;
}

ScrollCaptureSession build_selecting_session(const std::string& capture_id, const FrozenSelectorPreview& preview,
                                             const StartScrollCaptureOptions& options,
                                             const MainWindowRestoreState& main_window) {
  auto settings = current_settings();
  // Settings that cannot be read do not stop a capture; the defaults stand in for the pace, the
  // language and the hold flag alike.
  const AppSettings read = settings ? std::move(settings).value() : default_settings();
  const AutoScrollPace timing =
      auto_scroll_pace(resolve_auto_scroll_speed(options.auto_scroll_speed, read.scroll_capture_auto_scroll_speed));

  ScrollCaptureSession session;
  session.view.capture_id = capture_id;
  session.view.phase = ScrollCapturePhase::Selecting;
  session.display = preview.display;
  session.language = std::string(resolve_ui_language(read.language));
  session.selector_preview = preview.png;
  session.main_window = main_window;
  // With silent screenshots on, the hold flag makes an unforced restore leave the main window
  // hidden when the session ends.
  session.main_window.hold = read.silent_screenshot;
  // The pace and the flags are set while the session is still local to this function, before other
  // threads can reach its control through the manager.
  session.control->auto_scroll_interval = timing.interval;
  session.control->auto_scroll_step = timing.step;
  session.control->automatic_capture.store(options.auto_scroll);
  session.control->auto_scroll_active.store(options.auto_scroll);
  return session;
}

// A failure of a blocking step, caught as the runtime would report its task's abnormal end.
template <typename F>
auto run_scroll_start_task(std::string_view prefix, F&& task) -> decltype(task()) {
  // A Result returned by the task passes through unchanged; an exception becomes an Internal error
  // made of the prefix and the exception's text, in the same Result type.
  try {
    return task();
  } catch (...) {
    return err(scroll_capture_error(Kind::Internal, task_failure_text(prefix, std::current_exception()), true));
  }
}

}  // namespace

Result<StartScrollCaptureResponse, ScrollCaptureCommandError> prepare_scroll_capture_selector(
    const ScrollCaptureApp& app, ScrollCaptureManager& manager, StateRegistry* states,
    const std::shared_ptr<StorageState>& storage, const StartScrollCaptureOptions& options) {
  const ScrollCaptureDiagnosticsOptions diagnostics_options{options.auto_scroll, options.diagnostic_capture_id,
                                                            options.renderer_instance_id};

  // 1. Busy check and capture id.
  std::string capture_id;
  // The refusal is carried out of the locked block, so the diagnostics for it are written without
  // holding the manager's lock.
  std::optional<ScrollCaptureCommandError> refused;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state) {
      refused = state.error();
    } else if ((*state)->preparing_capture_id ||
               ((*state)->session && is_active_scroll_capture_phase((*state)->session->view.phase))) {
      refused = scroll_capture_error(Kind::Busy, std::string(kStartBusy), true);
    } else {
      // The counter keeps ids distinct even within one millisecond: time 1700000000000 and counter
      // 7 give "scroll-1700000000000-7". A refused start uses up no number.
      const std::uint64_t number = manager.inner()->capture_sequence.fetch_add(1);
      capture_id = "scroll-" + std::to_string(clock().now_ms()) + "-" + std::to_string(number);
      (*state)->preparing_capture_id = capture_id;
    }
  }
  if (refused) {
    // A refused start has no capture id and its context is not stored in the manager, so the
    // diagnostics of the capture already running stay untouched.
    ScrollCaptureDiagnosticsContext context = begin_scroll_capture_diagnostics(app, diagnostics_options, std::nullopt);
    record_scroll_capture_events(app, scroll_capture_start_failure_events(context, refused->recoverable, refused->kind));
    refused->diagnostics_handled = scroll_capture_diagnostics_handled(diagnostics_options, context);
    return err(std::move(*refused));
  }

  // 2. Diagnostics.
  ScrollCaptureDiagnosticsContext context = begin_scroll_capture_diagnostics(app, diagnostics_options, capture_id);
  // The log id and the handled flag are read now because the context is moved into the manager
  // just below.
  const std::optional<std::string> event_log_id = context.event_log_id;
  const bool diagnostics_handled = scroll_capture_diagnostics_handled(diagnostics_options, context);
  store_scroll_capture_diagnostics(manager, capture_id, std::move(context));

  bool restore_main = false;
  MainWindowRestoreState recorded_main;
  // Ends a start that has no installed session. The stored diagnostics are taken out to record the
  // failure, the reservation is released so that a later start is not refused as busy, and the
  // main window returns if it was recorded as visible.
  const auto clean_up = [&](ScrollCaptureCommandError error) -> Result<StartScrollCaptureResponse, ScrollCaptureCommandError> {
    if (auto taken = take_scroll_capture_diagnostics(manager, capture_id))
      record_scroll_capture_events(app, scroll_capture_start_failure_events(*taken, error.recoverable, error.kind));
    (void)clear_preparing_capture_id(manager, capture_id);
    if (restore_main && recorded_main.visible) apply_main_window_restore_state(app, recorded_main);
    error.diagnostics_handled = diagnostics_handled;
    return err(std::move(error));
  };
  // From step 9 on the session owns the main window's restore.
  const auto clean_up_installed = [&](ScrollCaptureCommandError error) {
    close_scroll_capture_window(app, kScrollCaptureSelectorLabel);
    // The installation has already reset the preparing id, so this answers false and clean_up
    // leaves the main window alone.
    restore_main = clear_preparing_capture_id(manager, capture_id);
    return clean_up(std::move(error));
  };

  // Tells the catch block at the end which of the two clean-ups applies.
  bool installed = false;
  try {
    // 3. Screen-recording access.
    restore_main = true;
    if (app.capture_access) {
      CaptureAccess& access = *app.capture_access;
      // Evaluation stops at the first yes, so the request is made only after two preflights in a
      // row have said no.
      const bool granted = access.preflight() || access.preflight() || access.request();
      if (!granted) return clean_up(scroll_capture_error(Kind::PermissionDenied, std::string(kStartPermission), true));
    }

    // 4. Main window.
    auto main = hide_main_window_for_start(app);
    if (!main) return clean_up(main.error());
    recorded_main = main->state;

    // 5. Frozen preview.
    auto preview = run_scroll_start_task(kStartPreviewTask, [&] {
      return capture_frozen_selector_preview(app, states, main->pointer, event_log_id);
    });
    if (!preview) return clean_up(preview.error());

    // 6, 7. Settings and the session.
    ScrollCaptureSession session = build_selecting_session(capture_id, *preview, options, recorded_main);
    // The snapshot, the display and the language are copied out because the session is moved into
    // the manager in step 8, while the later steps still need them.
    const ScrollCaptureSnapshot snapshot = snapshot_of_session(session);
    const DisplayInfo display = session.display;
    const std::string language = session.language;

    // 8. Install.
    std::optional<ScrollCaptureSnapshot> replaced;
    std::optional<ScrollCaptureResult> replaced_result;
    std::optional<ScrollCaptureCommandError> install_refused;
    {
      auto state = lock_scroll_capture_manager(manager);
      if (!state) {
        install_refused = state.error();
      } else if (ScrollCaptureState& s = **state; !s.preparing_capture_id || *s.preparing_capture_id != capture_id) {
        // The lock was free during the preview, so the reservation may have been withdrawn or
        // taken over since; such a start must not install its session.
        install_refused = scroll_capture_error(Kind::InvalidSession, std::string(kStartStale), true);
      } else if (s.session && is_active_scroll_capture_phase(s.session->view.phase)) {
        install_refused = scroll_capture_error(Kind::Busy, std::string(kStartOldRevived), true);
      } else {
        // Releasing the reservation and storing the session happen under the same lock. In
        // between, another start would find neither of them and could begin a second capture.
        s.preparing_capture_id.reset();
        if (s.session) {
          replaced = s.session->view;
          replaced_result = s.session->view.result;
        }
        s.session = std::move(session);
        installed = true;
      }
    }
    if (install_refused) return clean_up(std::move(*install_refused));
    // The replaced session is dealt with after the lock is released: its final outcome goes to its
    // own diagnostics, and the asset of a result it still held is handed over for collection.
    if (replaced) {
      if (auto old = take_scroll_capture_diagnostics(manager, replaced->capture_id))
        record_scroll_capture_events(app, scroll_capture_final_outcome_event(*old, *replaced));
      release_scroll_capture_result_asset(storage.get(), replaced_result);
    }

    // 9. Selector window.
    if (auto opened = open_inert_scroll_capture_selector(app, display, language); !opened) {
      // A cancel while the window was being set up closes it under the set-up's hands: the start
      // then ends as cancelled, not as a window failure.
      bool abandoned = false;
      if (auto state = lock_scroll_capture_manager(manager)) abandoned = start_session_abandoned((*state)->session, capture_id);
      return clean_up_installed(abandoned ? selector_gone() : opened.error());
    }

    // 10. Announce.
    emit_scroll_capture_state(app, manager, snapshot);

    // 11. Wait for the selector.
    auto ready = run_scroll_start_task(kStartSelectorWaitTask, [&] { return wait_for_scroll_capture_selector(manager, capture_id); });
    // Covers a timeout, a cancel and a replaced session alike; in each case the selector window is
    // closed.
    if (!ready) return clean_up_installed(ready.error());

    // 12. Success.
    return StartScrollCaptureResponse{capture_id, ScrollCapturePhase::Selecting, event_log_id};
  } catch (...) {
    // The preparation must not keep its preparing id (every later start would be busy) nor the
    // main window hidden.
    ScrollCaptureCommandError failed =
        scroll_capture_error(Kind::Internal, task_failure_text(kStartPreviewTask, std::current_exception()), true);
    // An exception may come from before or after the installation, and the two differ in who owns
    // the main window's restore.
    return installed ? clean_up_installed(std::move(failed)) : clean_up(std::move(failed));
  }
}

CommandResult start_scroll_capture(CallContext& ctx) {
  // An absent or null `options` is every key absent.
  TOVA_TRY(std::optional<StartScrollCaptureOptions> given, ctx.opt_arg<StartScrollCaptureOptions>("options"));
  const StartScrollCaptureOptions options = given.value_or(StartScrollCaptureOptions{});
  TOVA_TRY(auto manager, ctx.state<ScrollCaptureManager>("manager"));
  TOVA_TRY(auto app, ctx.state<ScrollCaptureApp>("app"));
  // Captured below as a plain pointer, so the registry must outlive the blocking task. The storage
  // is shared instead, and when it is absent the start still runs but queues no replaced asset.
  StateRegistry* states = &ctx.states();
  std::shared_ptr<StorageState> storage = states->try_get<StorageState>();
  // Everything is captured by value, because the task must not depend on this function's local
  // variables.
  return ctx.run_blocking([manager, app, states, storage, options]() -> CommandResult {
    auto started = prepare_scroll_capture_selector(*app, *manager, states, storage, options);
    // The refusal travels as structured JSON rather than plain text, so the caller keeps its kind
    // and its other fields.
    if (!started) return err(CommandError::structured(scroll_capture_command_error_to_json(started.error())));
    return Reply(json::encode(*started));
  });
}

}  // namespace tova::scroll
