/*
 * Turns a region drawn in the selector into a running capture. confirm_scroll_capture_region
 * changes the session in one locked block, then works outside the manager lock on copies of what
 * it needs, re-locking briefly to see whether the session is still its own. The tie between those
 * steps is the HUD record's token, a counter value new to each confirmation, together with the
 * capture id. A HUD failure goes through abort_scroll_capture_confirmation, which leaves the
 * session ready for another try, while an exception in the job goes through
 * handle_confirm_job_failure, which ends it.
 */
#include "scroll_capture/session_confirm.h"

#include <limits>
#include <optional>
#include <utility>

#include "app_config/labels.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "frozen_capture/source_lookup.h"
#include "platform/window_host.h"
#include "scroll_capture/diagnostics.h"
#include "scroll_capture/overlay_windows.h"
#include "scroll_capture/session_operations.h"
#include "scroll_capture/session_start.h"

namespace tova::scroll {

namespace {

using Kind = ScrollCaptureCommandErrorKind;

constexpr std::string_view kConfirmPreparing = "新的滚动截图区域选择器正在准备";
constexpr std::string_view kConfirmStaleRevision = "滚动截图区域状态已变化，请重新确认";
constexpr std::string_view kConfirmUnderWay = "滚动截图区域正在确认";
constexpr std::string_view kConfirmNotPrepared = "冻结画面尚未准备完成，不能确认捕获区域";
constexpr std::string_view kConfirmCancelled = "滚动截图区域确认已被取消";
constexpr std::string_view kConfirmRegionTooSmall = "捕获区域至少需要 160 × 200 像素";
constexpr std::string_view kConfirmRegionOutside = "捕获区域超出目标显示器边界";
constexpr std::string_view kConfirmRegionTooLarge = "捕获区域过大，请缩小选区";
constexpr std::string_view kConfirmHudGone = "滚动截图控制条已取消或被新的截图请求替换";
constexpr std::string_view kConfirmHudTimeout = "滚动截图控制条初始化超时";
// Ends in a colon because the cause is appended; an error that create_scroll_capture_hud returns
// is passed on without this prefix.
constexpr std::string_view kConfirmHudBuildFailed = "创建滚动截图控制条失败：";

// The text of kConfirmRegionTooSmall spells out these two numbers, so a change here needs the same
// change there.
constexpr std::uint32_t kConfirmMinWidth = 160;
constexpr std::uint32_t kConfirmMinHeight = 200;

// Size, bounds and area refusals share one error kind, so a caller can tell them apart only by the
// message.
ScrollCaptureCommandError confirm_region_error(std::string_view message) {
  return scroll_capture_error(Kind::InvalidRegion, std::string(message), true);
}

// Stays at the maximum instead of wrapping to 0, since after a wrap the counter would hand out
// token values that earlier confirmations already used.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Whether the session is still confirmation `token`'s: its HUD record with that token and open.
bool holds_confirmation(const ScrollCaptureSession& session, std::uint64_t token) {
  return session.hud && session.hud->token == token && session.hud->open;
}

}  // namespace

// Checks run from minimum size to bounds to area, and the first failure decides the message. A
// region may touch the display's edge: on a 1920 wide display x = 1760 with width 160 ends at 1920
// and passes, x = 1761 ends at 1921 and is refused.
Status<ScrollCaptureCommandError> validate_confirmed_region(const ScrollCaptureRegion& region,
                                                           std::uint32_t display_width,
                                                           std::uint32_t display_height) {
  if (region.width < kConfirmMinWidth || region.height < kConfirmMinHeight)
    return err(confirm_region_error(kConfirmRegionTooSmall));
  // The sums are made in 64 bits because a 32-bit sum could wrap and look small: x = 4294967295
  // plus width 160 is 4294967455 here, but would be 159 in 32 bits and pass the bounds check.
  const std::uint64_t right = std::uint64_t{region.x} + region.width;
  const std::uint64_t bottom = std::uint64_t{region.y} + region.height;
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (right > kMax32 || bottom > kMax32 || right > display_width || bottom > display_height)
    return err(confirm_region_error(kConfirmRegionOutside));
  // The limit itself is allowed: 8000 × 6000 is exactly 48,000,000 and passes, 8000 × 6001 is
  // 48,008,000 and is refused. One operand is widened first so that the product is also 64-bit.
  if (std::uint64_t{region.width} * region.height > kMaxScrollRegionPixels)
    return err(confirm_region_error(kConfirmRegionTooLarge));
  return Unit{};
}

namespace {

// The confirmation's session was cancelled, ended or replaced, or another confirmation took over.
bool confirmation_abandoned(const std::optional<ScrollCaptureSession>& session, std::string_view capture_id,
                            std::uint64_t hud_token) {
  // The caller holds the manager lock. The order matters, as the tests after the first dereference
  // the session. A false answer also proves that the HUD record exists, which
  // wait_for_scroll_capture_hud relies on when it reads `hud->ready`.
  return !session || session->view.capture_id != capture_id || !holds_confirmation(*session, hud_token) ||
         session->view.phase != ScrollCapturePhase::Ready || session->control->cancelled.load();
}

}  // namespace

Status<ScrollCaptureCommandError> wait_for_scroll_capture_hud(ScrollCaptureManager& manager,
                                                             std::string_view capture_id, std::uint64_t hud_token) {
  // The deadline is on the monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const MonoInstant deadline = clock().monotonic() + kHudReadyTimeout;
  for (;;) {
    {
      // The lock lives only in this inner block and is released before the sleep; held across it,
      // it would keep out the very changes to the session that this loop is waiting for.
      TOVA_TRY(auto state, lock_scroll_capture_manager(manager));
      if (confirmation_abandoned(state->session, capture_id, hud_token))
        return err(scroll_capture_error(Kind::InvalidSession, std::string(kConfirmHudGone), true));
      if (state->session->hud->ready) return Unit{};
    }
    // Tested after the ready flag, so a HUD that became ready during the last sleep still counts
    // even if the deadline has passed by then.
    if (clock().monotonic() >= deadline)
      return err(scroll_capture_error(Kind::WindowFailed, std::string(kConfirmHudTimeout), true));
    sleep_until_on_clock(clock().monotonic() + kScrollCapturePollInterval);
  }
}

void abort_scroll_capture_confirmation(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                       std::string_view capture_id, std::uint64_t hud_token, std::string reason) {
  if (WindowHost* host = app.window_host()) close_scroll_capture_hud_and_borders(*host);
  ScrollCaptureSnapshot snapshot;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state) return;
    std::optional<ScrollCaptureSession>& session = (*state)->session;
    // The windows above were closed without the lock, so the session is checked again before it is
    // written. If it has changed hands, nothing is changed or announced.
    if (!session || session->view.capture_id != capture_id || !holds_confirmation(*session, hud_token) ||
        session->view.phase != ScrollCapturePhase::Ready || session->control->cancelled.load())
      return;  // a cancel or a newer confirmation has the session now
    // Dropping the record lifts the "already confirming" refusal, and the Error phase is one that
    // confirm_scroll_capture_region accepts. With the selector preview left in place, the user can
    // confirm again.
    session->hud.reset();
    session->view.phase = ScrollCapturePhase::Error;
    session->view.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, std::move(reason)};
    bump_scroll_capture_revision(*session);
    snapshot = snapshot_of_session(*session);
  }
  // Sent after the lock is released, from the snapshot taken under it, so listeners get the state
  // exactly as this change left it.
  emit_scroll_capture_state(app, manager, snapshot);
}

void handle_confirm_job_failure(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                std::string_view capture_id) {
  // Both stay empty when the lock fails or the session is gone or replaced; the diagnostics and
  // the final failure step below are still run. The shared pointer keeps the control alive once
  // the lock is released.
  std::optional<ScrollCaptureSnapshot> snapshot;
  std::shared_ptr<ScrollCaptureControl> control;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (state && (*state)->session && (*state)->session->view.capture_id == capture_id) {
      snapshot = snapshot_of_session(*(*state)->session);
      control = (*state)->session->control;
    }
  }
  if (snapshot) {
    const ScrollCapturePhase phase = snapshot->phase;
    // An Error phase counts as finished when it has no error details or they say it is not
    // recoverable. A recoverable error, such as the one a HUD failure leaves, goes on to be failed
    // for good.
    const bool finished = phase == ScrollCapturePhase::Completed || phase == ScrollCapturePhase::Partial ||
                          phase == ScrollCapturePhase::Cancelled ||
                          (phase == ScrollCapturePhase::Error && (!snapshot->error || !snapshot->error->recoverable));
    if (finished) {
      emit_scroll_capture_state(app, manager, *snapshot);
      return;
    }
    // With this flag down, a later cancel_scroll_capture_session sees that no loop will end the
    // session and does so itself.
    control->loop_running.store(false);
    if (control->cancelled.load()) {
      end_scroll_capture_cancelled(app, manager, capture_id);
      return;
    }
  }
  // A context already marked terminal has had its outcome recorded, so it is skipped to avoid a
  // second one. Otherwise the failure event and its final-outcome copy are recorded together.
  if (auto context = take_scroll_capture_diagnostics(manager, std::string(capture_id)); context && !context->terminal) {
    context->terminal = true;
    if (auto event = scroll_capture_event(*context, diag::CaptureStage::ScrollError, diag::CaptureOutcome::Failed)) {
      event->details.error_kind = diag::CaptureErrorKind::TaskJoinFailed;
      if (event->details.scroll_capture) event->details.scroll_capture->error_recoverable = false;
      record_scroll_capture_events(app, {*event, final_outcome_copy(*event)});
    }
  }
  // A cancel that arrives after the check above is still honoured, because
  // fail_scroll_capture_session looks at the cancelled flag again when it changes the session.
  fail_scroll_capture_session(app, manager, capture_id,
                              ScrollCaptureErrorInfo{ScrollCaptureErrorKind::Unknown, false, false,
                                                     std::string("native background task ended unexpectedly")});
}

Result<ScrollCaptureSnapshot, ScrollCaptureCommandError> confirm_scroll_capture_region(
    const ScrollCaptureApp& app, const std::shared_ptr<ScrollCaptureManager>& manager, StateRegistry* states,
    const std::shared_ptr<StorageState>& storage, std::string_view capture_id, std::uint64_t expected_revision,
    const ScrollCaptureRegion& region) {
  // 1-3. Checks and changes under the lock.
  std::uint64_t token = 0;
  DisplayInfo display;
  std::string language;
  ScrollCaptureSnapshot snapshot;
  std::shared_ptr<ScrollCaptureControl> control;
  {
    // Every refusal in this block comes before the first write, so a refused confirmation leaves
    // the session and any HUD under way untouched.
    TOVA_TRY(auto state, lock_scroll_capture_manager(*manager));
    if (state->preparing_capture_id) return err(scroll_capture_error(Kind::Busy, std::string(kConfirmPreparing), true));
    if (!state->session || state->session->view.capture_id != capture_id) return err(scroll_capture_session_gone_error());
    ScrollCaptureSession& session = *state->session;
    // Comes before the HUD check, so a repeated confirm that still carries the old revision is
    // told the state has changed, and only one with the current revision is told that a
    // confirmation is under way.
    if (expected_revision != session.view.revision)
      return err(scroll_capture_invalid_state_error(std::string(kConfirmStaleRevision)));
    if (session.hud && session.hud->open)
      return err(scroll_capture_error(Kind::Busy, std::string(kConfirmUnderWay), true));
    // Error is allowed next to Selecting so that a confirmation whose HUD failed can be tried
    // again; the preview and revealed tests make sure there is a selector on screen to confirm
    // from.
    if ((session.view.phase != ScrollCapturePhase::Selecting && session.view.phase != ScrollCapturePhase::Error) ||
        !session.selector_preview || !session.selector_revealed)
      return err(scroll_capture_invalid_state_error(std::string(kConfirmNotPrepared)));
    TOVA_CHECK(validate_confirmed_region(region, session.display.width, session.display.height));

    session.confirmation_counter = saturating_increment(session.confirmation_counter);
    token = session.confirmation_counter;
    // Starts not ready but open: ready is what the wait below looks for, open is what marks the
    // confirmation as under way. For capture id "abc" and token 3 the name is "abc-3".
    session.hud = ScrollCaptureHudRecord{std::string(capture_id) + "-" + std::to_string(token), token, false, true};
    session.capture_target = session.display.id;
    session.current_region = region;
    session.initial_region = region;
    session.selector_revealed = true;
    session.view.phase = ScrollCapturePhase::Ready;
    session.view.result.reset();
    session.view.error.reset();
    bump_scroll_capture_revision(session);
    // Copies for the steps that run without the lock, where `session` may be changed or destroyed
    // at any moment.
    display = session.display;
    language = session.language;
    snapshot = snapshot_of_session(session);
    control = session.control;
  }

  // 4. Attribution and the scroll target.
  std::optional<std::string> event_log_id;
  {
    // Taken only after the manager lock is released, so the two locks are not nested here.
    auto& inner = *manager->inner();
    std::lock_guard lock(inner.diagnostics_mutex);
    if (auto found = inner.diagnostics.find(std::string(capture_id)); found != inner.diagnostics.end())
      event_log_id = found->second.event_log_id;
  }
  const CaptureRegionRequest request{display.id, region.x, region.y, region.width, region.height};
  // Attribution is optional: without an event log id or a registry it is skipped, and its outcome
  // does not affect the confirmation.
  if (event_log_id && states != nullptr) locate_region_source(*states, *event_log_id, display, request);
  {
    // Set before the HUD opens and the frame loop starts, so the loop finds its target in place
    // from its first step.
    std::lock_guard lock(control->scroll_target_mutex);
    control->scroll_target = ScrollCaptureTarget{display.id, region.x, region.y, region.width, region.height};
  }

  // 5. The HUD.
  const OverlayRegion overlay{region.x, region.y, region.width, region.height};
  WindowHost* host = app.window_host();
  // Starts as the failure for a missing main window, so having no window host takes the same error
  // path as a HUD that could not be built.
  Result<ScrollCaptureHud, std::string> hud = err(std::string(kConfirmHudBuildFailed) + std::string(kMainWindowNotFound));
  if (host != nullptr) hud = create_scroll_capture_hud(*host, display, overlay, language);
  if (!hud) {
    // A cancel while the HUD was being set up closes it under the set-up's hands: the confirmation
    // then ends as cancelled, not as a window failure.
    bool abandoned = false;
    // Must be read before the abort, which resets the HUD record; afterwards the test would report
    // every failure as abandoned. If the lock fails, the answer stays false and the HUD's own
    // error is returned.
    if (auto state = lock_scroll_capture_manager(*manager)) abandoned = confirmation_abandoned((*state)->session, capture_id, token);
    abort_scroll_capture_confirmation(app, *manager, capture_id, token, "capture HUD could not be created");
    if (abandoned) return err(scroll_capture_error(Kind::InvalidSession, std::string(kConfirmHudGone), true));
    return err(scroll_capture_error(Kind::WindowFailed, std::move(hud).error(), true));
  }

  // 6. Its page's ready report.
  if (auto ready = wait_for_scroll_capture_hud(*manager, capture_id, token); !ready) {
    // Also reached when the wait ended because the session changed hands; the abort then closes
    // the windows but leaves the session's state alone, and the caller gets the wait's own error.
    abort_scroll_capture_confirmation(app, *manager, capture_id, token, "capture HUD renderer did not become ready");
    return err(std::move(ready).error());
  }

  // 7. Borders: their failure leaves the capture without them.
  if (host != nullptr) open_scroll_capture_borders(*host, display, overlay, language);

  // 8. Final check.
  std::optional<ScrollCaptureCommandError> lost;
  {
    // Opening the borders took time without the lock, so the session may have been cancelled or
    // replaced since the HUD became ready.
    auto state = lock_scroll_capture_manager(*manager);
    if (!state) {
      lost = state.error();
    } else if (std::optional<ScrollCaptureSession>& session = (*state)->session;
               !session || session->view.capture_id != capture_id) {
      lost = scroll_capture_session_gone_error();
    } else if (session->view.phase != ScrollCapturePhase::Ready || session->control->cancelled.load()) {
      lost = scroll_capture_invalid_state_error(std::string(kConfirmCancelled));
    } else if (!holds_confirmation(*session, token) || !session->hud->ready) {
      lost = scroll_capture_invalid_state_error(std::string(kConfirmCancelled));
    } else {
      // The confirmation ends here under the same lock as the check. The record itself stays, as
      // move_scroll_capture_region needs it, while dropping the preview makes a further confirm
      // fail as not prepared.
      session->hud->open = false;
      session->selector_preview.reset();
    }
  }
  // Only windows are cleaned up; the session already belongs to whoever changed it, so its state
  // is not written.
  if (lost) {
    if (host != nullptr) close_scroll_capture_hud_and_borders(*host);
    return err(std::move(*lost));
  }

  // 9-11. Selector closed, announced, handed to the frame loop.
  close_scroll_capture_window(app, kScrollCaptureSelectorLabel);
  emit_scroll_capture_state(app, *manager, snapshot);
  // Started after the ready state is announced, so listeners hear of it before anything the loop
  // reports. The id is copied into a string, since the view may not outlive this call.
  if (app.start_frame_loop) app.start_frame_loop(manager, storage, std::string(capture_id), token);
  return snapshot;
}

CommandResult scroll_capture_confirm_region(CallContext& ctx) {
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(std::uint64_t expected, ctx.arg<std::uint64_t>("expectedRevision"));
  TOVA_TRY(ScrollCaptureRegion region, ctx.arg<ScrollCaptureRegion>("region"));
  TOVA_TRY(auto manager, ctx.state<ScrollCaptureManager>("manager"));
  TOVA_TRY(auto app, ctx.state<ScrollCaptureApp>("app"));
  StateRegistry* states = &ctx.states();
  std::shared_ptr<StorageState> storage = states->try_get<StorageState>();
  // Everything is captured by value because the job runs on another thread. `states` is a bare
  // pointer, so the registry must outlive the job; the storage pointer may be null.
  return ctx.run_blocking([manager, app, states, storage, capture_id, expected, region]() -> CommandResult {
    ScrollCaptureCommandError failure;
    try {
      // An ordinary refusal is only reported, since the confirmation has already settled the
      // session by then; only an exception needs the clean-up below.
      auto confirmed = confirm_scroll_capture_region(*app, manager, states, storage, capture_id, expected, region);
      if (confirmed) return Reply(json::encode(*confirmed));
      failure = confirmed.error();
    } catch (...) {
      failure = scroll_capture_error(
          Kind::Internal, task_failure_text("确认滚动截图区域的后台任务异常结束：", std::current_exception()), true);
      handle_confirm_job_failure(*app, *manager, capture_id);
    }
    return err(CommandError::structured(scroll_capture_command_error_to_json(failure)));
  });
}

}  // namespace tova::scroll
