/*
 * Answers the page commands of a scrolling capture: window setup, pause, resume, finish, cancel,
 * region moves and permissions. Session handlers read their arguments, fetch the shared manager
 * and app, then check and change the session under the manager lock, directly or through the
 * operation they call. Snapshots are copied out under that lock, and the handlers here broadcast
 * them after releasing it. The session's control carries requests to the frame loop, with
 * pause_mutex keeping a change of flags apart from a wheel step being posted. Permission commands
 * need no session, and those that prompt or open settings run as blocking tasks.
 */
#include "scroll_capture/commands.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "platform/capture_access.h"
#include "platform/window_host.h"
#include "scroll_capture/overlay_windows.h"
#include "scroll_capture/session_confirm.h"
#include "scroll_capture/session_start.h"
#include "scroll_capture/session_operations.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace {
// Only the words are handed to numbered_variants, so their order ties each one to its role; a new
// role must be added at the matching place.
constexpr std::string_view kWindowRoleWords[] = {"selector", "hud", "frame"};
}  // namespace

const json::Enum<ScrollCaptureWindowRole>& describe(json::Tag<ScrollCaptureWindowRole>) {
  static const auto& e = json::describe_enum<ScrollCaptureWindowRole>(
      json::numbered_variants<ScrollCaptureWindowRole>(kWindowRoleWords));
  return e;
}

}  // namespace tova

namespace tova::scroll {

namespace {
// Order matters here as for the window roles. The permission commands in this file answer with the
// first three words only.
constexpr std::string_view kPermissionWords[] = {"granted", "denied", "notDetermined", "restricted", "unsupported"};
}  // namespace

const json::Enum<ScrollCapturePermissionState>& describe(json::Tag<ScrollCapturePermissionState>) {
  static const auto& e = json::describe_enum<ScrollCapturePermissionState>(
      json::numbered_variants<ScrollCapturePermissionState>(kPermissionWords));
  return e;
}

const json::Record<ScrollCaptureWindowContext>& describe(json::Tag<ScrollCaptureWindowContext>) {
  // The static reference builds the description once, on the first call; the language makes that
  // initialisation thread-safe.
  static const auto& r = json::describe_record<ScrollCaptureWindowContext>("ScrollCaptureWindowContext", [](auto& r) {
    r.field("role", &ScrollCaptureWindowContext::role).required();
    r.field("state", &ScrollCaptureWindowContext::state).required();
    // Assigned only when the display's scale is finite, because JSON has no number for NaN or
    // infinity.
    r.field("scaleFactor", &ScrollCaptureWindowContext::scale_factor);
    r.field("displayWidth", &ScrollCaptureWindowContext::display_width).omit_empty();
    r.field("displayHeight", &ScrollCaptureWindowContext::display_height).omit_empty();
    r.field("minRegionWidth", &ScrollCaptureWindowContext::min_region_width).omit_empty();
    r.field("minRegionHeight", &ScrollCaptureWindowContext::min_region_height).omit_empty();
    r.field("initialRegion", &ScrollCaptureWindowContext::initial_region).omit_empty();
    r.field("language", &ScrollCaptureWindowContext::language).required();
    // Set for the control bar alone; the selector and the frame leave it at its default.
    r.field("automaticCapture", &ScrollCaptureWindowContext::automatic_capture).omit_empty();
  });
  return r;
}

namespace {

using Kind = ScrollCaptureCommandErrorKind;

// Sends the error as structured JSON rather than as plain text. Failures that TOVA_TRY returns for
// arguments or states do not pass through here.
CommandError scroll_command_error(const ScrollCaptureCommandError& error) {
  return CommandError::structured(scroll_capture_command_error_to_json(error));
}

CommandResult scroll_refusal(const ScrollCaptureCommandError& error) { return err(scroll_command_error(error)); }

CommandResult snapshot_reply(const ScrollCaptureSnapshot& snapshot) { return Reply(json::encode(snapshot)); }

CommandResult snapshot_reply(const Result<ScrollCaptureSnapshot, ScrollCaptureCommandError>& result) {
  if (!result) return scroll_refusal(result.error());
  return snapshot_reply(*result);
}

ScrollCaptureCommandError invalid_state(std::string message, bool recoverable) {
  return scroll_capture_error(Kind::InvalidState, std::move(message), recoverable);
}

bool phase_in(ScrollCapturePhase phase, std::initializer_list<ScrollCapturePhase> phases) {
  for (const ScrollCapturePhase p : phases)
    if (p == phase) return true;
  return false;
}

// Reveals the inert selector: shown, focusable, taking the pointer, and visible.
Status<ScrollCaptureCommandError> show_scroll_capture_selector_overlay(WindowHost& host, std::string_view label) {
  // Each step below reports a recoverable window failure and leaves the earlier steps done;
  // scroll_capture_selector_ready then takes the window down.
  const auto window_failed = [](std::string message) {
    return scroll_capture_error(Kind::WindowFailed, std::move(message), true);
  };
  if (auto shown = host.show(label); !shown) return err(window_failed("显示滚动截图框选层失败：" + shown.error()));
  if (auto focusable = host.set_focusable(label, true); !focusable)
    return err(window_failed("启用滚动截图框选层输入失败：" + focusable.error()));
  // The selector lets the pointer pass until this call; without it the window would show but no
  // region could be dragged.
  if (auto input = host.set_ignore_cursor_events(label, false); !input)
    return err(window_failed("启用滚动截图框选层输入失败：" + input.error()));
  // Its message is passed on as it is, without a prefix like the ones above.
  if (auto visible = ensure_window_visible(host, label, "滚动截图框选层"); !visible)
    return err(window_failed(visible.error()));
  return Unit{};
}

// A stale or refused selector takes itself down: the pointer passes, it hides, it closes.
void remove_calling_selector(const ScrollCaptureApp& app, const std::string& label) {
  // Without a host there is no window to take down. The results below are dropped so that one
  // failing step does not keep the next from running, and passing the pointer comes first so that
  // a window that fails to close does not block the screen.
  WindowHost* host = app.window_host();
  if (host == nullptr) return;
  (void)host->set_ignore_cursor_events(label, true);
  (void)host->hide(label);
  (void)host->close(label);
}

// Shared ownership keeps both objects alive until the handler has finished with them.
struct ScrollCommandStates {
  std::shared_ptr<ScrollCaptureManager> manager;
  std::shared_ptr<ScrollCaptureApp> app;
};

Result<ScrollCommandStates> scroll_states(CallContext& ctx) {
  TOVA_TRY(auto manager, ctx.state<ScrollCaptureManager>("manager"));
  TOVA_TRY(auto app, ctx.state<ScrollCaptureApp>("app"));
  return ScrollCommandStates{std::move(manager), std::move(app)};
}

CommandResult get_scroll_capture_window_context(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.arg<std::string>("windowLabel"));
  TOVA_TRY(auto states, scroll_states(ctx));
  // Filled under the lock and encoded after it, so the manager is not held while the JSON is
  // written.
  ScrollCaptureWindowContext context;
  {
    auto guard = lock_scroll_capture_manager(*states.manager);
    if (!guard) return scroll_refusal(guard.error());
    // The first star unwraps the result, the second reaches the state behind the lock; the
    // reference must not outlive the guard.
    ScrollCaptureState& state = **guard;
    if (!state.session) return scroll_refusal(scroll_capture_session_gone_error());
    const ScrollCaptureSession& session = *state.session;
    if (label == kScrollCaptureSelectorLabel) {
      // Once the preview is released the selector has nothing to draw, so the refusal is marked as
      // not recoverable.
      if (!session.selector_preview) return scroll_refusal(invalid_state("区域选择画面已释放", false));
      context.role = ScrollCaptureWindowRole::Selector;
      context.display_width = session.display.width;
      context.display_height = session.display.height;
      context.min_region_width = kMinScrollRegionWidth;
      context.min_region_height = kMinScrollRegionHeight;
      context.initial_region = session.initial_region;
    } else if (session.hud && label == kScrollCaptureHudLabel) {
      context.role = ScrollCaptureWindowRole::Hud;
      // The control bar gets the display height but no width or minimum region, which only the
      // selector needs for choosing one.
      context.display_height = session.display.height;
      context.automatic_capture = session.control->automatic_capture.load();
    } else if (session.hud && is_scroll_capture_window_label(label)) {
      // Reached only after the selector and control bar labels were ruled out, so what remains of
      // the capture's own labels is a frame.
      context.role = ScrollCaptureWindowRole::Frame;
    } else {
      return scroll_refusal(invalid_state("未知的滚动截图窗口", false));
    }
    // Taken under the same lock as the role fields, so both describe the session at one moment.
    context.state = snapshot_of_session(session);
    if (std::isfinite(session.display.scale_factor)) context.scale_factor = session.display.scale_factor;
    context.language = session.language;
  }
  return Reply(json::encode(context));
}

CommandResult read_scroll_capture_selector_preview_binary(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(auto states, scroll_states(ctx));
  // Sharing the pointer lets the image be copied after the lock is released, even if the session
  // drops its preview in the meantime.
  std::shared_ptr<const std::vector<std::uint8_t>> preview;
  {
    auto guard = lock_scroll_capture_manager(*states.manager);
    if (!guard) return scroll_refusal(guard.error());
    // No expected revision is passed, because reading the image does not depend on which revision
    // the page has seen.
    auto session = guard_scroll_capture_session(**guard, capture_id, std::nullopt);
    if (!session) return scroll_refusal(session.error());
    const ScrollCaptureSession& s = **session;
    if (label != kScrollCaptureSelectorLabel ||
        !phase_in(s.view.phase, {ScrollCapturePhase::Selecting, ScrollCapturePhase::Ready, ScrollCapturePhase::Error}))
      return scroll_refusal(invalid_state("区域选择画面不可用", true));
    if (!s.selector_preview) return scroll_refusal(invalid_state("区域选择画面已释放", true));
    preview = s.selector_preview;
  }
  return Reply::bytes(Bytes(preview->begin(), preview->end()));
}

CommandResult scroll_capture_selector_ready(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(auto states, scroll_states(ctx));
  // Gathers every refusal in one place, and its return releases the manager lock before the
  // selector is hidden and closed below.
  const auto answer = [&]() -> Status<ScrollCaptureCommandError> {
    auto guard = lock_scroll_capture_manager(*states.manager);
    if (!guard) return err(guard.error());
    auto found = guard_scroll_capture_session(**guard, capture_id, std::nullopt);
    if (!found) return err(found.error());
    ScrollCaptureSession& session = **found;
    if (label != kScrollCaptureSelectorLabel || session.control->cancelled.load() ||
        !phase_in(session.view.phase,
                  {ScrollCapturePhase::Selecting, ScrollCapturePhase::Ready, ScrollCapturePhase::Error}))
      return err(invalid_state("滚动截图区域选择器已取消或正在关闭", true));
    // A repeated call succeeds without showing the window again. It is tested before the phase, so
    // it also holds once the session has reached Ready or Error.
    if (session.selector_revealed) return Unit{};
    // A first reveal is accepted only while selecting, although the check above also lets Ready
    // and Error through for repeated calls.
    if (session.view.phase != ScrollCapturePhase::Selecting)
      return err(invalid_state("区域选择器已不在初始化阶段", true));
    WindowHost* host = states.app->window_host();
    if (host == nullptr) return err(scroll_capture_error(Kind::WindowFailed, "显示滚动截图框选层失败：" + std::string(kMainWindowNotFound), true));
    // Revealed under the lock, so the start's wait sees the flag only once the window shows.
    TOVA_CHECK(show_scroll_capture_selector_overlay(*host, label));
    // A failed reveal has already returned, so the flag never stands for a window that did not
    // show.
    session.selector_revealed = true;
    return Unit{};
  }();
  if (!answer) {
    remove_calling_selector(*states.app, label);
    return scroll_refusal(answer.error());
  }
  // Focus is asked for after the lock is released, and its failure is ignored because the selector
  // is already showing.
  if (WindowHost* host = states.app->window_host()) (void)host->focus(label);
  return Reply(json::Value());
}

CommandResult scroll_capture_hud_ready(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(auto states, scroll_states(ctx));
  auto guard = lock_scroll_capture_manager(*states.manager);
  if (!guard) return scroll_refusal(guard.error());
  auto found = guard_scroll_capture_session(**guard, capture_id, std::nullopt);
  if (!found) return scroll_refusal(found.error());
  ScrollCaptureSession& session = **found;
  // A late call from a control bar whose session was cancelled or moved on is refused, but unlike
  // the selector its window is left alone.
  if (session.view.phase != ScrollCapturePhase::Ready || session.control->cancelled.load() || !session.hud ||
      !session.hud->open || label != kScrollCaptureHudLabel)
    return scroll_refusal(invalid_state("滚动截图控制条已失效", true));
  // The revision is not raised and nothing is broadcast, so the page can go on using the revision
  // it already holds.
  session.hud->ready = true;
  return Reply(json::Value());
}

CommandResult cancel_active_scroll_capture_for_replacement(CallContext& ctx) {
  TOVA_TRY(auto states, scroll_states(ctx));
  // These copies outlive the session, which is dropped inside the lock while the windows, the
  // broadcast and the stored result are handled outside it.
  ScrollCaptureSnapshot snapshot;
  MainWindowRestoreState restore;
  std::optional<ScrollCaptureResult> dropped_result;
  bool cancelled = false;
  {
    auto guard = lock_scroll_capture_manager(*states.manager);
    if (!guard) return scroll_refusal(guard.error());
    ScrollCaptureState& state = **guard;
    // Tested before the session, so a start in preparation is refused even when no session exists
    // yet; answering false would tell the caller that nothing was in the way.
    if (state.preparing_capture_id)
      return scroll_refusal(invalid_state("滚动截图正在准备区域选择器，请稍后再开始局部截图", true));
    if (!state.session) return Reply(json::Value(false));
    ScrollCaptureSession& session = *state.session;
    const ScrollCapturePhase phase = session.view.phase;
    // The image is being produced in these phases, so the session must not be dropped beneath that
    // work.
    if (phase == ScrollCapturePhase::Finalizing || phase == ScrollCapturePhase::Saving)
      return scroll_refusal(invalid_state("滚动截图正在生成图片，请稍后再开始局部截图", true));
    // An Error that can be recovered from still counts as running and is cancelled below; one
    // without a stored error, or with an unrecoverable one, counts as over.
    const bool over = phase == ScrollCapturePhase::Completed || phase == ScrollCapturePhase::Partial ||
                      (phase == ScrollCapturePhase::Error && (!session.view.error || !session.view.error->recoverable));
    if (over) {
      // Copied before the reset, since the session reference dangles afterwards. The asset itself
      // is released once the lock is gone.
      dropped_result = session.view.result;
      state.session.reset();
    } else {
      // The stop is requested while the session still exists, because its control is reached
      // through it.
      request_scroll_capture_stop(*session.control);
      mark_scroll_capture_cancelled(session);
      // A session that was already cancelled keeps its revision, as its phase does not change
      // again.
      if (phase != ScrollCapturePhase::Cancelled) bump_scroll_capture_revision(session);
      snapshot = snapshot_of_session(session);
      restore = session.main_window;
      state.session.reset();
      cancelled = true;
    }
  }
  // A finished session was dropped or there was nothing to stop, so the answer is false: no
  // running capture was cancelled.
  if (!cancelled) {
    release_scroll_capture_result_asset(ctx.states().try_get<StorageState>().get(), dropped_result);
    return Reply(json::Value(false));
  }
  // The cancelled state goes out before the windows close, and the main window returns last, only
  // if it was visible before the capture.
  emit_scroll_capture_state(*states.app, *states.manager, snapshot);
  close_scroll_capture_windows(*states.app);
  if (restore.visible) apply_main_window_restore_state(*states.app, restore);
  return Reply(json::Value(true));
}

// Pause, resume and finish: the guard with the expected revision, the command's own check and
// change under the manager lock (a refusal changes nothing), then the new revision published.
template <typename Change>
CommandResult revised_session_command(CallContext& ctx, Change change) {
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(std::uint64_t expected, ctx.arg<std::uint64_t>("expectedRevision"));
  TOVA_TRY(auto states, scroll_states(ctx));
  ScrollCaptureSnapshot snapshot;
  {
    auto guard = lock_scroll_capture_manager(*states.manager);
    if (!guard) return scroll_refusal(guard.error());
    auto found = guard_scroll_capture_session(**guard, capture_id, expected);
    if (!found) return scroll_refusal(found.error());
    ScrollCaptureSession& session = **found;
    // The change must make all its checks before altering anything, because nothing here rolls
    // back a partial change.
    if (std::optional<ScrollCaptureCommandError> refused = change(session)) return scroll_refusal(*refused);
    bump_scroll_capture_revision(session);
    snapshot = snapshot_of_session(session);
  }
  // The broadcast and the reply use the same copy, so the calling page and the other windows learn
  // of the same revision.
  emit_scroll_capture_state(*states.app, *states.manager, snapshot);
  return snapshot_reply(snapshot);
}

using SessionRefusal = std::optional<ScrollCaptureCommandError>;

CommandResult scroll_capture_pause(CallContext& ctx) {
  return revised_session_command(ctx, [](ScrollCaptureSession& session) -> SessionRefusal {
    if (session.view.phase != ScrollCapturePhase::Capturing) return invalid_state("当前状态不能暂停", true);
    {
      // run_scroll_step holds this mutex while posting, so the pause waits for a step under way
      // and the next one finds the flag set.
      std::lock_guard pause(session.control->pause_mutex);
      session.control->pause_requested.exchange(true);
    }
    session.view.phase = ScrollCapturePhase::Paused;
    session.view.error.reset();
    return std::nullopt;
  });
}

CommandResult scroll_capture_resume(CallContext& ctx) {
  return revised_session_command(ctx, [](ScrollCaptureSession& session) -> SessionRefusal {
    // While the region is being moved its position is not settled, so capturing may not start
    // again yet.
    if (session.view.phase != ScrollCapturePhase::Paused || session.view.region_moving)
      return invalid_state("当前状态不能继续", true);
    session.view.region_revisit_hint.reset();
    ScrollCaptureControl& control = *session.control;
    // This flag is set by stop_automatic_scrolling. A pause made by the user leaves it alone, and
    // then the capture continues at once.
    if (!control.awaiting_recovery.load()) {
      set_scroll_capture_paused(control, false);
      session.view.phase = ScrollCapturePhase::Capturing;
      session.view.error.reset();
      session.view.alignment.reset();
      return std::nullopt;
    }
    // The loop stopped the capture itself: it resumes once a frame matches again.
    control.resume_requested.store(true);
    // The phase stays Paused on this path, so the alignment is what shows the page that a resume
    // is under way. The frame number is at least 1, so a count of 0 is shown as 1.
    if (!session.view.alignment)
      session.view.alignment = ScrollCaptureAlignment{ScrollAlignmentKind::SeekingOverlap,
                                                      std::max<std::uint32_t>(session.view.frame_count, 1),
                                                      std::nullopt, std::nullopt, false};
    // An alignment already present keeps its kind and its details; only the request is marked on
    // it.
    session.view.alignment->resume_requested = true;
    return std::nullopt;
  });
}

CommandResult scroll_capture_finish(CallContext& ctx) {
  return revised_session_command(ctx, [](ScrollCaptureSession& session) -> SessionRefusal {
    // At least one frame is needed, as there is otherwise nothing to build an image from. Paused
    // is allowed, so a capture can be finished without resuming it first.
    if (!phase_in(session.view.phase, {ScrollCapturePhase::Capturing, ScrollCapturePhase::Paused}) ||
        session.view.frame_count == 0 || session.view.region_moving)
      return invalid_state("当前没有可完成的滚动截图", true);
    {
      ScrollCaptureControl& control = *session.control;
      // The three flags change together for run_scroll_step, which reads them under the same
      // mutex. Clearing the pause lets no further step through, since the finish flag is set and
      // scrolling is off.
      std::lock_guard pause(control.pause_mutex);
      control.auto_scroll_active.store(false);
      control.finish_requested.store(true);
      control.pause_requested.store(false);
    }
    // From here on a second finish is refused, and so is a replacement by another capture.
    session.view.phase = ScrollCapturePhase::Finalizing;
    session.view.error.reset();
    return std::nullopt;
  });
}

CommandResult scroll_capture_cancel(CallContext& ctx) {
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(std::uint64_t expected, ctx.arg<std::uint64_t>("expectedRevision"));
  // Still parsed although its value is not used, so a missing or unknown role fails the command.
  TOVA_TRY(ScrollCaptureWindowRole source, ctx.arg<ScrollCaptureWindowRole>("source"));
  (void)source;  // which window asked plays no part
  TOVA_TRY(auto states, scroll_states(ctx));
  // The manager lock is not taken here; the operation receives the manager and the expected
  // revision and returns the snapshot or the refusal.
  return snapshot_reply(cancel_scroll_capture_session(*states.app, *states.manager, capture_id, expected));
}

CommandResult scroll_capture_move_region(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(std::uint64_t expected, ctx.arg<std::uint64_t>("expectedRevision"));
  TOVA_TRY(std::int32_t y, ctx.arg<std::int32_t>("y"));
  TOVA_TRY(auto states, scroll_states(ctx));
  // The calling window's label goes along with the request, so the operation knows which window
  // asked for the move.
  return snapshot_reply(move_scroll_capture_region(*states.app, *states.manager, label, capture_id, expected, y));
}

Result<std::shared_ptr<CaptureAccess>> capture_access_of(CallContext& ctx) {
  TOVA_TRY(auto app, ctx.state<ScrollCaptureApp>("app"));
  // This refusal is plain text, not the structured error that the session commands give.
  if (!app->capture_access) return err(std::string("screen recording access is not available in this run"));
  return app->capture_access;
}

CommandResult get_scroll_capture_permission_state(CallContext& ctx) {
  TOVA_TRY(auto access, capture_access_of(ctx));
  // The preflight answers only yes or no, so a refusal cannot be told from never having been
  // asked; Denied is reported only after an actual request.
  return Reply(json::encode(access->preflight() ? ScrollCapturePermissionState::Granted
                                                : ScrollCapturePermissionState::NotDetermined));
}

CommandResult request_scroll_capture_permission(CallContext& ctx) {
  TOVA_TRY(auto access, capture_access_of(ctx));
  // The access pointer is captured by value, so the object lives until the task ends even if the
  // handler has returned by then.
  return ctx.run_blocking([access]() -> CommandResult {
    try {
      // Access already granted is answered without making a request.
      if (access->preflight()) return Reply(json::encode(ScrollCapturePermissionState::Granted));
      return Reply(json::encode(access->request() ? ScrollCapturePermissionState::Granted
                                                  : ScrollCapturePermissionState::Denied));
    } catch (...) {
      // An exception becomes an ordinary recoverable refusal here, so the page still receives an
      // answer.
      return scroll_refusal(scroll_capture_error(
          Kind::Internal, task_failure_text("请求屏幕录制权限的后台任务异常结束：", std::current_exception()), true));
    }
  });
}

// The settings program's failure as the capture layer words it.
ScreenCaptureError privacy_settings_error(std::string_view operation, const PrivacySettingsFailure& failure,
                                          bool status_prefix) {
  // For an exit the description holds the status: with the prefix, 1 becomes "open exited with
  // status 1", and without it the bare 1 is kept.
  std::string detail = failure.description;
  if (failure.kind == PrivacySettingsFailure::Kind::Exited && status_prefix)
    detail = "open exited with status " + detail;
  return capture_operation_failed(std::string(operation), std::move(detail));
}

CommandResult open_scroll_capture_permission_settings(CallContext& ctx) {
  TOVA_TRY(auto access, capture_access_of(ctx));
  return ctx.run_blocking([access]() -> CommandResult {
    try {
      auto opened = access->open_privacy_settings(PrivacySettingsSection::ScreenRecording);
      if (!opened)
        return scroll_refusal(scroll_capture_error_from_capture_error(
            privacy_settings_error("open Screen Recording settings", opened.error(), true)));
      return Reply(json::Value());
    } catch (...) {
      return scroll_refusal(scroll_capture_error(
          Kind::Internal, task_failure_text("打开屏幕录制权限设置的后台任务异常结束：", std::current_exception()),
          true));
    }
  });
}

CommandResult open_scroll_capture_input_permission_settings(CallContext& ctx) {
  TOVA_TRY(auto access, capture_access_of(ctx));
  return ctx.run_blocking([access]() -> CommandResult {
    try {
      auto opened = access->open_privacy_settings(PrivacySettingsSection::Accessibility);
      // Unlike the screen recording variant this one answers with plain text, and an exit status
      // appears without the prefix.
      if (!opened) return err(privacy_settings_error("open Accessibility settings", opened.error(), false).text());
      return Reply(json::Value());
    } catch (...) {
      return err(task_failure_text("", std::current_exception()));
    }
  });
}

}  // namespace

// Pages call the commands by these strings, so renaming one breaks its callers without any compile
// error.
void register_scroll_capture_commands(CommandRegistry& registry) {
  registry.bind("start_scroll_capture", start_scroll_capture);
  registry.bind("scroll_capture_confirm_region", scroll_capture_confirm_region);
  registry.bind("get_scroll_capture_window_context", get_scroll_capture_window_context);
  registry.bind("read_scroll_capture_selector_preview_binary", read_scroll_capture_selector_preview_binary);
  registry.bind("scroll_capture_selector_ready", scroll_capture_selector_ready);
  registry.bind("scroll_capture_hud_ready", scroll_capture_hud_ready);
  registry.bind("cancel_active_scroll_capture_for_replacement", cancel_active_scroll_capture_for_replacement);
  registry.bind("scroll_capture_pause", scroll_capture_pause);
  registry.bind("scroll_capture_resume", scroll_capture_resume);
  registry.bind("scroll_capture_finish", scroll_capture_finish);
  registry.bind("scroll_capture_cancel", scroll_capture_cancel);
  registry.bind("scroll_capture_move_region", scroll_capture_move_region);
  registry.bind("get_scroll_capture_permission_state", get_scroll_capture_permission_state);
  registry.bind("request_scroll_capture_permission", request_scroll_capture_permission);
  registry.bind("open_scroll_capture_permission_settings", open_scroll_capture_permission_settings);
  registry.bind("open_scroll_capture_input_permission_settings", open_scroll_capture_input_permission_settings);
}

}  // namespace tova::scroll
