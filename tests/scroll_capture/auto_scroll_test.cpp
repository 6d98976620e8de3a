/*
 * Checks automatic scrolling from its arithmetic up to the running capture loop. A step starts as
 * a third of the region, becomes whole wheel clicks once the rows a click moves have been
 * measured, and is posted at the region's centre. The motion seen afterwards updates that
 * measurement, and the distance posted sets the gap before the next step. ScrollCaptureControl
 * carries the speed and the pause, finish and cancel flags, while AutoScrollTiming carries the
 * measurement and the due times. The first tests call the functions directly, the next use an
 * input twin, and the last run the whole loop against a page in memory.
 */
#include "scroll_capture/auto_scroll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame_loop_fixture.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll::testing {
namespace {

using std::chrono::milliseconds;

// The amount is height / scale / 3, held between 8 and the speed's step: 180 pixels at scale 2 are
// 90 points and give 30, 12 pixels give 4 and are raised to 8, and 2000 pixels give 666 and are
// cut to 120 or 240. The huge height has to be limited before it is narrowed to 32 bits, and a
// height that is not a number gives the floor.
TEST(AutomaticScrollAmount, IsAThirdOfTheRegionInPointsBetweenTheFloorAndTheSpeedsStep) {
  struct Case {
    double height_px, scale;
    std::uint32_t step;
    std::int32_t amount;
  };
  const Case cases[] = {
      {90, 1, 480, 30},   {180, 2, 480, 30},   {12, 1, 480, 8},   {12, 1, 120, 8},  {2000, 1, 120, 120},
      {2000, 1, 240, 240}, {600, 1, 480, 200}, {600, 0.5, 480, 400}, {1e12, 1, 480, 480},
      {std::nan(""), 1, 480, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(automatic_scroll_amount(c.height_px, c.scale, c.step), c.amount) << c.height_px << "/" << c.scale;
}

// The wanted rows are amount × scale, and the clicks are as many as fit into them, from 1 to 120,
// at 120 pixels each: 100 rows at 40 a click are 2 clicks, so 240 pixels. Rounding down keeps a
// step from passing the wanted distance, unless a single click already does. When the measurement
// gives the same number of clicks as the amount does, the amount is posted unchanged.
TEST(AutomaticScrollPost, FollowsTheMeasuredRowsPerClick) {
  struct Case {
    std::int32_t amount;
    double scale;
    // Empty, zero or not a number all count as nothing measured, so the amount is used as it is.
    std::optional<double> rows_per_click;
    std::int32_t pixels;
  };
  const Case cases[] = {
      {100, 1, std::nullopt, 100},  // nothing measured: the amount as it is
      {100, 1, 100, 100},           // one click, as the amount gives: unchanged
      {240, 1, 120, 240},           // two clicks either way
      {100, 1, 40, 240},            // 40 rows a click: two clicks (80 rows)
      {120, 1, 13, 1080},           // a line a click: nine clicks (117 rows)
      {100, 1, 1, 12000},           // a row a click: a hundred clicks
      {100, 2, 1, 14400},           // in pixels, at most 120 clicks
      {100, 1, 0.25, 12000},        // a click counts for at least one row
      {100, 1, 400, 100},           // more than the amount per click: still one click
      {100, 1, 0, 100},             {100, 1, std::nan(""), 100}, {0, 1, 40, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(automatic_scroll_post_pixels(c.amount, c.scale, c.rows_per_click), c.pixels)
        << c.amount << " at " << c.rows_per_click.value_or(-1);
}

// Rows per click is the whole distance since the measurement began divided by all clicks since
// then. measure_scroll_motion does not reset the click count, so the counts set below are running
// totals.
TEST(AutomaticScrollPost, MeasuresRowsOverTheClicksSinceTheMeasurementBegan) {
  AutoScrollTiming t;
  measure_scroll_motion(t, 0);  // the first step: nothing posted yet
  EXPECT_EQ(t.rows_per_click, std::nullopt);
  t.clicks_since_measure = 2;
  // 80 rows over 2 clicks.
  measure_scroll_motion(t, 80);
  EXPECT_EQ(t.rows_per_click, 40.0);
  // A frame taken while the program still drew the next 8 clicks (40 of their 320 rows shown)
  // counts for its share of all the clicks, not for the whole measurement.
  t.clicks_since_measure = 10;
  // 120 rows over 10 clicks. The value is too low for now because the content lags behind the
  // clicks.
  measure_scroll_motion(t, 120);
  EXPECT_EQ(t.rows_per_click, 12.0);
  t.clicks_since_measure = 18;
  // The rest has been drawn: 720 rows over 18 clicks bring the value back to 40, without the low
  // reading leaving an error behind.
  measure_scroll_motion(t, 720);
  EXPECT_EQ(t.rows_per_click, 40.0);
  t.clicks_since_measure = 21;
  measure_scroll_motion(t, 0);  // no motion keeps what was measured
  EXPECT_EQ(t.rows_per_click, 40.0);
  // Position 500 becomes the new starting point and the click count returns to 0, while the
  // measured 40 stays in use until new motion replaces it.
  restart_scroll_measure(t, 500);  // moved by hand or by a region move
  EXPECT_EQ(t.clicks_since_measure, 0u);
  // No clicks and no motion since the restart, so there is nothing to divide and the old value is
  // kept.
  measure_scroll_motion(t, 500);
  EXPECT_EQ(t.rows_per_click, 40.0);
  t.clicks_since_measure = 10;
  // 510 - 500 = 10 rows over 10 clicks. Measured from 0 the result would have been 51.
  measure_scroll_motion(t, 510);
  EXPECT_EQ(t.rows_per_click, 1.0);
}

// The gap is interval × points / step, so a short step waits less and the average speed stays the
// same: 800 ms × 140 / 240 is 466.67 ms, cut to whole nanoseconds. It is limited to ten intervals.
// Zero or negative points give no wait, and a value that cannot be used, such as a step of 0,
// gives one plain interval.
TEST(ScrollStepTiming, AStepTakesItsShareOfTheSpeedsStepInTheInterval) {
  ScrollCaptureControl control;
  struct Case {
    milliseconds interval;
    std::uint32_t step;
    double points;
    std::chrono::nanoseconds gap;
  };
  const Case cases[] = {
      {milliseconds(800), 240, 240, milliseconds(800)},   // normal, a whole step
      {milliseconds(800), 240, 140, std::chrono::nanoseconds(466'666'666)},  // a third of 420 rows
      {milliseconds(800), 240, 128, std::chrono::nanoseconds(426'666'666)},  // 8 lines of 16 rows
      {milliseconds(450), 480, 320, milliseconds(300)},   // fast
      {milliseconds(1200), 120, 120, milliseconds(1200)},  // slow
      {milliseconds(800), 240, 480, milliseconds(1600)},  // a click longer than the step
      {milliseconds(800), 240, 1e12, milliseconds(8000)},  // at most ten intervals
      {milliseconds(800), 240, 0, milliseconds(0)},
      {milliseconds(800), 240, -5, milliseconds(0)},
      {milliseconds(800), 240, std::nan(""), milliseconds(800)},
      {milliseconds(800), 0, 100, milliseconds(800)},
  };
  for (const Case& c : cases) {
    control.auto_scroll_interval = c.interval;
    control.auto_scroll_step = c.step;
    EXPECT_EQ(automatic_scroll_step_gap(control, c.points), c.gap) << c.points << " of " << c.step;
  }
}

// A step that was posted decides by its age alone. Without one the scheduled time decides, and
// with neither a step is overdue at once. When scrolling is off the answer is true whatever is
// scheduled.
TEST(ScrollStepTiming, OverdueAndThresholdFollowTheSpeed) {
  ScrollCaptureControl control;
  // An hour rather than zero, so that subtracting the ages below still gives a positive time.
  const MonoInstant t0 = std::chrono::hours(1);
  struct Case {
    const char* name;
    bool active;
    milliseconds interval;
    std::optional<milliseconds> last_step_ago;
    std::optional<milliseconds> next_in;
    bool overdue;
  };
  const Case cases[] = {
      {"scrolling off", false, milliseconds(800), std::nullopt, milliseconds(500), true},
      {"fast, step 0.89 s ago", true, milliseconds(450), milliseconds(890), std::nullopt, false},
      {"fast, step 0.9 s ago", true, milliseconds(450), milliseconds(900), std::nullopt, true},
      {"slow, step 1.1 s ago", true, milliseconds(1200), milliseconds(1100), std::nullopt, false},
      {"slow, step 1.2 s ago", true, milliseconds(1200), milliseconds(1200), std::nullopt, true},
      {"no step, next not due", true, milliseconds(800), std::nullopt, milliseconds(1), false},
      {"no step, next due", true, milliseconds(800), std::nullopt, milliseconds(0), true},
      {"nothing scheduled", true, milliseconds(800), std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    control.auto_scroll_active.store(c.active);
    control.auto_scroll_interval = c.interval;
    AutoScrollTiming timing;
    if (c.last_step_ago) timing.last_step_at = t0 - *c.last_step_ago;
    if (c.next_in) timing.next_step_at = t0 + *c.next_in;
    EXPECT_EQ(scroll_step_overdue(control, timing, t0), c.overdue) << c.name;
  }
  control.auto_scroll_interval = milliseconds(450);
  // The threshold is the interval but at least 900 ms, so the fast speed waits two of its
  // intervals before a step counts as overdue.
  EXPECT_EQ(scroll_step_threshold(control), milliseconds(900));
  control.auto_scroll_interval = milliseconds(1200);
  EXPECT_EQ(scroll_step_threshold(control), milliseconds(1200));
}

TEST(ScrollStepTiming, SchedulingFollowsNewContentOnlyWhileScrollingRuns) {
  ScrollCaptureControl control;
  const MonoInstant t0 = std::chrono::hours(1);
  // Starts with both times and three attempts filled in, so the next call has something to clear.
  AutoScrollTiming timing{t0, t0, 3};
  schedule_next_scroll_step(control, timing, t0);
  EXPECT_EQ(timing.last_step_at, std::nullopt);
  EXPECT_EQ(timing.next_step_at, std::nullopt);
  EXPECT_EQ(timing.step_attempts, 0u);
  control.auto_scroll_active.store(true);
  schedule_next_scroll_step(control, timing, t0);
  // Without a paced step the next one is due a whole interval after the new content, here the
  // default 800 ms.
  EXPECT_EQ(timing.next_step_at, t0 + milliseconds(800));
  // After a step: due once its gap has passed since it was posted, not an interval after its
  // content was seen; at once when the gap has passed.
  timing.paced_step_at = t0 - milliseconds(300);
  timing.paced_gap = milliseconds(427);
  // The step was posted 300 ms ago with a gap of 427 ms, which leaves 127 ms.
  schedule_next_scroll_step(control, timing, t0);
  EXPECT_EQ(timing.next_step_at, t0 + milliseconds(127));
  // The gap ended at t0 + 127 ms, which has passed by now, so the step is due now and not at a
  // time in the past.
  schedule_next_scroll_step(control, timing, t0 + milliseconds(500));
  EXPECT_EQ(timing.next_step_at, t0 + milliseconds(500));
  // A requested finish clears the schedule although scrolling is still active, so no further step
  // comes due while the capture is ending.
  control.finish_requested.store(true);
  schedule_next_scroll_step(control, timing, t0);
  EXPECT_EQ(timing.next_step_at, std::nullopt);
}

// Outcomes that show progress or stillness lead to another step, and those that lose the alignment
// stop the scrolling. Content that moved back or changed its size stops with ContentChanged, while
// a missing match or no outcome at all stops with LowMatchConfidence.
TEST(ScrollDeadlineDecision, StepsCommitsOrStopsByTheLastOutcome) {
  using Kind = ScrollDeadlineDecision::Kind;
  struct Case {
    std::optional<PushKind> outcome;
    Kind kind;
    // Read for the Stop cases only; a Step has no reason to compare.
    ScrollCapturePartialReason reason;
  };
  const Case cases[] = {
      {PushKind::FirstFrame, Kind::Step, {}},
      {PushKind::Appended, Kind::Step, {}},
      {PushKind::Unchanged, Kind::Step, {}},
      {PushKind::CandidateStaged, Kind::Step, {}},  // nothing staged: step
      {PushKind::MovedBack, Kind::Stop, ScrollCapturePartialReason::ContentChanged},
      {PushKind::MovedBackAgain, Kind::Stop, ScrollCapturePartialReason::ContentChanged},
      {PushKind::SizeChanged, Kind::Stop, ScrollCapturePartialReason::ContentChanged},
      {PushKind::NoMatch, Kind::Stop, ScrollCapturePartialReason::LowMatchConfidence},
      {std::nullopt, Kind::Stop, ScrollCapturePartialReason::LowMatchConfidence},
  };
  for (const Case& c : cases) {
    // A new stitcher has nothing staged, so this loop covers the choice by outcome alone.
    ScrollStitcher stitcher = create_scroll_stitcher(StitchConfig{});
    const ScrollDeadlineDecision d = decide_at_scroll_deadline(stitcher, c.outcome);
    EXPECT_EQ(d.kind, c.kind) << (c.outcome ? static_cast<int>(*c.outcome) : -1);
    if (c.kind == Kind::Stop) EXPECT_EQ(d.reason, c.reason);
  }
  // A staged candidate is committed at the deadline.
  const auto page = stitch_testing::make_stitch_page(400, 2000, 0, 0, 3);
  ScrollStitcher stitcher = create_scroll_stitcher(StitchConfig{});
  stitcher.push_frame(page.frame_at(0, 300));
  // The frame lies 100 rows further down, and the stitcher holds it back as a candidate instead of
  // appending it at once. The deadline has to settle it.
  ASSERT_EQ(stitcher.push_frame(page.frame_at(100, 300)).kind, PushKind::CandidateStaged);
  const ScrollDeadlineDecision d = decide_at_scroll_deadline(stitcher, PushKind::CandidateStaged);
  EXPECT_EQ(d.kind, Kind::Commit);
  ASSERT_TRUE(d.commit);
  EXPECT_EQ(d.commit->kind, PushKind::Appended);
  // 300 rows of the first frame plus the 100 new ones, so the decision itself has already changed
  // the stitcher.
  EXPECT_EQ(stitcher.captured_height(), 400u);
}

TEST(ScrollStopReasons, TheFirstReasonWinsAndOnlyAlignmentReasonsClear) {
  ScrollCaptureControl control;
  stop_automatic_scrolling(control, ScrollCapturePartialReason::ContentChanged);
  // The second reason is dropped: the first names the cause, and later ones may only follow from
  // it.
  stop_automatic_scrolling(control, ScrollCapturePartialReason::LowMatchConfidence);
  EXPECT_TRUE(control.pause_requested.load());
  EXPECT_TRUE(control.awaiting_recovery.load());
  EXPECT_EQ(control.stop_reason, ScrollCapturePartialReason::ContentChanged);
  clear_scroll_alignment_reasons(control);
  EXPECT_EQ(control.stop_reason, std::nullopt);
  // A reached limit is not an alignment problem, so finding the alignment again does not clear it.
  control.stop_reason = ScrollCapturePartialReason::CaptureLimitReached;
  clear_scroll_alignment_reasons(control);
  EXPECT_EQ(control.stop_reason, ScrollCapturePartialReason::CaptureLimitReached);
}

// The step and its retries against the scroll input twin.
class ScrollStepTest : public FrameLoopFixture {
 protected:
  // The step is 480 so that the amount is set by the region and not by the speed: a third of 300
  // rows is 100.
  ScrollCaptureControl& automatic(ScrollCaptureRegion region = {100, 200, 400, 300}) {
    ScrollCaptureControl& c = install_ready(region, true);
    c.auto_scroll_step = 480;
    return c;
  }
};

TEST_F(ScrollStepTest, PostsAThirdOfTheRegionAtItsCentre) {
  // The display starts at (50, 20) on the desktop, so a position that left out this origin would
  // show in the posted point.
  input_->set_display_bounds("x11:DP-1", DesktopRect{50, 20, 1000, 800});
  ScrollCaptureControl& c = automatic();
  EXPECT_EQ(run_scroll_step(app_, c), ScrollStepResult::Posted);
  EXPECT_EQ(input_->posts(), (std::vector<ScrollPost>{{DesktopPoint{50 + 100 + 200, 20 + 200 + 150}, 100}}));
  // With a step of 0 there is nothing to scroll. The result is still Posted, but the input
  // receives no second post.
  c.auto_scroll_step = 0;
  EXPECT_EQ(run_scroll_step(app_, c), ScrollStepResult::Posted);
  EXPECT_EQ(input_->posts().size(), 1u);
}

TEST_F(ScrollStepTest, APostedStepSetsThePaceOfTheNextByTheRowsItsClicksMove) {
  ScrollCaptureControl& c = automatic();  // a third of 300 rows: 100 of fast's 480 in 0.45 s
  c.auto_scroll_interval = milliseconds(450);
  AutoScrollTiming timing;
  // Read before the step and again after it, so the recorded time has to lie between the two
  // without depending on how long the step took.
  const MonoInstant before = clock().monotonic();
  EXPECT_EQ(run_scroll_step(app_, c, &timing), ScrollStepResult::Posted);
  ASSERT_TRUE(timing.paced_step_at);
  EXPECT_GE(*timing.paced_step_at, before);
  EXPECT_LE(*timing.paced_step_at, clock().monotonic());
  // Nothing measured: the amount, as one click.
  EXPECT_EQ(timing.paced_gap, std::chrono::nanoseconds(93'750'000));
  // Unmeasured, the 100 points are posted as they are and count as one click.
  EXPECT_EQ(timing.clicks_since_measure, 1u);
  // 16 rows a click: six clicks, 96 rows.
  timing.rows_per_click = 16;
  EXPECT_EQ(run_scroll_step(app_, c, &timing), ScrollStepResult::Posted);
  EXPECT_EQ(input_->posts().back().pixels, 6 * kPixelsPerWheelClick);
  // 96 of 480 points in 450 ms make 90 ms. The pace follows the distance the six clicks really
  // move, not the 100 rows that were wanted.
  EXPECT_EQ(timing.paced_gap, milliseconds(90));
  // The one click from before plus these six. The total keeps growing so that the next measurement
  // can divide by all of them.
  EXPECT_EQ(timing.clicks_since_measure, 7u);
  // Skipped and failed steps set no pace.
  timing.paced_step_at.reset();
  c.pause_requested.store(true);
  EXPECT_EQ(run_scroll_step(app_, c, &timing), ScrollStepResult::Skipped);
  c.pause_requested.store(false);
  input_->set_post_error("gone");
  EXPECT_EQ(run_scroll_step(app_, c, &timing), ScrollStepResult::Failed);
  EXPECT_EQ(timing.paced_step_at, std::nullopt);
}

TEST_F(ScrollStepTest, SkipsWhilePausedFinishingCancelledOrOff) {
  const std::function<void(ScrollCaptureControl&)> states[] = {
      [](ScrollCaptureControl& c) { c.pause_requested.store(true); },
      [](ScrollCaptureControl& c) { c.finish_requested.store(true); },
      [](ScrollCaptureControl& c) { c.cancelled.store(true); },
      [](ScrollCaptureControl& c) { c.auto_scroll_active.store(false); },
  };
  for (const auto& set : states) {
    // Each state gets a newly installed session, so one flag is tested at a time and none is left
    // over from the case before.
    ScrollCaptureControl& c = automatic();
    set(c);
    EXPECT_EQ(run_scroll_step(app_, c), ScrollStepResult::Skipped);
  }
  EXPECT_TRUE(input_->posts().empty());
}

TEST_F(ScrollStepTest, FailuresPauseWithTheirFlags) {
  struct Case {
    const char* name;
    std::function<void(ScrollCaptureControl&)> spoil;
    bool permission;
  };
  const Case cases[] = {
      {"input refused", [this](ScrollCaptureControl&) {
         // Access is missing, and asking for it is set up to be refused as well. Only with both
         // can the step not obtain it.
         input_->set_granted(false);
         input_->set_request_grants(false);
       }, true},
      {"no target", [](ScrollCaptureControl& c) { c.scroll_target.reset(); }, false},
      {"display unplugged", [this](ScrollCaptureControl&) { input_->set_display_bounds("x11:DP-1", std::nullopt); },
       false},
      {"target off the display", [](ScrollCaptureControl& c) { c.scroll_target->y = 700; }, false},
      {"post fails", [this](ScrollCaptureControl&) { input_->set_post_error("gone"); }, false},
  };
  for (const Case& c : cases) {
    // A new twin for each case, because a refusal, an unplugged display or a post error set on the
    // old one would carry over.
    input_ = std::make_shared<MemoryScrollInput>();
    input_->set_display_bounds("x11:DP-1", DesktopRect{0, 0, 1000, 800});
    app_.scroll_input = input_;
    ScrollCaptureControl& control = automatic();
    c.spoil(control);
    EXPECT_EQ(run_scroll_step(app_, control), ScrollStepResult::Failed) << c.name;
    EXPECT_EQ(control.input_permission_missing.load(), c.permission) << c.name;
    // Set for a refused input as well. The permission flag checked above is what tells that case
    // from a lost target.
    EXPECT_TRUE(control.target_unavailable.load()) << c.name;
    EXPECT_TRUE(control.pause_requested.load()) << c.name;
  }
  // A refusal is asked about once.
  EXPECT_EQ(input_->requests(), 0);
}

TEST_F(ScrollStepTest, StillContentGetsThreeRetriesThenCountsAsNotMoving) {
  ScrollCaptureControl& c = automatic();
  MonoInstant now = std::chrono::hours(1);
  AutoScrollTiming timing;
  timing.last_step_at = now;
  // One millisecond short of the 900 ms threshold that the default interval gives, so nothing is
  // tried yet.
  EXPECT_FALSE(run_scroll_step_due_check(app_, c, timing, now + milliseconds(899)));
  EXPECT_EQ(timing.step_attempts, 0u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    now += milliseconds(900);
    // Each retry posts the step again and sets last_step_at to now, which starts the wait for the
    // next one.
    EXPECT_FALSE(run_scroll_step_due_check(app_, c, timing, now)) << attempt;
    EXPECT_EQ(timing.last_step_at, now);
  }
  EXPECT_EQ(input_->posts().size(), 3u);
  now += milliseconds(900);
  // The fourth time due finds three attempts used up. It posts nothing, pauses with no_motion and
  // returns true to tell the caller that scrolling has ended.
  EXPECT_TRUE(run_scroll_step_due_check(app_, c, timing, now));
  EXPECT_TRUE(c.no_motion.load());
  EXPECT_TRUE(c.pause_requested.load());
  EXPECT_EQ(timing.last_step_at, std::nullopt);
  EXPECT_EQ(input_->posts().size(), 3u);
}

using AutoScrollLoopTest = FrameLoopFixture;

TEST_F(AutoScrollLoopTest, ScrollsToThePageEndPausesWithoutMotionAndFinishesWithTheWholePage) {
  // A page of 1600 rows on a display of 800 can scroll by 800 rows.
  use_screen(page_display(1000, 800), 1600);
  ScrollCaptureControl& c = install_ready({100, 100, 400, 300}, true);
  c.auto_scroll_interval = milliseconds(450);
  c.auto_scroll_step = 480;
  // The page moves one row for each pixel posted, so a post of 100 moves 100 rows and the
  // measurement leaves the amount unchanged.
  input_->on_post([this](const ScrollPost& post) { screen_->scroll_by(post.pixels); });
  start_loop();
  // The test waits for this exact error because reaching the end of the page looks the same as a
  // program that ignores the wheel: steps are posted and nothing moves.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.view.error && s.view.error->detail == "automatic_scroll_no_motion";
  }));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.phase, ScrollCapturePhase::Paused);
    EXPECT_EQ(s.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::FrameCaptureFailed, true, true,
                                                    "automatic_scroll_no_motion"}));
    EXPECT_EQ(s.view.alignment, std::nullopt);
  }
  EXPECT_EQ(screen_->scroll(), screen_->max_scroll());
  const auto posts = input_->posts();
  // 800 rows at 100 a step need 8 steps. The retries at the end of the page come on top, so the
  // count has no upper limit here.
  ASSERT_GE(posts.size(), 8u);
  for (const ScrollPost& p : posts) EXPECT_EQ(p, (ScrollPost{DesktopPoint{300, 250}, 100}));
  ASSERT_TRUE(finish_and_save());
  const auto png = saved_image();
  // The page ends when the display's last row shows its last row: rows 100 … 1199 passed the region.
  EXPECT_EQ(png.height, 1100u);
  EXPECT_TRUE(png.data == page_rows(100, 1100, 100, 400));
}

// Programs scroll anything from a row to a page per wheel click (the parameter: rows a click moves
// the page): after the first step, the steps move the content about as far as the speed asks.
class AutoScrollClickTest : public FrameLoopFixture, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(AutoScrollClickTest, StepsFollowTheRowsAClickMoved) {
  const std::uint32_t rows_per_click = GetParam();
  use_screen(page_display(1000, 800), 2400);
  ScrollCaptureControl& c = install_ready({100, 100, 400, 300}, true);
  c.auto_scroll_interval = milliseconds(450);
  c.auto_scroll_step = 480;  // the step is a third of the region: 100 rows
  // This program reacts to whole clicks and not to pixels, so the rows moved depend on the
  // parameter alone.
  input_->on_post([this, rows_per_click](const ScrollPost& post) {
    screen_->scroll_by(std::int64_t{wheel_clicks_for(post.pixels)} * rows_per_click);
  });
  start_loop();
  ASSERT_TRUE(wait_for([&](const ScrollCaptureSession&) { return input_->posts().size() >= 4; }));
  const auto posts = input_->posts();
  EXPECT_EQ(posts[0].pixels, 100) << "the first step knows nothing of the program";
  // The later steps use the measurement. At 40 rows a click, 2 clicks fit into the wanted 100 rows
  // and move 80; at 1 row a click, 100 clicks move all 100.
  for (std::size_t i = 1; i < 4; ++i) {
    const std::uint64_t rows = std::uint64_t{wheel_clicks_for(posts[i].pixels)} * rows_per_click;
    EXPECT_GE(rows, 50u) << "step " << i;
    EXPECT_LE(rows, 100u) << "step " << i;
  }
  ASSERT_TRUE(finish_and_save());
  const ScrollCaptureSession s = session_now();
  // The height depends on when the finish arrived, so the page is cut to the same height. Equal
  // data means that no row was lost or repeated.
  EXPECT_TRUE(result_image(*s.view.result).data == page_rows(100, s.view.result->height, 100, 400));
}

// 40 rows is a coarse click that does not divide the step evenly, and 1 row needs the most clicks.
INSTANTIATE_TEST_SUITE_P(RowsPerClick, AutoScrollClickTest, ::testing::Values(40u, 1u));

TEST_F(AutoScrollLoopTest, RefusedInputPausesAndAResumeAfterTheGrantScrollsAgain) {
  ScrollCaptureControl& c = install_ready({100, 100, 400, 300}, true);
  c.auto_scroll_interval = milliseconds(450);
  input_->set_granted(false);
  input_->set_request_grants(false);
  input_->on_post([this](const ScrollPost& post) { screen_->scroll_by(post.pixels); });
  start_loop();
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Paused));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::CapturePermissionDenied, true, true,
                                                    "automatic_scroll_input_permission_required"}));
    // A pause for missing permission did not lose the alignment, so the session can resume without
    // having to find its place again.
    EXPECT_FALSE(s.control->awaiting_recovery.load());
  }
  EXPECT_TRUE(input_->posts().empty());
  // Access itself is still missing. The next request will be granted, so the resumed step has to
  // ask again.
  input_->set_request_grants(true);
  {
    // What the resume command does for a session paused without awaiting recovery.
    auto state = lock_scroll_capture_manager(manager_);
    // The pause flag, the phase and the error change while the manager is locked, so nobody taking
    // that lock sees a session that is only half resumed.
    set_scroll_capture_paused(*(*state)->session->control, false);
    (*state)->session->view.phase = ScrollCapturePhase::Capturing;
    (*state)->session->view.error.reset();
  }
  ASSERT_TRUE(wait_frames(3));
  EXPECT_FALSE(input_->posts().empty());
  EXPECT_FALSE(control()->input_permission_missing.load());
}

TEST_F(AutoScrollLoopTest, AFinishWhileAStepIsDueDrainsWithoutPostingAgain) {
  ScrollCaptureControl& c = install_ready({100, 100, 400, 300}, true);
  c.auto_scroll_interval = milliseconds(450);
  // Atomic because the callback runs while the loop does and the test reads the count in between.
  std::atomic<int> posted{0};
  input_->on_post([&](const ScrollPost& post) {
    screen_->scroll_by(post.pixels);
    posted.fetch_add(1);
  });
  start_loop();
  ASSERT_TRUE(wait_frames(2));
  finish();
  // Taken once the finish has been requested, as the number that must not grow afterwards.
  const int at_finish = posted.load();
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Completed));
  // The loop has ended before the counts are compared, so no later post can slip past the check.
  join_loop();
  EXPECT_EQ(posted.load(), at_finish);
  const ScrollCaptureSession s = session_now();
  // Frames still on their way at the finish are drained into the result, which has to match the
  // page row for row from row 100 on.
  EXPECT_TRUE(result_image(*s.view.result).data == page_rows(100, s.view.result->height, 100, 400));
}

}  // namespace
}  // namespace tova::scroll::testing
