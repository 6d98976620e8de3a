/*
 * Changes a running session on behalf of its commands and ends it. Session fields are written
 * under the manager lock and the control's flags signal work on other threads, while announcing,
 * closing windows and restoring the main window happen after that lock is released. Locks nest in
 * one order, manager, then move, then pause, and new code must keep to it. Cancelling and failing
 * share one ending, in which a cancel that was already requested wins over an error.
 */
#include "scroll_capture/session_operations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "storage/assets.h"
#include "storage/store.h"
#include "platform/window_host.h"
#include "scroll_capture/overlay_windows.h"

namespace tova::scroll {

namespace {

// Queues Q as the drag's newest turning point: a move on in the same direction replaces the newest
// entry, a turn appends one. False when a turn finds the queue full. The caller holds the move mutex.
bool queue_scroll_move_target(std::deque<std::uint32_t>& queue, std::uint32_t current_y, std::uint32_t q) {
  // With the region at 100, targets 150 and 200 leave [200], since both go down. Then 180 turns
  // back and gives [200, 180], and 170 goes on the same way and gives [200, 170].
  if (queue.empty()) {
    queue.push_back(q);
    return true;
  }
  const std::uint32_t last = queue.back();
  if (q == last) return true;
  // With a single entry there is no earlier turning point, so the region's present position tells
  // which way that entry was heading.
  const std::uint32_t prev = queue.size() >= 2 ? queue[queue.size() - 2] : current_y;
  if ((q > last && last >= prev) || (q < last && last <= prev)) {
    queue.back() = q;
    return true;
  }
  // Only a turn needs a new slot, so with a full queue the drag can still go on in its present
  // direction.
  if (queue.size() >= kMaxScrollMoveQueue) return false;
  queue.push_back(q);
  return true;
}

// The user's drag speed: moves less than 0.12 s apart blend 35 % of the new speed into the old.
// The caller holds the move mutex.
void note_scroll_move_speed(ScrollCaptureControl& control, std::uint32_t q, MonoInstant now) {
  // The first move only sets the starting point; a speed needs two positions, so `move_speed` is
  // left as it is.
  if (!control.last_move_at) {
    control.last_move_y = q;
    control.last_move_at = now;
    return;
  }
  // The time is not updated either, so a rest at one position counts towards the elapsed time of
  // the next real move and lowers its speed.
  if (q == control.last_move_y) return;
  const double elapsed = std::chrono::duration<double>(now - *control.last_move_at).count();
  // Converted to double before subtracting, because an upward move would wrap around in unsigned
  // arithmetic.
  const double distance = std::fabs(static_cast<double>(q) - static_cast<double>(control.last_move_y));
  // The floor of one millisecond avoids a division by zero when two moves fall on the same clock
  // reading.
  const double instant = distance / std::max(elapsed, 0.001);
  // From 100 pixels a second, a move of 30 pixels in 0.1 s has a speed of 300 and gives 0.35 × 300
  // + 0.65 × 100 = 170. The same move after 0.5 s simply sets 60.
  control.move_speed = elapsed < kScrollMoveBlendSeconds ? 0.35 * instant + 0.65 * control.move_speed : instant;
  control.last_move_y = q;
  control.last_move_at = now;
}

}  // namespace

bool is_scroll_capture_window_label(std::string_view label) { return scroll_capture_window_role(label).has_value(); }

void request_scroll_capture_stop(ScrollCaptureControl& control) {
  // The mutex shared with set_scroll_capture_paused keeps a resume from falling between the two
  // stores: a resume that runs after this finds auto-scroll inactive and asks for no restart.
  std::lock_guard lock(control.pause_mutex);
  control.auto_scroll_active.store(false);
  control.cancelled.store(true);
}

// Only changes fields. The caller holds the manager lock and sees to the revision, the
// announcement and the windows.
void mark_scroll_capture_cancelled(ScrollCaptureSession& session) {
  session.view.phase = ScrollCapturePhase::Cancelled;
  session.view.result.reset();
  session.view.error.reset();
  session.view.keyboard_controls = false;
  session.selector_preview.reset();
}

void set_scroll_capture_paused(ScrollCaptureControl& control, bool paused) {
  std::lock_guard lock(control.pause_mutex);
  const bool was = control.pause_requested.exchange(paused);
  // Pausing needs only the flag, and a resume that follows no pause does nothing, so repeated
  // calls do not reset the counters again.
  if (paused || !was) return;
  control.reset_counters.store(true);
  // The obstacles noted before the pause are cleared so that auto-scroll starts afresh; when it is
  // off they are left as they were.
  if (control.auto_scroll_active.load()) {
    control.target_unavailable.store(false);
    control.no_motion.store(false);
    control.input_permission_missing.store(false);
    control.auto_scroll_restart.store(true);
  }
}

ScrollSnapshotResult cancel_scroll_capture_session(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                                   std::string_view capture_id, std::uint64_t expected_revision) {
  ScrollCaptureSnapshot snapshot;
  bool marked = false;
  {
    TOVA_TRY(auto state, lock_scroll_capture_manager(manager));
    TOVA_TRY(ScrollCaptureSession * session, guard_scroll_capture_session(*state, capture_id, expected_revision));
    switch (session->view.phase) {
      case ScrollCapturePhase::Finalizing:
      case ScrollCapturePhase::Saving:
        // The image is already being produced, so cancelling is refused instead of being left half
        // done.
        return err(scroll_capture_invalid_state_error("正在生成图片，暂时不能取消"));
      case ScrollCapturePhase::Completed:
      case ScrollCapturePhase::Partial:
      case ScrollCapturePhase::Cancelled:
        // Cancelling a finished session succeeds without changing it, so a result that has just
        // arrived is kept.
        return snapshot_of_session(*session);
      default:
        break;
    }
    // Set even when the loop is running; then the phase and revision stay as they are here, and
    // the returned snapshot still shows the old phase.
    request_scroll_capture_stop(*session->control);
    // Read after `cancelled` is set: either the loop sees it, or it no longer runs and the end is ours.
    if (!session->control->loop_running.load()) {
      mark_scroll_capture_cancelled(*session);
      bump_scroll_capture_revision(*session);
      marked = true;
    }
    snapshot = snapshot_of_session(*session);
  }
  // Done without the manager lock, which restore_main_window_after_scroll_capture takes itself.
  if (marked) {
    emit_scroll_capture_state(app, manager, snapshot);
    close_scroll_capture_windows(app);
    restore_main_window_after_scroll_capture(app, manager, capture_id, true);
  }
  return snapshot;
}

ScrollSnapshotResult move_scroll_capture_region(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                                std::string_view calling_label, std::string_view capture_id,
                                                std::uint64_t expected_revision, std::int32_t y) {
  ScrollCaptureSnapshot snapshot;
  {
    TOVA_TRY(auto state, lock_scroll_capture_manager(manager));
    TOVA_TRY(ScrollCaptureSession * session, guard_scroll_capture_session(*state, capture_id, expected_revision));
    const auto role = scroll_capture_window_role(calling_label);
    // Only the HUD and the frame may move the region; any other window gets the same answer as a
    // session that is gone.
    if (!session->hud || (role != ScrollCaptureWindowRole::Hud && role != ScrollCaptureWindowRole::Frame))
      return err(scroll_capture_session_gone_error());
    const auto phase = session->view.phase;
    if ((phase != ScrollCapturePhase::Capturing && phase != ScrollCapturePhase::Paused) || session->view.frame_count == 0)
      return err(scroll_capture_invalid_state_error("当前状态不能移动选框"));
    if (!session->capture_target) return err(scroll_capture_session_gone_error());

    const ScrollCaptureRegion& current = session->current_region;
    // On a display 1080 high, a region 400 high may start between 0 and 680, so y = 900 becomes
    // 680 and y = -5 becomes 0. A region as tall as the display or taller gets a bound of 0, which
    // also avoids an unsigned wrap.
    const std::uint32_t bound = session->display.height > current.height ? session->display.height - current.height : 0;
    const std::uint32_t q = y < 0 ? 0 : std::min(static_cast<std::uint32_t>(y), bound);

    ScrollCaptureControl& control = *session->control;
    {
      std::lock_guard move(control.move_mutex);
      // A request for the present position is no move, but only while nothing is queued; with
      // targets waiting, it is a real turn back. Even without a move the revision is bumped and
      // the state announced.
      if (!(control.move_queue.empty() && q == current.y)) {
        // The queue is checked before anything changes, so a refused turn leaves every field as it was.
        if (!queue_scroll_move_target(control.move_queue, current.y, q))
          return err(scroll_capture_invalid_state_error("选框正在补帧，请稍候再移动"));
        note_scroll_move_speed(control, q, clock().monotonic());
        control.awaiting_recovery.store(false);
        control.resume_requested.store(false);
        // Takes the pause mutex while the move mutex is held. The capture is paused for the length
        // of the move, and the phase is set to match.
        set_scroll_capture_paused(control, true);
        session->view.phase = ScrollCapturePhase::Paused;
        session->view.region_moving = true;
        session->view.error.reset();
        session->view.alignment.reset();
      }
    }
    bump_scroll_capture_revision(*session);
    snapshot = snapshot_of_session(*session);
  }
  emit_scroll_capture_state(app, manager, snapshot);
  return snapshot;
}

namespace {

// The common end of a session that stops without a result: `change` decides its fields; the state
// is published, the windows go and the main window comes back.
template <typename Change>
void end_scroll_capture_session(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                std::string_view capture_id, Change change) {
  // When the change was not published, the windows are left alone, since they may belong to
  // another session.
  if (!publish_scroll_capture_change(app, manager, capture_id, change)) return;
  close_scroll_capture_windows(app);
  restore_main_window_after_scroll_capture(app, manager, capture_id, true);
}

}  // namespace

void end_scroll_capture_cancelled(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                  std::string_view capture_id) {
  end_scroll_capture_session(app, manager, capture_id, [](ScrollCaptureSession& session) {
    mark_scroll_capture_cancelled(session);
  });
}

void fail_scroll_capture_session(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                 std::string_view capture_id, ScrollCaptureErrorInfo error) {
  // `error` is captured by reference and moved from, so the change must run before this returns
  // and no more than once.
  end_scroll_capture_session(app, manager, capture_id, [&error](ScrollCaptureSession& session) {
    // The flag is read as the change is made, so a cancel requested just before the failure ends
    // the session as cancelled and the error is dropped.
    if (session.control->cancelled.load()) {
      mark_scroll_capture_cancelled(session);
      return;
    }
    session.view.result.reset();
    session.view.phase = ScrollCapturePhase::Error;
    session.view.error = std::move(error);
    session.view.keyboard_controls = false;
  });
}

// Best effort: with no result, no storage or no read access there is nothing to do, and a failed
// release is only written to stderr, so the caller carries on either way.
void release_scroll_capture_result_asset(const StorageState* storage, const std::optional<ScrollCaptureResult>& result) {
  if (!result || !storage) return;
  auto guard = read_storage_state(*storage);
  if (!guard) return;
  if (auto released = release_asset_file_tx(**guard, result->asset_file_pk); !released)
    std::fprintf(stderr, "scroll capture: releasing asset file %lld failed: %s\n",
                 static_cast<long long>(result->asset_file_pk), released.error().c_str());
}

void close_scroll_capture_window(const ScrollCaptureApp& app, std::string_view label) {
  if (WindowHost* host = app.window_host()) close_scroll_capture_window(*host, label);
}

void close_scroll_capture_windows(const ScrollCaptureApp& app) {
  if (WindowHost* host = app.window_host()) close_scroll_capture_windows(*host);
}

void restore_main_window_after_scroll_capture(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                              std::string_view capture_id, bool force) {
  MainWindowRestoreState recorded;
  {
    // The recorded state is copied out so that the window calls run without the lock. If another
    // capture has replaced this one, the main window is left to it.
    auto state = lock_scroll_capture_manager(manager);
    if (!state) return;
    auto& s = **state;
    if (!s.session || s.session->view.capture_id != capture_id) return;
    recorded = s.session->main_window;
  }
  // `force` overrides a hold but not visibility: a window that was hidden before the capture stays
  // hidden whatever the caller asks.
  if (!recorded.visible || (!force && recorded.hold)) return;
  apply_main_window_restore_state(app, recorded);
}

void apply_main_window_restore_state(const ScrollCaptureApp& app, const MainWindowRestoreState& state) {
  WindowHost* host = app.window_host();
  if (!host || !host->has_window(kScrollCaptureMainLabel)) return;
  (void)host->show(kScrollCaptureMainLabel);
  // A minimized window is shown first and then minimized, and the early return keeps the focus
  // step from bringing it forward.
  if (state.minimized) {
    (void)host->minimize(kScrollCaptureMainLabel);
    return;
  }
  (void)host->unminimize(kScrollCaptureMainLabel);
  if (state.focused) (void)host->focus(kScrollCaptureMainLabel);
}

}  // namespace tova::scroll
