// Automatic scrolling of a scrolling capture: one synthetic wheel step at the centre of the
// region, the pacing the frame loop keeps (when the next step is due, when it is overdue, what to
// do at the deadline, how many retries before the content counts as not moving), and the stop that
// pauses the capture to re-find its place. Runs on the frame loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "scroll_capture/session.h"
#include "scroll_capture/stitcher.h"

namespace tova::scroll {

enum class ScrollStepResult : std::uint8_t { Posted, Skipped, Failed };

// The frame loop's timing of the steps.
struct AutoScrollTiming {
  std::optional<MonoInstant> last_step_at;  // the last step posted
  std::optional<MonoInstant> next_step_at;  // when the next step is due
  std::uint32_t step_attempts = 0;          // steps repeated without new content
  // How far the content moved per wheel click, measured from the stitcher's position over the
  // steps since the measurement began; none until a step moved it. Programs scroll anything from
  // one line to a page a click.
  std::optional<double> rows_per_click;
  std::uint64_t clicks_since_measure = 0;   // clicks posted since position_at_measure was taken
  std::int64_t position_at_measure = 0;     // the stitcher's position then
  // The speed is a distance over time: the last step posted and how long its distance takes at
  // the speed. The next step is due no sooner, however soon its content was accepted.
  std::optional<MonoInstant> paced_step_at;
  std::chrono::nanoseconds paced_gap{0};
};

// Takes the distance the content moved since the measurement began (the stitcher's `position`
// now) over the clicks posted since then as the rows per click, when both are positive. Summed
// over several steps, a frame taken while a program was still drawing a step counts for little.
void measure_scroll_motion(AutoScrollTiming& timing, std::int64_t position);
// Begins the measurement again from `position` (the content moved for another reason).
void restart_scroll_measure(AutoScrollTiming& timing, std::int64_t position);

// The time a step of `points` takes at the session's speed (its step in its interval): the
// interval for a whole step, less for a shorter one (a region whose third is less than the step,
// or the whole clicks a program allows), so the speed holds in rows a second. At most ten
// intervals; the interval itself when the step is 0 or the distance is not a number.
std::chrono::nanoseconds automatic_scroll_step_gap(const ScrollCaptureControl& control, double points);

// The pixels to post for a step of `amount` points on a display of `scale` pixels per point: the
// amount itself while nothing was measured or when it gives the clicks the measurement asks for;
// else whole clicks (kPixelsPerWheelClick each), as many as fit the amount's rows at the measured
// rows per click (at least one, at most 120).
std::int32_t automatic_scroll_post_pixels(std::int32_t amount, double scale, std::optional<double> rows_per_click);

// Retries after which still content counts as not moving.
inline constexpr std::uint32_t kMaxScrollStepRetries = 3;

// max(interval, 0.9 s): the least time between repeated steps.
std::chrono::nanoseconds scroll_step_threshold(const ScrollCaptureControl& control);

// The wheel distance of one step for a region `height_px` high on a display of `scale` pixels per
// point: max(height ÷ scale ÷ 3, 8) truncated (saturating, NaN 0), at most `step`.
std::int32_t automatic_scroll_amount(double height_px, double scale, std::uint32_t step);

// One wheel step at the region's centre (skipped while finishing, cancelled, paused or inactive).
// A failure sets targetUnavailable and pauseRequested, and inputPermissionMissing when the post
// permission was refused.
// With `timing`, the step's clicks follow its measured rows per click, the clicks posted are
// counted for the measurement, and a posted step sets the pace of the next one.
ScrollStepResult run_scroll_step(const ScrollCaptureApp& app, ScrollCaptureControl& control,
                                 AutoScrollTiming* timing = nullptr);

// After new content (when scrolling still runs): the first step is due one interval from now; a
// later one once the last step's gap has passed since it was posted, or now when it has.
void schedule_next_scroll_step(const ScrollCaptureControl& control, AutoScrollTiming& timing, MonoInstant now);

// Whether a content check may stop scrolling now: always when scrolling is off; else once the step
// threshold has passed since the last step, or (no step yet) once the next step is due.
bool scroll_step_overdue(const ScrollCaptureControl& control, const AutoScrollTiming& timing, MonoInstant now);

// Repeats a step that has shown no new content for the step threshold, at most three times; the
// fourth time marks noMotion. True when it paused scrolling.
bool run_scroll_step_due_check(const ScrollCaptureApp& app, ScrollCaptureControl& control, AutoScrollTiming& timing,
                               MonoInstant now);

struct ScrollDeadlineDecision {
  enum class Kind : std::uint8_t { Step, Commit, Stop } kind = Kind::Step;
  std::optional<PushOutcome> commit;                                // Commit: the stitcher's commit
  ScrollCapturePartialReason reason = ScrollCapturePartialReason::LowMatchConfidence;  // Stop
};

// What to do when a step is due, from the last push outcome (none: nothing seen yet). A staged
// candidate is committed here (refreshable false).
ScrollDeadlineDecision decide_at_scroll_deadline(ScrollStitcher& stitcher, std::optional<PushKind> last_outcome);

// The reason a content outcome implies once overdue: content_changed for moved back (again) and a
// size change, low_match_confidence for no match, none otherwise.
std::optional<ScrollCapturePartialReason> scroll_stop_reason_of(std::optional<PushKind> outcome);

// Records the reason (the first one wins), and pauses awaiting recovery.
void stop_automatic_scrolling(ScrollCaptureControl& control, ScrollCapturePartialReason reason);
// Clears a content_changed or low_match_confidence stop reason; other reasons stay.
void clear_scroll_alignment_reasons(ScrollCaptureControl& control);

}  // namespace tova::scroll
