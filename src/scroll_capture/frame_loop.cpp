/*
 * Runs one scroll capture session from its ready state to a saved, cancelled or failed end. A
 * start-up function checks and claims the session under the manager lock, opens a display stream
 * and hands both to a loop object. Each round of the loop handles a queued region move first, then
 * a pause or the search for a lost overlap, and otherwise feeds a frame to the stitcher and
 * decides whether the next automatic scroll step is due. Other threads steer it through the flags
 * and the move queue of the shared control object, and the loop reports back by publishing changes
 * to the session. When the loop ends it drains late frames if a finish was asked for, commits what
 * is staged, stops the stream and saves.
 */
#include "scroll_capture/frame_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/window_host.h"
#include "scroll_capture/auto_scroll.h"
#include "scroll_capture/overlay_windows.h"
#include "scroll_capture/region_move.h"
#include "scroll_capture/result_save.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Also the longest a capturing round waits for a frame, so the finish and cancel flags are looked
// at again after at most about this long when the screen stands still.
constexpr milliseconds kLoopFrameWait{250};
constexpr milliseconds kLoopPausedSleep{80};
constexpr milliseconds kLoopDrainSlice{80};
constexpr milliseconds kLoopMoveQuiet{120};
constexpr milliseconds kLoopMoveSleep{40};
// How long the bar stays hidden before the frame taken without it: the display shows what lay
// behind it by then.
constexpr milliseconds kLoopUncoveredSettle{120};
// How many frame waits the frame that sees behind the hidden bar gets.
constexpr int kUncoveredFrameAttempts = 4;
// This many backward outcomes, or the larger number of failed matches below, stop automatic
// scrolling only when the step is also overdue; a single odd frame during a scroll animation does
// not.
constexpr std::uint32_t kLoopBackOutcomes = 2;
constexpr std::uint32_t kLoopNoMatchOutcomes = 8;
inline constexpr std::string_view kNativeCaptureFailed = "native frame capture failed";

MonoInstant loop_now() { return clock().monotonic(); }

// Process-wide count that grows only for frames pushed while capturing; frames pushed on recovery
// or while draining are not counted. Relaxed ordering is enough because no other data is read on
// the strength of this number.
std::atomic<std::uint64_t> g_scroll_frames_pushed{0};

// Stays at the maximum instead of wrapping to 0, since a wrapped counter would fall below the stop
// thresholds again.
std::uint32_t loop_saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// A stopped stream and a dead worker both mean that no more frames will come, so they share one
// kind; errors without a case of their own count as a failed frame capture.
ScrollCaptureErrorKind loop_error_kind(const ScreenCaptureError& error) {
  switch (error.kind()) {
    case ScreenCaptureError::Kind::PermissionDenied:
      return ScrollCaptureErrorKind::CapturePermissionDenied;
    case ScreenCaptureError::Kind::Stopped:
    case ScreenCaptureError::Kind::WorkerTerminated:
      return ScrollCaptureErrorKind::FrameSourceLost;
    default:
      return ScrollCaptureErrorKind::FrameCaptureFailed;
  }
}

// Used where no first frame exists yet, so the error reports no partial result, and the detail
// text is fixed whatever the native error said.
ScrollCaptureErrorInfo loop_stream_failure(const ScreenCaptureError& error) {
  return ScrollCaptureErrorInfo{loop_error_kind(error), false, false, std::string(kNativeCaptureFailed)};
}

// What the search for a lost overlap knows between rounds. NotStarted makes recovery_wait do its
// one-time preparation; frame and comparison belong together, the comparison being that of the
// frame held here.
struct RecoverySlot {
  enum class State : std::uint8_t { NotStarted, StartedWithoutFrame, Frame } state = State::NotStarted;
  std::optional<RgbaFrame> frame;
  FrameComparison comparison;

  void reset() {
    state = State::NotStarted;
    frame.reset();
    comparison = {};
  }
};

// One run of the loop for a session that passed the start-up checks.
class ScrollFrameLoop {
 public:
  ScrollFrameLoop(const ScrollCaptureApp& app, ScrollCaptureManager& manager, std::shared_ptr<StorageState> storage,
                  std::string capture_id, std::shared_ptr<ScrollCaptureControl> control, DisplayInfo display,
                  CaptureRegionRequest region, std::unique_ptr<DisplayCaptureStream> stream,
                  std::optional<OverlayRegion> hud_mask)
      : app_(app),
        manager_(manager),
        storage_(std::move(storage)),
        capture_id_(std::move(capture_id)),
        control_holder_(std::move(control)),
        control_(*control_holder_),
        display_(std::move(display)),
        region_(std::move(region)),
        stream_(std::move(stream)),
        hud_mask_(std::move(hud_mask)),
        stitcher_(create_scroll_stitcher(stitch_config_for(region_))) {
    stitcher_.set_masked_area(scroll_masked_area(hud_mask_));
  }

  void run();
  // For a cancel that arrives after the stream was handed to this object but before run: stops the
  // stream and ends the session without taking a frame.
  void cancel_before_start() { finish_cancelled(); }

 private:
  enum class Step : std::uint8_t { Next, Leave };

  // Static because it runs while the members are still being initialised; it may use only the
  // region it is given.
  static StitchConfig stitch_config_for(const CaptureRegionRequest& region) {
    StitchConfig config;
    config.max_output_height = scroll_capture_max_output_height(region.width, region.height);
    return config;
  }

  Step iteration();
  Step capturing();
  std::optional<Step> region_moves();
  Step recovery_wait();
  // Records why the capture ended and tells run to go on to the ending, where the rows gathered so
  // far are still saved.
  Step leave(ScrollCapturePartialReason code) {
    end_code_ = code;
    return Step::Leave;
  }
  void finish_cancelled();
  void stop_stream();

  // An error means the stream failed; a success holding an empty optional only means that no frame
  // came within the timeout. Callers have to test both levels.
  Result<std::optional<RgbaFrame>, ScreenCaptureError> take_frame(nanoseconds timeout) {
    return wait_scroll_capture_frame(*stream_, timeout, hud_mask_);
  }
  void reset_counters() { back_count_ = no_match_count_ = 0; }
  // The bar over the region blanks its rectangle in every frame: once, the bar is hidden for one
  // frame, which fills the blank in the result (for a band at the top, at the first frame; for
  // one at the bottom, at the end).
  void fill_masked_band(MarginSide side);
  // Ends automatic scrolling, not the loop: the session is shown as paused and later rounds go on
  // from there.
  void stop_with(ScrollCapturePartialReason reason) {
    stop_automatic_scrolling(control_, reason);
    publish_automatic_pause();
  }
  // Handles an appended outcome that came from a commit: progress, counters, reasons.
  void accepted_commit() {
    clear_scroll_alignment_reasons(control_);
    publish_progress();
    reset_counters();
  }
  // When the check reports that scrolling has to pause, the planned step is dropped before the
  // pause is published, so due_check cannot post it afterwards.
  bool step_due_check() {
    if (!run_scroll_step_due_check(app_, control_, timing_, loop_now())) return false;
    timing_.next_step_at.reset();
    publish_automatic_pause();
    return true;
  }
  bool overdue() const { return scroll_step_overdue(control_, timing_, loop_now()); }
  Step due_check();

  // Publications: `change` returns false when it has nothing to publish.
  template <typename Change>
  void publish(Change change);
  void publish_progress();
  void publish_automatic_pause();
  void publish_alignment();
  void publish_resumed();
  void publish_move_ended(const RegionMoveResult& result);

  const ScrollCaptureApp& app_;
  ScrollCaptureManager& manager_;
  std::shared_ptr<StorageState> storage_;
  std::string capture_id_;
  // Declared before control_, which refers to the object held here; members are initialised in
  // declaration order, and this share keeps the control alive as long as the loop.
  std::shared_ptr<ScrollCaptureControl> control_holder_;
  ScrollCaptureControl& control_;
  DisplayInfo display_;
  CaptureRegionRequest region_;
  std::unique_ptr<DisplayCaptureStream> stream_;
  std::optional<OverlayRegion> hud_mask_;
  // Must stay below region_: its configuration is computed from that member, because the
  // constructor parameter has already been moved from by then.
  ScrollStitcher stitcher_;

  // Outlives the round that set it: a round without a frame, and the deadline decision, judge by
  // the last outcome seen.
  std::optional<PushKind> last_outcome_;
  std::uint32_t back_count_ = 0;
  std::uint32_t no_match_count_ = 0;
  AutoScrollTiming timing_;
  bool moving_ = false;
  RecoverySlot slot_;
  // The last frame seen during recovery, kept when the slot is emptied so that a region move can
  // be given it. Capturing again or a completed move step drops it.
  std::optional<RgbaFrame> paused_frame_;
  // The loop's own reason for ending. While it is empty, run falls back to the stop reason stored
  // in the control.
  std::optional<ScrollCapturePartialReason> end_code_;
  bool failed_ = false;  // the session already ended with an error
};

// The cancel test sits inside the callback, next to the change itself, so a cancel that is already
// visible there keeps progress or a pause from replacing the cancelled phase.
template <typename Change>
void ScrollFrameLoop::publish(Change change) {
  publish_scroll_capture_change(app_, manager_, capture_id_, [&](ScrollCaptureSession& session) {
    if (control_.cancelled.load() || session.view.phase == ScrollCapturePhase::Cancelled) return false;
    return static_cast<bool>(change(session));
  });
}

void ScrollFrameLoop::publish_progress() {
  publish([this](ScrollCaptureSession& session) {
    // A session that is already finalizing, saving or done keeps its phase; progress arriving late
    // must not turn it back into a capturing one.
    switch (session.view.phase) {
      case ScrollCapturePhase::Finalizing:
      case ScrollCapturePhase::Saving:
      case ScrollCapturePhase::Completed:
      case ScrollCapturePhase::Partial:
        return false;
      default:
        break;
    }
    // Rows can still be added while a pause is pending, so progress alone never shows a paused
    // session as capturing; publish_resumed makes that change.
    session.view.phase = control_.pause_requested.load() || session.view.phase == ScrollCapturePhase::Paused
                             ? ScrollCapturePhase::Paused
                             : ScrollCapturePhase::Capturing;
    session.view.frame_count = stitcher_.frame_count();
    session.view.captured_height = stitcher_.captured_height();
    session.view.result.reset();
    session.view.error.reset();
    return true;
  });
}

void ScrollFrameLoop::publish_automatic_pause() {
  // The stop-reason mutex is never taken under the manager lock.
  std::optional<ScrollCapturePartialReason> reason;
  {
    std::lock_guard lock(control_.stop_reason_mutex);
    reason = control_.stop_reason;
  }
  publish([this, reason](ScrollCaptureSession& session) {
    // The pause may have been lifted between the stop and this publication; then nothing is shown,
    // as a paused view would no longer match the control.
    if (!control_.pause_requested.load() || (session.view.phase != ScrollCapturePhase::Capturing &&
                                             session.view.phase != ScrollCapturePhase::Paused))
      return false;
    session.view.phase = ScrollCapturePhase::Paused;
    const bool partial = session.view.frame_count != 0;
    const auto error = [&](ScrollCaptureErrorKind kind, std::string_view detail) {
      return ScrollCaptureErrorInfo{kind, true, partial, std::string(detail)};
    };
    // Several causes can be set at once, and the order decides which one is shown: missing
    // permission, then no motion, then the lost target, and only then a lost alignment. With none
    // of them it is a plain pause and an old error is removed.
    if (control_.input_permission_missing.load())
      session.view.error = error(ScrollCaptureErrorKind::CapturePermissionDenied,
                                 "automatic_scroll_input_permission_required");
    else if (control_.no_motion.load())
      session.view.error = error(ScrollCaptureErrorKind::FrameCaptureFailed, "automatic_scroll_no_motion");
    else if (control_.target_unavailable.load())
      session.view.error = error(ScrollCaptureErrorKind::FrameCaptureFailed, "automatic_scroll_target_unavailable");
    else if (reason == ScrollCapturePartialReason::ContentChanged ||
             reason == ScrollCapturePartialReason::LowMatchConfidence)
      session.view.error = error(ScrollCaptureErrorKind::StitchFailed, "scroll_alignment_lost");
    else
      session.view.error.reset();
    // Recovery is announced at once as seeking, before any frame was compared. The reference frame
    // is at least 1, even when the session still counts 0 frames.
    if (control_.awaiting_recovery.load())
      session.view.alignment = ScrollCaptureAlignment{ScrollAlignmentKind::SeekingOverlap,
                                                      std::max<std::uint32_t>(session.view.frame_count, 1),
                                                      std::nullopt, std::nullopt, false};
    return true;
  });
}

void ScrollFrameLoop::publish_alignment() {
  publish([this](ScrollCaptureSession& session) {
    if (!control_.awaiting_recovery.load() || session.view.phase != ScrollCapturePhase::Paused ||
        session.view.region_moving)
      return false;
    const std::uint32_t frames = stitcher_.frame_count();
    const ScrollCaptureAlignment seeking{ScrollAlignmentKind::SeekingOverlap, std::max<std::uint32_t>(frames, 1),
                                         std::nullopt, std::nullopt, false};
    ScrollCaptureAlignment alignment = seeking;
    const FrameComparison& c = slot_.comparison;
    if (slot_.state == RecoverySlot::State::Frame && c.state != ComparisonState::NotFound) {
      // A negative offset means the content has to be scrolled down by that many rows: -120 is
      // shown as ScrollDown with a distance of 120. An offset of 0 or more counts as Ready only if
      // the comparison itself is ready; otherwise the view stays at seeking.
      if (c.offset < 0) {
        const std::int64_t distance = std::min<std::int64_t>(-c.offset, std::numeric_limits<std::uint32_t>::max());
        alignment = {ScrollAlignmentKind::ScrollDown, c.reference_frame, c.overlap_percent,
                     static_cast<std::uint32_t>(distance), false};
      } else if (c.ready()) {
        alignment = {ScrollAlignmentKind::Ready, c.reference_frame, c.overlap_percent, std::nullopt, false};
      }
    }
    // Set before the equality test, so a newly requested resume is published even when the
    // alignment is otherwise the same.
    alignment.resume_requested = control_.resume_requested.load();
    // Recovery calls this after almost every frame wait; without the test an unchanged view would
    // raise a new publication several times a second.
    if (session.view.alignment == alignment && session.view.frame_count == frames) return false;
    session.view.alignment = alignment;
    session.view.frame_count = frames;
    session.view.captured_height = stitcher_.captured_height();
    return true;
  });
}

void ScrollFrameLoop::publish_resumed() {
  bool resumed = false;
  publish([this, &resumed](ScrollCaptureSession& session) {
    if (!control_.awaiting_recovery.load() || session.view.phase != ScrollCapturePhase::Paused ||
        session.view.region_moving)
      return false;
    // The control flags change inside the publication, together with the phase, and only if it
    // goes ahead. If the session is no longer paused or a region move has begun, both the flags
    // and the view stay as they were.
    control_.awaiting_recovery.store(false);
    control_.resume_requested.store(false);
    set_scroll_capture_paused(control_, false);
    resumed = true;
    session.view.phase = ScrollCapturePhase::Capturing;
    session.view.error.reset();
    session.view.alignment.reset();
    session.view.frame_count = stitcher_.frame_count();
    session.view.captured_height = stitcher_.captured_height();
    return true;
  });
  // After the manager lock: the stop-reason mutex is always taken alone.
  if (resumed) clear_scroll_alignment_reasons(control_);
}

// Runs after a move step, blocked or not, and reports region_ as it stands then. The move mutex is
// taken inside the publication, so a caller must have released it first.
void ScrollFrameLoop::publish_move_ended(const RegionMoveResult& result) {
  publish([&](ScrollCaptureSession& session) {
    session.current_region = ScrollCaptureRegion{region_.x, region_.y, region_.width, region_.height};
    session.view.region = session.current_region;
    {
      std::lock_guard lock(control_.move_mutex);
      // A target still waiting in the queue keeps the session marked as moving, so the mark does
      // not flicker between the steps of a drag.
      session.view.region_moving = !control_.move_queue.empty();
    }
    session.view.frame_count = stitcher_.frame_count();
    session.view.captured_height = stitcher_.captured_height();
    session.view.phase = ScrollCapturePhase::Paused;
    if (result.kind == RegionMoveResult::Kind::Blocked) {
      session.view.region_revisit_hint.reset();
      session.view.error = ScrollCaptureErrorInfo{
          ScrollCaptureErrorKind::StitchFailed, true, true,
          std::string(result.code == ScrollCapturePartialReason::CaptureLimitReached ? "scroll_capture_limit_reached"
                                                                                     : "scroll_region_move_unaligned")};
      return true;
    }
    session.view.error.reset();
    // Value 0 removes the hint and 1 sets it by whether the stitcher is still revisiting rows; for
    // other values the earlier hint stays.
    if (result.value == 0)
      session.view.region_revisit_hint.reset();
    else if (result.value == 1)
      session.view.region_revisit_hint =
          stitcher_.revisiting() ? ScrollRegionRevisitHint::MoveDown : ScrollRegionRevisitHint::AlreadyCaptured;
    return true;
  });
}

// Clears loop_running as well, the flag the start-up function claims, so each way out of the loop
// has to pass through here exactly when the stream is no longer needed.
void ScrollFrameLoop::stop_stream() {
  if (stream_) (void)stream_->stop();
  control_.loop_running.store(false);
}

void ScrollFrameLoop::finish_cancelled() {
  stop_stream();
  end_scroll_capture_cancelled(app_, manager_, capture_id_);
}

// Returns an empty optional when no move is queued, which lets iteration go on to pausing or
// capturing; otherwise the move has used up the round.
std::optional<ScrollFrameLoop::Step> ScrollFrameLoop::region_moves() {
  std::uint32_t target = 0;
  {
    std::unique_lock lock(control_.move_mutex);
    if (control_.move_queue.empty()) {
      moving_ = false;
      return std::nullopt;
    }
    target = control_.move_queue.front();
    const std::uint32_t y = region_.y;
    const MonoInstant now = loop_now();
    if (auto delay = scroll_move_settle_delay(control_, y, region_.height, now)) {
      // The mutex is released before sleeping so that new targets can be queued meanwhile; the
      // next round then reads the queue afresh.
      lock.unlock();
      sleep_until_on_clock(clock().monotonic() + *delay);
      return Step::Next;
    }
    // Marks the time of this step as the start of the next settle period; a target equal to the
    // current position moves nothing and leaves the mark alone.
    if (target != y) control_.move_settle_start = now;
  }
  // The frame has to be saved before the reset below empties the slot.
  if (slot_.frame) paused_frame_ = std::move(slot_.frame);
  slot_.reset();
  RegionMoveState state{moving_, stream_, stitcher_, control_, paused_frame_, timing_.last_step_at, app_,
                        manager_, capture_id_, display_, region_, hud_mask_, target};
  const RegionMoveResult result = run_region_move_step(state);
  if (result.kind == RegionMoveResult::Kind::Blocked) {
    moving_ = false;
    {
      std::lock_guard lock(control_.move_mutex);
      control_.move_queue.clear();
    }
    // The queue is emptied first: targets behind a blocked one would otherwise be tried in the
    // next round, and the publication below would still show the region as moving.
    note_scroll_capture_stop_reason(control_, result.code);
    publish_move_ended(result);
    return Step::Next;
  }
  slot_.reset();
  paused_frame_.reset();
  clear_scroll_alignment_reasons(control_);
  control_.no_motion.store(false);
  publish_move_ended(result);
  // An outcome from before the move, such as a failed match, says nothing about the new position
  // and must not feed the stop checks.
  last_outcome_ = PushKind::Appended;
  reset_counters();
  // A move's rows are not the wheel's.
  restart_scroll_measure(timing_, stitcher_.position());
  return Step::Next;
}

// One round of looking for the kept rows again after the alignment was lost. It compares new
// frames with the result without adding them, and pushes one only when a resume was requested and
// the frame fits.
ScrollFrameLoop::Step ScrollFrameLoop::recovery_wait() {
  if (slot_.state == RecoverySlot::State::NotStarted) {
    if (auto committed = stitcher_.commit_staged(true); committed && committed->kind == PushKind::LimitReached)
      return leave(ScrollCapturePartialReason::CaptureLimitReached);
    // From here until a frame shows what was kept again, nothing far away is joined on (also not
    // by the frames a finish drains).
    stitcher_.begin_seeking();
    slot_.state = RecoverySlot::State::StartedWithoutFrame;
  }
  auto frame = take_frame(kLoopFrameWait);
  if (!frame) return leave(ScrollCapturePartialReason::FrameSourceLost);
  // A frame equal to the held one keeps its comparison, which saves the search while the user is
  // not scrolling.
  if (*frame && !(slot_.frame && same_frame(*slot_.frame, **frame))) {
    slot_.comparison = stitcher_.compare_frame(**frame);
    slot_.frame = std::move(**frame);
    slot_.state = RecoverySlot::State::Frame;
  }
  // The wait above can last a quarter of a second, so the flags are read again before anything is
  // pushed or published.
  if (control_.cancelled.load() || control_.finish_requested.load() || !control_.awaiting_recovery.load())
    return Step::Next;
  if (control_.resume_requested.load() && slot_.frame && slot_.comparison.ready() && slot_.comparison.offset >= 0) {
    const PushOutcome outcome = scroll_stitch_push_frame(stitcher_, *slot_.frame);
    if (outcome.kind == PushKind::LimitReached) return leave(ScrollCapturePartialReason::CaptureLimitReached);
    if (outcome.kind == PushKind::Appended || outcome.kind == PushKind::Unchanged ||
        outcome.kind == PushKind::CandidateStaged) {
      publish_resumed();
      slot_.reset();
      reset_counters();
      last_outcome_ = outcome.kind;
      return Step::Next;
    }
    // The push did not take the frame after all, so the view returns to seeking. As an identical
    // frame is not compared again, only a different one brings a new comparison.
    slot_.comparison.state = ComparisonState::NotFound;
  }
  publish_alignment();
  return Step::Next;
}

// Does nothing without a bar over the region, before the first frame, when the band is already
// filled, or when the band lies on the other side. The stream must still be running, so run calls
// this before stop_stream.
void ScrollFrameLoop::fill_masked_band(MarginSide side) {
  if (!hud_mask_ || !stitcher_.has_first_frame() || stitcher_.masked_fill()) return;
  const auto band = masked_band(stitcher_.masked_area(), stitcher_.reference()->height);
  if (!band || band->side != side) return;
  WindowHost* host = app_.window_host();
  if (!host || !host->has_window(kScrollCaptureHudLabel) || !host->hide(kScrollCaptureHudLabel)) return;
  sleep_until_on_clock(clock().monotonic() + kLoopUncoveredSettle);
  // What waits in the stream may have been taken with the bar still there: the next frame is used.
  // A busy machine may deliver it late; without it the band under the bar stays out of the result.
  std::optional<RgbaFrame> uncovered;
  // The frame fetched with zero wait is thrown away, and only an error skips the attempts. They
  // read the stream directly, since take_frame would apply the bar's mask again; four waits of 250
  // ms bound the delay to about one second.
  if (auto waiting = stream_->wait_for_frame(nanoseconds::zero()); waiting) {
    for (int attempt = 0; attempt < kUncoveredFrameAttempts && !uncovered; ++attempt) {
      auto next = stream_->wait_for_frame(kLoopFrameWait);
      if (!next) break;
      if (*next) uncovered = rgba_frame_from(std::move(**next));
    }
  }
  // Reached whether or not a frame came, so the bar does not stay hidden after a failed attempt.
  if (!host->show(kScrollCaptureHudLabel)) std::fprintf(stderr, "scroll capture: the control bar could not be shown again\n");
  if (uncovered) (void)stitcher_.set_masked_fill(*uncovered);
}

// Carries out a planned scroll step once its time has come. Outside automatic scrolling, during a
// pause or before the deadline it changes nothing.
ScrollFrameLoop::Step ScrollFrameLoop::due_check() {
  const MonoInstant now = loop_now();
  if (!control_.auto_scroll_active.load() || control_.pause_requested.load() || !timing_.next_step_at ||
      now < *timing_.next_step_at)
    return Step::Next;
  // Cleared before the decision so that one deadline is acted on once.
  timing_.next_step_at.reset();
  const ScrollDeadlineDecision decision = decide_at_scroll_deadline(stitcher_, last_outcome_);
  if (decision.commit) last_outcome_ = decision.commit->kind;
  switch (decision.kind) {
    case ScrollDeadlineDecision::Kind::Stop:
      stop_with(decision.reason);
      return Step::Next;
    case ScrollDeadlineDecision::Kind::Commit:
      if (decision.commit->kind == PushKind::LimitReached) return leave(ScrollCapturePartialReason::CaptureLimitReached);
      accepted_commit();
      break;
    case ScrollDeadlineDecision::Kind::Step:
      break;
  }
  // The content moved this far for the clicks of the steps since the last one: the next step's
  // clicks follow, so the speed holds in rows whatever a program scrolls per click.
  measure_scroll_motion(timing_, stitcher_.position());
  switch (run_scroll_step(app_, control_, &timing_)) {
    case ScrollStepResult::Posted:
      // Taken after posting, so the time the post itself needed does not count towards the step
      // being overdue.
      timing_.last_step_at = loop_now();
      break;
    case ScrollStepResult::Skipped:
      break;
    case ScrollStepResult::Failed:
      timing_.last_step_at.reset();
      publish_automatic_pause();
      break;
  }
  return Step::Next;
}

// One round of normal capture: apply a restart, wait for a frame, act on its outcome, then post
// the next scroll step if it is due.
ScrollFrameLoop::Step ScrollFrameLoop::capturing() {
  slot_.reset();
  paused_frame_.reset();
  if (control_.reset_counters.exchange(false)) reset_counters();
  bool restarted = false;
  if (control_.auto_scroll_restart.exchange(false) && control_.auto_scroll_active.load()) {
    const MonoInstant now = loop_now();
    // If a step was posted before, its time is set to now, so the length of the pause does not
    // make it look overdue. If none was, the first step is due at once, or waits for the first
    // frame, whose case below schedules it.
    if (timing_.last_step_at) {
      timing_.last_step_at = now;
      timing_.next_step_at.reset();
    } else {
      timing_.next_step_at = stitcher_.has_first_frame() ? std::optional<MonoInstant>(now) : std::nullopt;
    }
    timing_.step_attempts = 0;
    // The content may have been moved by hand while paused.
    restart_scroll_measure(timing_, stitcher_.position());
    restarted = true;
  }
  nanoseconds timeout = kLoopFrameWait;
  // The wait ends when the next step is due: a step in 100 ms gives 100 ms, one 30 ms late gives
  // 0, and one in 600 ms gives 250 ms.
  if (timing_.next_step_at)
    timeout = std::clamp<nanoseconds>(*timing_.next_step_at - loop_now(), nanoseconds::zero(), kLoopFrameWait);
  auto frame = take_frame(timeout);
  if (!frame) {
    // With no first frame there is nothing to save and the session fails; later the same stream
    // error leaves a partial result.
    if (!stitcher_.has_first_frame()) {
      stop_stream();
      fail_scroll_capture_session(app_, manager_, capture_id_, loop_stream_failure(frame.error()));
      failed_ = true;
      return Step::Leave;
    }
    return leave(ScrollCapturePartialReason::FrameSourceLost);
  }
  if (*frame) {
    // Read before the push, because rows can also be added under an outcome that does not publish
    // progress itself.
    const std::uint32_t frames_before = stitcher_.frame_count();
    const PushOutcome outcome = scroll_stitch_push_frame(stitcher_, std::move(**frame));
    g_scroll_frames_pushed.fetch_add(1, std::memory_order_relaxed);
    last_outcome_ = outcome.kind;
    // The rows of the first frame and of an append publish their own progress.
    if (stitcher_.frame_count() > frames_before && outcome.kind != PushKind::Appended &&
        outcome.kind != PushKind::FirstFrame)
      publish_progress();
    switch (outcome.kind) {
      case PushKind::LimitReached:
        return leave(ScrollCapturePartialReason::CaptureLimitReached);
      case PushKind::Appended:
        clear_scroll_alignment_reasons(control_);
        [[fallthrough]];
      case PushKind::FirstFrame:
        // Filled before the next step is scheduled, while the content still stands where the first
        // frame was taken.
        if (outcome.kind == PushKind::FirstFrame) fill_masked_band(MarginSide::Top);
        publish_progress();
        schedule_next_scroll_step(control_, timing_, loop_now());
        reset_counters();
        break;
      case PushKind::Unchanged:
        step_due_check();
        reset_counters();
        break;
      case PushKind::CandidateStaged:
        // The content is still in motion, so a planned step is put off by a full interval instead
        // of scrolling into an unfinished movement. Without a planned step, none is created here.
        if (timing_.next_step_at) timing_.next_step_at = loop_now() + control_.auto_scroll_interval;
        if (outcome.advanced) {
          schedule_next_scroll_step(control_, timing_, loop_now());
          reset_counters();
        } else {
          step_due_check();
        }
        break;
      case PushKind::MovedBack:
      case PushKind::MovedBackAgain:
        back_count_ = loop_saturating_increment(back_count_);
        // The counter goes on past the threshold while the step is not yet overdue, so the first
        // later outcome of this kind that finds it overdue stops the scrolling.
        if (back_count_ >= kLoopBackOutcomes && overdue()) stop_with(ScrollCapturePartialReason::ContentChanged);
        break;
      case PushKind::NoMatch:
        no_match_count_ = loop_saturating_increment(no_match_count_);
        if (no_match_count_ >= kLoopNoMatchOutcomes && overdue())
          stop_with(ScrollCapturePartialReason::LowMatchConfidence);
        break;
      case PushKind::SizeChanged:
        stop_with(ScrollCapturePartialReason::ContentChanged);
        break;
    }
  } else if (last_outcome_ == PushKind::CandidateStaged && !control_.auto_scroll_active.load()) {
    if (auto committed = stitcher_.commit_staged(false)) {
      if (committed->kind == PushKind::LimitReached) return leave(ScrollCapturePartialReason::CaptureLimitReached);
      accepted_commit();
      last_outcome_ = committed->kind;
    } else {
      step_due_check();
    }
  } else if (auto reason = scroll_stop_reason_of(last_outcome_); reason && overdue()) {
    stop_with(*reason);
  } else {
    step_due_check();
  }
  // After a restart the step is left to the next round, which takes a look at the stream first.
  if (restarted) return Step::Next;
  return due_check();
}

// The order matters: a region can be moved during a pause, so moves come before the pause test,
// and recovery is a kind of pause that needs frames, so it comes before the plain sleep.
ScrollFrameLoop::Step ScrollFrameLoop::iteration() {
  if (auto moved = region_moves()) return *moved;
  if (control_.pause_requested.load()) {
    if (control_.awaiting_recovery.load()) return recovery_wait();
    if (slot_.frame) paused_frame_ = std::move(slot_.frame);
    slot_.reset();
    sleep_until_on_clock(clock().monotonic() + kLoopPausedSleep);
    return Step::Next;
  }
  return capturing();
}

void ScrollFrameLoop::run() {
  while (!control_.finish_requested.load()) {
    const Step step = iteration();
    // The session already ended with its error and the stream is stopped, so neither a cancelled
    // end nor a save may follow.
    if (failed_) return;
    if (control_.cancelled.load()) {
      finish_cancelled();
      return;
    }
    if (step == Step::Leave) break;
  }
  // Ending.
  if (control_.finish_requested.load() && !end_code_ && !control_.cancelled.load()) {
    const MonoInstant deadline = loop_now() + scroll_capture_drain_time(control_, timing_.last_step_at);
    while (!control_.cancelled.load()) {
      const MonoInstant now = loop_now();
      if (now >= deadline) break;
      // Waits in slices so that a cancel is noticed quickly: with 200 ms left and no frames
      // coming, the waits are 80, 80 and 40 ms.
      auto frame = take_frame(std::min<nanoseconds>(deadline - now, kLoopDrainSlice));
      if (!frame) {
        end_code_ = ScrollCapturePartialReason::FrameSourceLost;
        break;
      }
      if (*frame && scroll_stitch_push_frame(stitcher_, std::move(**frame)).kind == PushKind::LimitReached) {
        end_code_ = ScrollCapturePartialReason::CaptureLimitReached;
        break;
      }
    }
  }
  // Also runs after a lost stream, so a candidate staged just before the loss is not left out of
  // the result.
  if (!control_.cancelled.load()) {
    if (auto committed = stitcher_.commit_staged(false); committed && committed->kind == PushKind::LimitReached)
      end_code_ = ScrollCapturePartialReason::CaptureLimitReached;
  }
  // Skipped when the capture ended early, where the last frame need not be the end of the page and
  // the stream may be gone.
  if (!control_.cancelled.load() && !end_code_.has_value()) fill_masked_band(MarginSide::Bottom);
  stop_stream();
  if (control_.cancelled.load()) {
    end_scroll_capture_cancelled(app_, manager_, capture_id_);
    return;
  }
  // A reason found by the loop itself wins over an earlier stop of automatic scrolling.
  if (!end_code_) {
    std::lock_guard lock(control_.stop_reason_mutex);
    end_code_ = control_.stop_reason;
  }
  save_scroll_capture_result(app_, manager_, storage_, capture_id_, stitcher_, end_code_);
}

// The HUD's cover of the region when its window already stands there.
std::optional<OverlayRegion> initial_scroll_hud_mask(const ScrollCaptureApp& app, const DisplayInfo& display,
                                                     const CaptureRegionRequest& region) {
  WindowHost* host = app.window_host();
  if (!host || !host->has_window(kScrollCaptureHudLabel)) return std::nullopt;
  auto rect = host->geometry(kScrollCaptureHudLabel);
  if (!rect) return std::nullopt;
  return scroll_capture_hud_mask(display, region, ScrollCaptureHud{*rect, HudSide::OverRegion});
}

}  // namespace

std::uint64_t scroll_capture_frames_pushed() { return g_scroll_frames_pushed.load(std::memory_order_relaxed); }

// Tells how long to hold back a small region move while the user may still be dragging; empty
// means move now. It reads the move queue and times without locking, so the caller must hold the
// move mutex, as region_moves does.
std::optional<std::chrono::nanoseconds> scroll_move_settle_delay(const ScrollCaptureControl& control, std::uint32_t y,
                                                                 std::uint32_t height, MonoInstant now) {
  // More than one queued target, or a distance of at least a third of the region's height, is
  // handled at once; with a height of 600 only moves under 200 rows can wait.
  if (control.move_queue.size() != 1) return std::nullopt;
  const std::uint32_t target = control.move_queue.front();
  const std::uint32_t distance = target > y ? target - y : y - target;
  if (target == y || distance >= height / 3) return std::nullopt;
  // Time to cross a sixth of the height at the current speed, kept within 0.08 to 0.4 s: 600 rows
  // at speed 500 give 0.2 s. The lower bound of 1 on the speed prevents a division by zero.
  const double seconds = std::clamp(height / 6.0 / std::max(control.move_speed, 1.0), 0.08, 0.4);
  const nanoseconds settle = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
  nanoseconds quiet{0};
  if (control.last_move_at && now - *control.last_move_at < kLoopMoveQuiet)
    quiet = kLoopMoveQuiet - (now - *control.last_move_at);
  if (quiet <= nanoseconds::zero() || !control.move_settle_start) return std::nullopt;
  const nanoseconds remaining = settle - (now - *control.move_settle_start);
  if (remaining <= nanoseconds::zero()) return std::nullopt;
  // The shortest limit wins: with 150 ms of settling and 100 ms of quiet left the result is 40 ms,
  // after which the caller looks at the queue again.
  return std::min<nanoseconds>({remaining, quiet, kLoopMoveSleep});
}

// Limits the result by pixels and by rows, but never below one region height. A width of 1920
// allows 25000 rows and 3840 allows 12500; a width of 1000 would allow 48000 and is cut to 32768.
// Width 0 counts as 1.
std::uint32_t scroll_capture_max_output_height(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t by_pixels = 48'000'000U / std::max<std::uint32_t>(width, 1);
  return std::max(height, std::min<std::uint32_t>(by_pixels, 32'768));
}

// Returns without a word if the session is gone, not ready, cancelled, or its bar does not match
// the token. Once loop_running is claimed, each way out has to clear it again.
void run_scroll_capture_frame_loop(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                   std::shared_ptr<StorageState> storage, std::string capture_id,
                                   std::uint64_t hud_token) {
  std::shared_ptr<ScrollCaptureControl> control;
  CaptureRegionRequest region;
  DisplayInfo display;
  ScrollCaptureSnapshot snapshot;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state) return;
    auto& session = (*state)->session;
    if (!session || session->view.capture_id != capture_id) return;
    if (session->view.phase != ScrollCapturePhase::Ready || session->control->cancelled.load()) return;
    if (!session->hud || session->hud->token != hud_token || !session->hud->ready || session->hud->open) return;
    if (!session->capture_target) return;
    // The last of the checks, so a refused start leaves the flag untouched; the exchange lets only
    // one caller through.
    if (session->control->loop_running.exchange(true)) return;
    control = session->control;
    display = session->display;
    const ScrollCaptureRegion& r = session->current_region;
    region = CaptureRegionRequest{*session->capture_target, r.x, r.y, r.width, r.height};
    session->view.phase = ScrollCapturePhase::Capturing;
    session->view.error.reset();
    session->view.region = r;
    bump_scroll_capture_revision(*session);
    // The snapshot is taken under the lock and emitted after it is released.
    snapshot = snapshot_of_session(*session);
  }
  if (control->cancelled.load()) {
    control->loop_running.store(false);
    end_scroll_capture_cancelled(app, manager, capture_id);
    return;
  }
  emit_scroll_capture_state(app, manager, snapshot);

  // Starts out as an error, so a missing capture service takes the same failure path as a stream
  // that would not open.
  Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> opened =
      err(ScreenCaptureError::unsupported_capability("no display capture"));
  if (app.display_capture) opened = app.display_capture->start_display_stream(region, std::nullopt);
  if (!opened) {
    control->loop_running.store(false);
    if (control->cancelled.load())
      end_scroll_capture_cancelled(app, manager, capture_id);
    else
      fail_scroll_capture_session(app, manager, capture_id, loop_stream_failure(opened.error()));
    return;
  }
  std::unique_ptr<DisplayCaptureStream> stream = std::move(opened).value();
  // For ends between opening the stream and building the loop. It refers to stream and capture_id,
  // which are moved into the loop further down, so it must not be called after that.
  const auto end_at_start = [&] {
    (void)stream->stop();
    control->loop_running.store(false);
    if (control->cancelled.load()) end_scroll_capture_cancelled(app, manager, capture_id);
  };
  if (control->cancelled.load()) return end_at_start();

  bool confirmed = false;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (state) {
      auto& session = (*state)->session;
      // Opening the stream happens without the lock, so the session may have been replaced or
      // ended meanwhile. Comparing the control object as well as the id makes sure it is still the
      // one claimed above.
      if (session && session->view.capture_id == capture_id && session->control == control &&
          control->loop_running.load() &&
          (session->view.phase == ScrollCapturePhase::Capturing || session->view.phase == ScrollCapturePhase::Paused ||
           session->view.phase == ScrollCapturePhase::Finalizing)) {
        session->view.keyboard_controls = false;
        bump_scroll_capture_revision(*session);
        snapshot = snapshot_of_session(*session);
        confirmed = true;
      }
    }
  }
  if (!confirmed) return end_at_start();
  emit_scroll_capture_state(app, manager, snapshot);

  // Region is copied here, not moved, because the mask argument reads it in the same call and the
  // order in which arguments are evaluated is not fixed.
  ScrollFrameLoop loop(app, manager, std::move(storage), std::move(capture_id), control, display, region,
                       std::move(stream), initial_scroll_hud_mask(app, display, region));
  if (control->cancelled.load()) {
    // The loop object owns the stream now; its cancelled end stops it.
    loop.cancel_before_start();
    return;
  }
  loop.run();
}

}  // namespace tova::scroll
