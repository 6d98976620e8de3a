/*
 * Posts wheel steps for a scrolling capture and decides when to wait, repeat, commit or stop. A
 * posted step records its clicks and its pace in AutoScrollTiming; once content arrives,
 * schedule_next_scroll_step turns that pace into a due time, and without content
 * run_scroll_step_due_check repeats the step and finally pauses. The control's atomic flags carry
 * the outcome to the rest of the session. pause_mutex is held from the check of those flags until
 * the wheel event is out, so code that sets a flag under the same mutex never interleaves with a
 * post.
 */
#include "scroll_capture/auto_scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/scroll_input.h"

namespace tova::scroll {

namespace {

constexpr std::chrono::nanoseconds kAutoScrollThresholdFloor = std::chrono::milliseconds(900);

enum class AutoScrollFailure : std::uint8_t { None, Permission, Other };

// Stays at the maximum instead of wrapping to 0, which would grant a fresh set of retries.
std::uint32_t auto_scroll_saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

constexpr double kMaxClicksPerStep = 120;

// Steps 2-8 of a scroll step with the pause mutex held.
AutoScrollFailure post_auto_scroll_step(const ScrollCaptureApp& app, ScrollCaptureControl& control,
                                        AutoScrollTiming* timing) {
  std::optional<ScrollCaptureTarget> target;
  {
    // The target is copied under its own mutex, so that mutex is not held during the display and
    // input calls below. The order here is pause_mutex first, then scroll_target_mutex.
    std::lock_guard lock(control.scroll_target_mutex);
    target = control.scroll_target;
  }
  if (!target) return AutoScrollFailure::Other;
  // A step size of 0 posts nothing yet returns None, so run_scroll_step reports Posted; the click
  // count and the pace stay untouched.
  if (control.auto_scroll_step == 0) return AutoScrollFailure::None;
  ScrollInput* input = app.scroll_input.get();
  if (!input) return AutoScrollFailure::Other;
  // The permission is requested only when the preflight says no, so a granted one costs no request
  // on each step.
  if (!input->preflight() && !input->request()) return AutoScrollFailure::Permission;
  if (!app.display_capture) return AutoScrollFailure::Other;
  auto displays = app.display_capture->list_active_displays();
  if (!displays) return AutoScrollFailure::Other;
  const DisplayInfo* display = nullptr;
  for (const DisplayInfo& d : *displays)
    if (d.id == target->display_id) display = &d;
  if (!display) return AutoScrollFailure::Other;
  const CaptureRegionRequest request{target->display_id, target->x, target->y, target->width, target->height};
  // Checked again at each step against the displays active now, because one can vanish or change
  // its size during a capture.
  if (!validate_capture_region(request, *display)) return AutoScrollFailure::Other;
  const std::optional<DesktopRect> bounds = input->display_bounds(target->display_id);
  const double scale = display->scale_factor;
  if (!bounds || !std::isfinite(scale) || scale <= 0) return AutoScrollFailure::Other;
  const std::int32_t amount = automatic_scroll_amount(target->height, scale, control.auto_scroll_step);
  const std::int32_t pixels =
      automatic_scroll_post_pixels(amount, scale, timing ? timing->rows_per_click : std::nullopt);
  // The target is in pixels and the bounds are in points, hence the divisions. With bounds x 0,
  // target x 200, width 800 and scale 2 the centre lies at 0 + 100 + 200 = 300 points.
  const DesktopPoint centre{bounds->x + target->x / scale + (target->width / scale) * 0.5,
                            bounds->y + target->y / scale + (target->height / scale) * 0.5};
  // A positive post turns the wheel towards the user: the content moves up to show what lies below.
  if (!input->post_scroll(centre, pixels)) return AutoScrollFailure::Other;
  if (timing) {
    const std::uint32_t clicks = wheel_clicks_for(pixels);
    timing->clicks_since_measure += clicks;
    // The distance the content is expected to move: the measured rows of the clicks, else the amount.
    const std::optional<double> per_click = timing->rows_per_click;
    // Four clicks at 50 measured rows each on a scale of 2 count as 4 × 50 / 2 = 100 points, even
    // if the amount asked for was 120.
    const double points = per_click && std::isfinite(*per_click) && *per_click > 0
                              ? static_cast<double>(clicks) * *per_click / scale
                              : static_cast<double>(amount);
    // Set only after a successful post, so a failed step leaves the pace of the one before it.
    timing->paced_step_at = clock().monotonic();
    timing->paced_gap = automatic_scroll_step_gap(control, points);
  }
  return AutoScrollFailure::None;
}

}  // namespace

std::chrono::nanoseconds scroll_step_threshold(const ScrollCaptureControl& control) {
  // An interval of 300 ms gives 900 ms, one of 2 s stays 2 s.
  return std::max(control.auto_scroll_interval, kAutoScrollThresholdFloor);
}

std::int32_t automatic_scroll_amount(double height_px, double scale, std::uint32_t step) {
  const double points = height_px / scale;
  // 1200 pixels at scale 2 are 600 points, a third of which is 200; a step of 120 then caps the
  // result at 120. For 300 pixels the third is 50, and 50 is used.
  const double wanted = std::fmax(points / 3.0, 8.0);  // a NaN height takes the floor
  std::int64_t amount = 0;
  if (std::isnan(wanted))
    amount = 0;
  else if (wanted >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    amount = std::numeric_limits<std::int32_t>::max();
  else
    amount = static_cast<std::int64_t>(wanted);
  // The comparison runs in 64 bits because an unsigned 32-bit step may exceed the signed range;
  // the amount never does, so the cast keeps its value.
  return static_cast<std::int32_t>(std::min<std::int64_t>(amount, step));
}

void measure_scroll_motion(AutoScrollTiming& timing, std::int64_t position) {
  const std::int64_t moved = position - timing.position_at_measure;
  // Moving from row 1000 to 1300 over 6 clicks gives 50 rows per click. Without clicks or forward
  // motion the earlier rate stays in use.
  if (timing.clicks_since_measure > 0 && moved > 0)
    timing.rows_per_click = static_cast<double>(moved) / static_cast<double>(timing.clicks_since_measure);
}

std::chrono::nanoseconds automatic_scroll_step_gap(const ScrollCaptureControl& control, double points) {
  const auto interval = control.auto_scroll_interval;
  if (control.auto_scroll_step == 0 || !std::isfinite(points)) return interval;
  // With a step of 120 and an interval of 1 s, 60 points take 500 ms. The upper bound keeps one
  // large jump from stalling the capture, and a negative distance counts as 0.
  const double share = std::clamp(points / static_cast<double>(control.auto_scroll_step), 0.0, 10.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(interval.count()) * share));
}

void restart_scroll_measure(AutoScrollTiming& timing, std::int64_t position) {
  timing.clicks_since_measure = 0;
  timing.position_at_measure = position;
}

std::int32_t automatic_scroll_post_pixels(std::int32_t amount, double scale, std::optional<double> rows_per_click) {
  // The negated comparisons also catch NaN, which would pass a plain test for being zero or less.
  if (amount <= 0 || !rows_per_click || !(*rows_per_click > 0) || !std::isfinite(*rows_per_click) ||
      !std::isfinite(scale) || !(scale > 0))
    return amount;
  // The step's rows, as the frames count them; a click never counts for less than one row.
  const double rows = static_cast<double>(amount) * scale;
  // 120 points at scale 2 are 240 rows; at 50 rows per click that is 4.8, rounded down to 4
  // clicks. Rounding down keeps the content from moving farther than the step asked for, except
  // where the minimum of one click applies.
  const double clicks = std::clamp(std::floor(rows / std::max(*rows_per_click, 1.0)), 1.0, kMaxClicksPerStep);
  const auto wanted = static_cast<std::uint32_t>(clicks);
  if (wanted == wheel_clicks_for(amount)) return amount;
  return static_cast<std::int32_t>(wanted) * kPixelsPerWheelClick;
}

ScrollStepResult run_scroll_step(const ScrollCaptureApp& app, ScrollCaptureControl& control,
                                 AutoScrollTiming* timing) {
  // Held across the checks and the post, so a pause or finish command taking this mutex waits for
  // a step under way, and the next step sees its flags.
  std::lock_guard lock(control.pause_mutex);
  if (control.finish_requested.load() || control.cancelled.load() || control.pause_requested.load() ||
      !control.auto_scroll_active.load())
    return ScrollStepResult::Skipped;
  const AutoScrollFailure failure = post_auto_scroll_step(app, control, timing);
  if (failure == AutoScrollFailure::None) return ScrollStepResult::Posted;
  // Written on every failure, so a failure of another kind clears an earlier permission mark. The
  // pause flag comes last, so a thread that sees it set here also sees the cause.
  control.input_permission_missing.store(failure == AutoScrollFailure::Permission);
  control.target_unavailable.store(true);
  control.pause_requested.store(true);
  return ScrollStepResult::Failed;
}

void schedule_next_scroll_step(const ScrollCaptureControl& control, AutoScrollTiming& timing, MonoInstant now) {
  timing.last_step_at.reset();
  timing.next_step_at.reset();
  timing.step_attempts = 0;
  if (!control.auto_scroll_active.load() || control.finish_requested.load() || control.cancelled.load()) return;
  // For a step posted at 0 ms with a gap of 500 ms, content accepted at 200 ms makes the next step
  // due at 500 ms, and content accepted at 700 ms makes it due at once.
  timing.next_step_at =
      timing.paced_step_at ? std::max(now, *timing.paced_step_at + timing.paced_gap) : now + control.auto_scroll_interval;
}

bool scroll_step_overdue(const ScrollCaptureControl& control, const AutoScrollTiming& timing, MonoInstant now) {
  if (!control.auto_scroll_active.load()) return true;
  // While a posted step waits for content its age decides; next_step_at matters only after
  // schedule_next_scroll_step has cleared last_step_at.
  if (timing.last_step_at) return now - *timing.last_step_at >= scroll_step_threshold(control);
  return !timing.next_step_at || now >= *timing.next_step_at;
}

bool run_scroll_step_due_check(const ScrollCaptureApp& app, ScrollCaptureControl& control, AutoScrollTiming& timing,
                               MonoInstant now) {
  if (!control.auto_scroll_active.load() || !timing.last_step_at ||
      now - *timing.last_step_at < scroll_step_threshold(control))
    return false;
  // Counted before the post, so attempts 1 to 3 repeat the step and the fourth gives up. With the
  // 900 ms threshold that is 3.6 s after the first step at the earliest.
  timing.step_attempts = auto_scroll_saturating_increment(timing.step_attempts);
  if (timing.step_attempts <= kMaxScrollStepRetries) {
    switch (run_scroll_step(app, control, &timing)) {
      case ScrollStepResult::Posted:
        timing.last_step_at = now;
        return false;
      case ScrollStepResult::Skipped:
        // Skipped means paused, finishing or inactive; forgetting the step keeps this check idle
        // instead of counting retries against a capture that is not scrolling.
        timing.last_step_at.reset();
        return false;
      case ScrollStepResult::Failed: {
        // run_scroll_step has released pause_mutex on return, so it can be taken again here.
        std::lock_guard lock(control.pause_mutex);
        control.target_unavailable.store(true);
        control.pause_requested.store(true);
      }
        timing.last_step_at.reset();
        return true;
    }
  }
  control.no_motion.store(true);
  {
    std::lock_guard lock(control.pause_mutex);
    control.pause_requested.store(true);
  }
  timing.last_step_at.reset();
  return true;
}

ScrollDeadlineDecision decide_at_scroll_deadline(ScrollStitcher& stitcher, std::optional<PushKind> last_outcome) {
  using Kind = ScrollDeadlineDecision::Kind;
  // Having seen nothing stops the capture here, whereas scroll_stop_reason_of gives no reason for
  // the same input.
  if (!last_outcome) return {Kind::Stop, std::nullopt, ScrollCapturePartialReason::LowMatchConfidence};
  switch (*last_outcome) {
    case PushKind::FirstFrame:
    case PushKind::Appended:
    case PushKind::Unchanged:
      return {Kind::Step, std::nullopt, {}};
    case PushKind::CandidateStaged: {
      std::optional<PushOutcome> committed = stitcher.commit_staged(false);
      // Nothing was left to commit, so the deadline is treated like one with ordinary content.
      if (!committed) return {Kind::Step, std::nullopt, {}};
      if (committed->kind == PushKind::LimitReached || committed->kind == PushKind::Appended)
        return {Kind::Commit, committed, {}};
      // The outcome travels with the Stop too, so the caller can still see what the commit
      // produced.
      return {Kind::Stop, committed, ScrollCapturePartialReason::LowMatchConfidence};
    }
    case PushKind::MovedBack:
    case PushKind::MovedBackAgain:
    case PushKind::SizeChanged:
      return {Kind::Stop, std::nullopt, ScrollCapturePartialReason::ContentChanged};
    case PushKind::NoMatch:
    // A limit reached earlier ends here as a Stop; one reached by the commit above is returned as
    // a Commit.
    case PushKind::LimitReached:
      break;
  }
  return {Kind::Stop, std::nullopt, ScrollCapturePartialReason::LowMatchConfidence};
}

std::optional<ScrollCapturePartialReason> scroll_stop_reason_of(std::optional<PushKind> outcome) {
  if (!outcome) return std::nullopt;
  switch (*outcome) {
    case PushKind::MovedBack:
    case PushKind::MovedBackAgain:
    case PushKind::SizeChanged:
      return ScrollCapturePartialReason::ContentChanged;
    case PushKind::NoMatch:
      return ScrollCapturePartialReason::LowMatchConfidence;
    default:
      return std::nullopt;
  }
}

void stop_automatic_scrolling(ScrollCaptureControl& control, ScrollCapturePartialReason reason) {
  // The reason and the recovery mark are in place before the pause is requested. awaiting_recovery
  // makes a later resume command wait for a matching frame, and clearing resume_requested drops a
  // request made before this stop.
  note_scroll_capture_stop_reason(control, reason);
  control.resume_requested.store(false);
  control.awaiting_recovery.store(true);
  std::lock_guard lock(control.pause_mutex);
  control.pause_requested.store(true);
}

void clear_scroll_alignment_reasons(ScrollCaptureControl& control) {
  std::lock_guard lock(control.stop_reason_mutex);
  // Only these two reasons concern finding the place again, so a successful realignment must not
  // erase the others.
  if (control.stop_reason == ScrollCapturePartialReason::ContentChanged ||
      control.stop_reason == ScrollCapturePartialReason::LowMatchConfidence)
    control.stop_reason.reset();
}

}  // namespace tova::scroll
