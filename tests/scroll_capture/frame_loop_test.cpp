/*
 * Runs the scroll capture loop against a simulated screen, window host and store, and checks the
 * session state, the emitted events and the saved image. Plain tables first pin down three timing
 * and size functions that need no loop. The loop tests then share one order: install a session,
 * start the loop, wait for a first frame, move the page, then finish, cancel or break the stream,
 * and join before reading the final state. The loop runs beside the test, so progress is awaited
 * through session conditions. The last group calls the save step directly, without a loop.
 */
#include "scroll_capture/frame_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "frame_loop_fixture.h"
#include "platform/window_host.h"
#include "scroll_capture/overlay_geometry.h"
#include "scroll_capture/region_move.h"
#include "scroll_capture/result_image.h"
#include "scroll_capture/result_save.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll::testing {
namespace {

namespace fs = std::filesystem;

// The limit is 48,000,000 / width, capped at 32,768 rows and never below the frame's own height.
// Width 4000 gives 12,000; width 1000 would give 48,000 and is capped. A 20,000-row frame at width
// 4000 keeps its 20,000 rows, and a width of 48,000,000 allows one row but is raised to the
// frame's 5. Width 0 must yield the cap, not a division by zero.
TEST(ScrollCaptureMaxOutputHeight, BoundsTheResultToAboutFortyEightMillionPixels) {
  struct Case {
    std::uint32_t width, height, rows;
  };
  const Case cases[] = {
      {4000, 600, 12000}, {1000, 600, 32768}, {4000, 20000, 20000}, {0, 10, 32768}, {48'000'000, 5, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scroll_capture_max_output_height(c.width, c.height), c.rows) << c.width << "x" << c.height;
}

// With a step on record the expected values equal max(interval, 900 ms) + 420 ms: 1200 + 420 =
// 1620, while 450 and 800 both come out at 1320. Without a step the interval plays no part and 420
// ms remain.
TEST(ScrollCaptureDrainTime, FollowsTheLastAutomaticStep) {
  ScrollCaptureControl control;
  using std::chrono::milliseconds;
  const std::optional<MonoInstant> stepped = MonoInstant(std::chrono::seconds(5));
  struct Case {
    milliseconds interval;
    std::optional<MonoInstant> last_step;
    milliseconds drain;
  };
  const Case cases[] = {
      {milliseconds(450), stepped, milliseconds(1320)},
      {milliseconds(450), std::nullopt, milliseconds(420)},
      {milliseconds(1200), stepped, milliseconds(1620)},
      {milliseconds(800), stepped, milliseconds(1320)},
  };
  for (const Case& c : cases) {
    control.auto_scroll_interval = c.interval;
    EXPECT_EQ(scroll_capture_drain_time(control, c.last_step), c.drain) << c.interval.count();
  }
}

// The expected waits equal the smallest of three numbers: 40 ms, what is left of 120 ms since the
// last move, and what is left of the settle time. A move 30 ms ago leaves 90, so 40 wins; one 110
// ms ago leaves 10. When either remainder is used up there is no wait at all.
TEST(ScrollMoveSettleDelay, OnlyALoneSmallStepOfADragInMotionWaits) {
  using std::chrono::milliseconds;
  // An hour is far larger than the ages subtracted below, so no instant in the table falls before
  // the clock's zero.
  const MonoInstant now = std::chrono::hours(1);
  struct Case {
    const char* name;
    // Target y positions of the region, not distances: with the region at 300, {350} is a move of
    // 50 rows and {300} is no move.
    std::vector<std::uint32_t> queue;
    // An empty value leaves the control's field as it was constructed, which is how the case
    // without a settle start is made.
    std::optional<milliseconds> last_move_ago, settle_started_ago;
    std::optional<milliseconds> delay;
  };
  // A 600-row region at y 300 moving at 1 px/s: settle 0.1 s... clamped into 0.08 … 0.4 s (0.4 here).
  const Case cases[] = {
      {"small step in motion", {350}, milliseconds(30), milliseconds(10), milliseconds(40)},
      {"quiet nearly over", {350}, milliseconds(110), milliseconds(10), milliseconds(10)},
      {"drag at rest", {350}, milliseconds(130), milliseconds(10), std::nullopt},
      {"settled", {350}, milliseconds(30), milliseconds(500), std::nullopt},
      {"no settle start", {350}, milliseconds(30), std::nullopt, std::nullopt},
      {"large jump", {500}, milliseconds(30), milliseconds(10), std::nullopt},
      {"two turning points", {350, 320}, milliseconds(30), milliseconds(10), std::nullopt},
      {"already there", {300}, milliseconds(30), milliseconds(10), std::nullopt},
  };
  for (const Case& c : cases) {
    ScrollCaptureControl control;
    control.move_queue.assign(c.queue.begin(), c.queue.end());
    if (c.last_move_ago) control.last_move_at = now - *c.last_move_ago;
    if (c.settle_started_ago) control.move_settle_start = now - *c.settle_started_ago;
    control.move_speed = 1.0;
    EXPECT_EQ(scroll_move_settle_delay(control, 300, 600, now), c.delay) << c.name;
  }
}

using FrameLoopTest = FrameLoopFixture;

// Each case breaks a single start condition of an otherwise ready session, so a failure points at
// the check that was missed.
TEST_F(FrameLoopTest, StartUpChecksThatFailChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(ScrollCaptureSession&)> spoil;
    std::uint64_t token = kLoopHudToken;
  };
  const Case cases[] = {
      {"other capture id", [](ScrollCaptureSession& s) { s.view.capture_id = "scroll-other"; }},
      {"not ready", [](ScrollCaptureSession& s) { s.view.phase = ScrollCapturePhase::Selecting; }},
      {"cancelled", [](ScrollCaptureSession& s) { s.control->cancelled.store(true); }},
      {"other HUD token", [](ScrollCaptureSession&) {}, kLoopHudToken + 1},
      {"no HUD record", [](ScrollCaptureSession& s) { s.hud.reset(); }},
      {"HUD not ready", [](ScrollCaptureSession& s) { s.hud->ready = false; }},
      {"HUD still opening", [](ScrollCaptureSession& s) { s.hud->open = true; }},
      {"no capture target", [](ScrollCaptureSession& s) { s.capture_target.reset(); }},
      {"a loop already runs", [](ScrollCaptureSession& s) { s.control->loop_running.store(true); }},
  };
  for (const Case& c : cases) {
    install_ready({100, 100, 400, 300});
    std::uint64_t revision = 0;
    bool running = false;
    {
      // Revision and running flag are read after the spoiling, because the spoiling may change
      // them itself: the last case sets loop_running to true and expects it to stay true. The
      // block gives the lock back before the loop starts; held across join_loop, it would block a
      // loop that needs it.
      auto state = lock_scroll_capture_manager(manager_);
      c.spoil(*(*state)->session);
      revision = (*state)->session->view.revision;
      running = (*state)->session->control->loop_running.load();
    }
    // Dropping earlier events makes the emptiness check below speak for start_loop alone.
    emitted_.clear();
    start_loop(c.token);
    join_loop();
    auto state = lock_scroll_capture_manager(manager_);
    const ScrollCaptureSession& s = *(*state)->session;
    EXPECT_EQ(s.view.revision, revision) << c.name;
    EXPECT_EQ(s.control->loop_running.load(), running) << c.name;
    EXPECT_TRUE(emitted_.empty()) << c.name;
    // No case may open a stream, so this list has to stay empty through the whole table.
    EXPECT_TRUE(screen_->opened().empty()) << c.name;
  }
}

TEST_F(FrameLoopTest, AHandScrolledCaptureFinishesAsTheWholePageInAStoredAsset) {
  install_ready({100, 100, 400, 300});
  start_loop();
  // Scrolling before the first frame would let the capture begin further down the page, and the
  // comparison from page row 100 would fail.
  ASSERT_TRUE(wait_frames(1));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.phase, ScrollCapturePhase::Capturing);
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas
    // into several macro arguments.
    EXPECT_EQ(s.view.region, (ScrollCaptureRegion{100, 100, 400, 300}));
    EXPECT_EQ(s.view.captured_height, 300u);
    EXPECT_TRUE(s.control->loop_running.load());
  }
  // The region's 300 rows plus 600 scrolled rows give the 900 expected below.
  scroll_by_hand(120, 600);
  ASSERT_TRUE(finish_and_save());
  const ScrollCaptureSession s = session_now();
  ASSERT_TRUE(s.view.result);
  const ScrollCaptureResult& result = *s.view.result;
  EXPECT_EQ(result.status, ScrollCaptureResultStatus::Complete);
  EXPECT_EQ(result.partial_reason, std::nullopt);
  EXPECT_EQ(result.width, 400u);
  EXPECT_EQ(result.height, 900u);
  EXPECT_EQ(s.view.captured_height, 900u);
  EXPECT_FALSE(s.control->loop_running.load());
  EXPECT_EQ(screen_->running_streams(), 0);
  const image::Image png = result_image(result);
  ASSERT_EQ(png.height, 900u);
  // The arguments are first row, row count, first column and width. A byte comparison catches a
  // duplicated or missing row that a correct height alone could hide.
  EXPECT_TRUE(png.data == page_rows(100, 900, 100, 400)) << "the PNG is not the page";
  auto guard = read_storage_state(*storage_);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((*guard)->writer().conn.query_text(fmt::format("SELECT a.kind FROM asset_files f JOIN assets a "
                                                           "USING (asset_pk) WHERE f.asset_file_pk = {}",
                                                           result.asset_file_pk))
                .value(),
            "scrolling_capture");
  // fs::is_empty throws for a path that does not exist, so the directory is asserted first. An
  // empty one shows that the save left no temporary file behind.
  ASSERT_TRUE(fs::is_directory(staging()));
  EXPECT_TRUE(fs::is_empty(staging()));
  // front() on an empty container is undefined, hence an assertion that ends the test.
  ASSERT_FALSE(emitted_.empty());
  EXPECT_NE(emitted_.front().find("\"phase\":\"capturing\""), std::string::npos);
}

// Before any frame there is nothing to save, so the session ends in Error instead of Partial. The
// source error decides the kind, while the detail text is the same for all four cases.
TEST_F(FrameLoopTest, AStreamThatFailsBeforeItsFirstFrameEndsTheSessionWithAnError) {
  struct Case {
    const char* name;
    // True makes the open call itself fail; false lets the stream open and then fail before
    // delivering a frame.
    bool at_open;
    ScreenCaptureError error;
    ScrollCaptureErrorKind kind;
  };
  const Case cases[] = {
      {"open refused", true, ScreenCaptureError::permission_denied("screen"), ScrollCaptureErrorKind::CapturePermissionDenied},
      {"open failed", true, ScreenCaptureError::operation_failed("open", "x"), ScrollCaptureErrorKind::FrameCaptureFailed},
      {"source died", false, ScreenCaptureError::operation_failed("stream", "gone"),
       ScrollCaptureErrorKind::FrameCaptureFailed},
      {"worker ended", false, ScreenCaptureError::worker_terminated(), ScrollCaptureErrorKind::FrameSourceLost},
  };
  for (const Case& c : cases) {
    install_ready({100, 100, 400, 300});
    if (c.at_open)
      screen_->set_open_error(c.error);
    else
      screen_->fail_after(0, c.error);
    start_loop();
    join_loop();
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.phase, ScrollCapturePhase::Error) << c.name;
    EXPECT_EQ(s.view.error, (ScrollCaptureErrorInfo{c.kind, false, false, "native frame capture failed"})) << c.name;
    EXPECT_FALSE(s.control->loop_running.load()) << c.name;
    EXPECT_FALSE(s.view.result) << c.name;
    // The screen serves the whole table, and the later cases need an open that succeeds to reach
    // their stream failure.
    screen_->set_open_error(std::nullopt);
  }
  EXPECT_EQ(screen_->running_streams(), 0);
}

// The page stands still here, so however many frames arrive, the saved image stays at the first
// view's 300 rows. Losing the source becomes the partial reason and leaves the session's error
// empty.
TEST_F(FrameLoopTest, AStreamThatDiesAfterFramesSavesWhatItHasAsPartial) {
  install_ready({100, 100, 400, 300});
  screen_->fail_after(40, ScreenCaptureError::operation_failed("stream", "gone"));
  start_loop();
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Partial));
  join_loop();
  const ScrollCaptureSession s = session_now();
  ASSERT_TRUE(s.view.result);
  EXPECT_EQ(s.view.result->status, ScrollCaptureResultStatus::Partial);
  EXPECT_EQ(s.view.result->partial_reason, ScrollCapturePartialReason::FrameSourceLost);
  EXPECT_EQ(s.view.error, std::nullopt);
  EXPECT_TRUE(result_image(*s.view.result).data == page_rows(100, 300, 100, 400));
}

TEST_F(FrameLoopTest, CancellingWhileTheStreamStartsEndsAsCancelledWithoutAnError) {
  install_ready({100, 100, 400, 300});
  // The cancel lands inside the open call, after the start checks have passed. That is why one
  // opened stream is expected here, while a session cancelled beforehand opens none.
  screen_->on_open([this] { control()->cancelled.store(true); });
  start_loop();
  join_loop();
  const ScrollCaptureSession s = session_now();
  EXPECT_EQ(s.view.phase, ScrollCapturePhase::Cancelled);
  EXPECT_EQ(s.view.error, std::nullopt);
  EXPECT_FALSE(s.control->loop_running.load());
  EXPECT_EQ(screen_->opened().size(), 1u);
  EXPECT_EQ(screen_->running_streams(), 0);
}

TEST_F(FrameLoopTest, ACancelDuringCaptureEndsWithoutAResult) {
  install_ready({100, 100, 400, 300});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  control()->cancelled.store(true);
  join_loop();
  const ScrollCaptureSession s = session_now();
  EXPECT_EQ(s.view.phase, ScrollCapturePhase::Cancelled);
  EXPECT_FALSE(s.view.result);
  EXPECT_EQ(screen_->running_streams(), 0);
  // Even the directory for stored captures must be missing: a cancel ends before the save creates
  // anything.
  EXPECT_FALSE(fs::exists(scratch_.path() / "data" / "assets" / "scrolling"));
}

// The first view starts at page row 100 and 240 rows of scrolling bring it to 340, so 540 rows are
// held. Moving back by 150 puts it at 190, where the loop must pause. Returning by 150 and
// scrolling 120 more gives the 660 rows compared at the end.
TEST_F(FrameLoopTest, ContentThatMovedBackStopsCaptureUntilAResumedFrameMatchesAgain) {
  install_ready({100, 100, 400, 300});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  scroll_by_hand(120, 240);
  screen_->scroll_by(-150);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.view.phase == ScrollCapturePhase::Paused; }));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::StitchFailed, true, true,
                                                    "scroll_alignment_lost"}));
    ASSERT_TRUE(s.view.alignment);
    EXPECT_TRUE(s.control->awaiting_recovery.load());
    // stop_reason is shared with the loop and read under its mutex; the block ends the lock before
    // the test waits on the loop again.
    std::lock_guard lock(s.control->stop_reason_mutex);
    EXPECT_EQ(s.control->stop_reason, ScrollCapturePartialReason::ContentChanged);
  }
  // The resume command while the view still lies above the captured rows.
  control()->resume_requested.store(true);
  // Waiting for the flag in the published alignment proves that the loop has taken up the command.
  // Checking the phase right after setting resume_requested could pass merely because the loop had
  // not looked yet.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.view.alignment && s.view.alignment->kind == ScrollAlignmentKind::ScrollDown &&
           s.view.alignment->resume_requested;
  }));
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Paused);
  // The distance equals the 150 rows the page was moved back, so it tells the user how far to
  // scroll down.
  EXPECT_EQ(session_now().view.alignment->distance_px, 150u);
  screen_->scroll_by(150);
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Capturing));
  {
    const ScrollCaptureSession s = session_now();
    // A recovery has to clear alignment, error and both control flags together; a leftover pause
    // or recovery flag would contradict the Capturing phase.
    EXPECT_EQ(s.view.alignment, std::nullopt);
    EXPECT_EQ(s.view.error, std::nullopt);
    EXPECT_FALSE(s.control->awaiting_recovery.load());
    EXPECT_FALSE(s.control->pause_requested.load());
  }
  scroll_by_hand(120, 120);
  ASSERT_TRUE(finish_and_save());
  EXPECT_TRUE(saved_image().data == page_rows(100, 660, 100, 400));
}

// A page of numbered, otherwise alike lines: after the alignment was lost, the view jumps a hundred
// lines on, where the sample grid alone takes it for the captured rows a few lines down. A resume
// and a finish then must not join it on: the capture keeps seeking and ends partial with the rows
// it had.
TEST_F(FrameLoopTest, AResumeAfterAJumpJoinsNothingAndTheFinishIsPartial) {
  stitch_testing::BrowserPage lines;
  lines.width = 1000;
  lines.column_x = 100;
  lines.rows = 150;
  use_page(page_display(), stitch_testing::stitch_page_of(lines));
  install_ready({100, 100, 700, 400});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  scroll_by_hand(120, 240);
  screen_->scroll_by(-150);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.view.phase == ScrollCapturePhase::Paused && s.control->awaiting_recovery.load();
  }));
  const std::uint32_t kept = session_now().view.captured_height.value_or(0);
  // 400 rows of the first view plus 240 scrolled. The value is asserted because the later checks
  // use it as the height that must not grow.
  ASSERT_EQ(kept, 640U);
  // 2,400 rows below the last accepted view, more than five screens.
  screen_->scroll_by(150 + 2400);
  control()->resume_requested.store(true);
  // The pause below counts only once the loop has seen the resume; otherwise the time could pass
  // before a single frame was compared under it.
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.view.alignment && s.view.alignment->resume_requested;
  }));
  // Long enough for many frames of the new view to be compared (the loop's clock runs fast).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.phase, ScrollCapturePhase::Paused);
    ASSERT_TRUE(s.view.alignment);
    // Unlike a view moved back a little, this one has no known place relative to the captured
    // rows, so no direction is offered.
    EXPECT_EQ(s.view.alignment->kind, ScrollAlignmentKind::SeekingOverlap);
    EXPECT_TRUE(s.control->awaiting_recovery.load());
  }
  finish();
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Partial));
  join_loop();
  const ScrollCaptureSession s = session_now();
  ASSERT_TRUE(s.view.result);
  // The reason recorded when the alignment was lost survives the unsuccessful resume and becomes
  // the reason of the result.
  EXPECT_EQ(s.view.result->partial_reason, ScrollCapturePartialReason::ContentChanged);
  EXPECT_EQ(s.view.result->height, kept);
  EXPECT_TRUE(saved_image().data == page_rows(100, kept, 100, 700));
}

TEST_F(FrameLoopTest, ForeignContentStopsCaptureWithLowMatchConfidence) {
  install_ready({100, 100, 400, 300});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  screen_->set_foreign(true);
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Paused));
  const ScrollCaptureSession s = session_now();
  EXPECT_EQ(s.view.error->detail, "scroll_alignment_lost");
  {
    std::lock_guard lock(s.control->stop_reason_mutex);
    // The error detail is the same as for a view that moved back; the stop reason is what tells
    // the two apart.
    EXPECT_EQ(s.control->stop_reason, ScrollCapturePartialReason::LowMatchConfidence);
  }
  // Finishing now saves what was captured as partial, for the reason scrolling stopped.
  finish();
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Partial));
  join_loop();
  EXPECT_EQ(session_now().view.result->partial_reason, ScrollCapturePartialReason::LowMatchConfidence);
  EXPECT_TRUE(saved_image().data == page_rows(100, 300, 100, 400));
}

TEST_F(FrameLoopTest, NoMatchesWaitForAnOverdueStepWhileScrollingRuns) {
  ScrollCaptureControl& c = install_ready({100, 100, 400, 300}, true);
  // Set before start_loop, so the loop begins with this interval and never works with the default
  // one.
  c.auto_scroll_interval = std::chrono::hours(1);  // no step falls due during the test
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  screen_->set_foreign(true);
  // Many no-match outcomes, but the first step is not due yet: capture goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Capturing);
  EXPECT_FALSE(control()->pause_requested.load());
}

TEST_F(FrameLoopTest, ReachingTheSizeLimitSavesAPartialCapture) {
  // 4,000 px wide: at most 12,000 rows. Scrolled by hand, 480 rows a step, each step seen before the
  // next (automatic scrolling's pacing is its own tests' subject).
  use_screen(page_display(4000, 600), 12800, 500);
  install_ready({0, 0, 4000, 600});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  // Relies on the order of the enumerators: Partial has to compare at or above Finalizing, or the
  // loop below would go on scrolling after the end.
  const auto stopped = [](const ScrollCaptureSession& s) { return s.view.phase >= ScrollCapturePhase::Finalizing; };
  for (int step = 0; step < 40 && !stopped(session_now()); ++step) {
    // Read before scrolling. Taken afterwards, the count might already include the new frame, and
    // the wait would look for one more that never comes.
    const std::uint32_t frames = session_now().view.frame_count;
    screen_->scroll_by(480);
    ASSERT_TRUE(wait_for([&](const ScrollCaptureSession& s) { return s.view.frame_count > frames || stopped(s); }))
        << "no append after step " << step;
  }
  ASSERT_TRUE(wait_phase(ScrollCapturePhase::Partial));
  join_loop();
  const ScrollCaptureSession s = session_now();
  ASSERT_TRUE(s.view.result);
  EXPECT_EQ(s.view.result->partial_reason, ScrollCapturePartialReason::CaptureLimitReached);
  // 600 + 23 × 480 = 11,640 rows still fit and a 24th step would make 12,120. The two bounds
  // accept a capture that stops before that step as well as one cut at the limit.
  EXPECT_LE(s.view.result->height, 12000u);
  EXPECT_GT(s.view.result->height, 11000u);
}

// The region fills the display: the HUD has no place beside it and stands over it, drawn in every
// frame. Its rectangle is blanked for the match; once, at the first frame, it is hidden for one
// frame, which fills the rectangle in the result, so the result is the whole page. When it cannot
// be hidden, no frame saw behind it and its band is left out of the result.
TEST_F(FrameLoopTest, TheHudOverTheRegionIsBlankedForTheMatchAndFilledInTheResult) {
  const ScrollCaptureRegion region{0, 0, 1000, 800};
  const HudPlacement at = place_scroll_capture_hud(display_, {0, 0, 1000, 800}, 400, 40);
  // Everything below depends on this placement; a HUD beside the region would cover nothing and
  // prove nothing.
  ASSERT_EQ(at.side, HudSide::OverRegion);
  const auto hy = static_cast<std::uint32_t>(at.y);
  for (const bool hideable : {true, false}) {
    SCOPED_TRACE(hideable ? "the HUD can be hidden" : "the HUD cannot be hidden");
    ASSERT_TRUE(host_.open_window(WindowOpenRequest{std::string(kScrollCaptureHudLabel)}).ok());
    ASSERT_TRUE(host_.set_position(kScrollCaptureHudLabel, at.x, at.y).ok());
    ASSERT_TRUE(host_.set_size(kScrollCaptureHudLabel, 400, 40).ok());
    ASSERT_TRUE(host_.show(kScrollCaptureHudLabel).ok());
    // The first pass left the page 400 rows down, while the second expects it from the top again,
    // hence a new screen before the cover is set.
    if (!hideable) {
      use_screen(page_display(), 3000);
      host_.fail_operation("hide", "no");
    }
    // The cover asks the window host on each call, so hiding the HUD really uncovers the page in
    // the next frame. Capturing the placement by copy keeps the callback valid after the test body
    // has ended.
    screen_->set_cover([this, at]() -> std::optional<PixelRect> {
      const auto hud = host_.window(kScrollCaptureHudLabel);
      if (!hud || !hud->visible) return std::nullopt;
      return PixelRect{at.x, at.y, 400, 40};
    });
    // The set-up above shows the window itself; without clearing, that step would come before the
    // expected hide.
    host_.log.clear();
    install_ready(region);
    start_loop();
    ASSERT_TRUE(wait_frames(1));
    scroll_by_hand(200, 400);
    ASSERT_TRUE(finish_and_save());
    const image::Image png = saved_image();
    ASSERT_EQ(png.width, 1000u);
    // Walks the alpha bytes, every fourth from index 3. A zero would mean a blanked HUD pixel had
    // reached the result.
    for (std::size_t i = 3; i < png.data.size(); i += 4) ASSERT_NE(png.data[i], 0) << "pixel " << i / 4;
    // Before the windows close at the end: hidden once and shown again at once.
    std::vector<std::string> hud_steps;
    for (const std::string& line : host_.log)
      if (line.ends_with(" scroll-capture-hud")) hud_steps.push_back(line);
    ASSERT_GE(hud_steps.size(), 2u);
    EXPECT_EQ(hud_steps[0], "hide scroll-capture-hud");
    EXPECT_EQ(hud_steps[1], hideable ? "show scroll-capture-hud" : "ignore scroll-capture-hud");
    if (hideable) {
      ASSERT_EQ(png.height, 1200u);
      EXPECT_TRUE(png.data == page_rows(0, 1200, 0, 1000)) << "the page, nothing of the HUD";
    } else {
      // The result starts under the HUD, so the rows above it are dropped along with its band.
      // With hy at 20, for example, 1,200 − 60 = 1,140 rows would remain, starting at page row 60.
      ASSERT_EQ(png.height, 800u + 400u - (hy + 40));
      EXPECT_TRUE(png.data == page_rows(hy + 40, png.height, 0, 1000));
    }
  }
}

class ResultSaveTest : public FrameLoopFixture {
 protected:
  // A stitcher that holds one view of the page.
  static ScrollStitcher one_frame_stitcher(const PageScreen& screen) {
    ScrollStitcher stitcher = create_scroll_stitcher(StitchConfig{});
    stitcher.push_frame(screen.view({"x11:DP-1", 0, 0, 200, 150}, 0));
    return stitcher;
  }
  // Expects a query whose single value is text, hence the CAST in the callers. A failed query
  // returns -1, which matches no expected count.
  std::int64_t count(const std::string& sql) {
    auto guard = read_storage_state(*storage_);
    auto text = (*guard)->writer().conn.query_text(sql);
    EXPECT_TRUE(text.ok()) << sql << ": " << text.error().display();
    return text.ok() ? std::stoll(*text) : -1;
  }
};

TEST_F(ResultSaveTest, FailuresEndTheSessionWithTheirDetail) {
  struct Case {
    const char* name;
    bool empty_stitcher;
    bool storage;
    ScrollCaptureErrorInfo error;
  };
  // Each case lacks one thing only: the empty stitcher comes with a working store, and the missing
  // store with a stitcher that holds a frame.
  const Case cases[] = {
      {"no frame", true, true, {ScrollCaptureErrorKind::StitchFailed, false, false, "the stitcher produced no image"}},
      {"no store", false, false, {ScrollCaptureErrorKind::SaveFailed, false, false, "stitched PNG could not be persisted"}},
  };
  for (const Case& c : cases) {
    install(ScrollCapturePhase::Capturing);
    const ScrollStitcher stitcher =
        c.empty_stitcher ? create_scroll_stitcher(StitchConfig{}) : one_frame_stitcher(*screen_);
    save_scroll_capture_result(app_, manager_, c.storage ? storage_ : nullptr, kId, stitcher, std::nullopt);
    EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Error) << c.name;
    EXPECT_EQ(session_now().view.error, c.error) << c.name;
  }
}

// The id changes before the save runs with the old one. The image is stored all the same, so one
// file row exists, and it must then be queued for collection because no session refers to it.
TEST_F(ResultSaveTest, AReplacedSessionGetsNoResultAndItsAssetIsReleased) {
  install(ScrollCapturePhase::Capturing);
  {
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session->view.capture_id = "scroll-next";
  }
  ASSERT_TRUE(host_.open_window(WindowOpenRequest{std::string(kScrollCaptureHudLabel)}).ok());
  emitted_.clear();
  save_scroll_capture_result(app_, manager_, storage_, kId, one_frame_stitcher(*screen_), std::nullopt);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_FALSE(session_now().view.result);
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM asset_files"), 1);
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM asset_gc_queue"), 1);
  // The window is closed although no result and no event are published.
  EXPECT_FALSE(host_.has_window(kScrollCaptureHudLabel));
  EXPECT_TRUE(std::filesystem::is_empty(staging()));
}

TEST_F(ResultSaveTest, APublishedResultKeepsItsAsset) {
  install(ScrollCapturePhase::Capturing);
  // The reason handed in is what makes the outcome Partial, even though the stitched image itself
  // is whole.
  save_scroll_capture_result(app_, manager_, storage_, kId, one_frame_stitcher(*screen_),
                             ScrollCapturePartialReason::CaptureLimitReached);
  const ScrollCaptureSession s = session_now();
  EXPECT_EQ(s.view.phase, ScrollCapturePhase::Partial);
  ASSERT_TRUE(s.view.result);
  EXPECT_EQ(s.view.result->status, ScrollCaptureResultStatus::Partial);
  EXPECT_EQ(s.view.result->partial_reason, ScrollCapturePartialReason::CaptureLimitReached);
  EXPECT_EQ((std::pair{s.view.result->width, s.view.result->height}), (std::pair{200u, 150u}));
  // Counterpart to the replaced session: a published result still needs its file, so nothing may
  // be queued for collection.
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM asset_gc_queue"), 0);
  EXPECT_TRUE(saved_image().data == page_rows(0, 150, 0, 200));
  // Finalizing, saving, then the result.
  ASSERT_EQ(emitted_.size(), 3u);
  EXPECT_NE(emitted_[0].find("\"phase\":\"finalizing\""), std::string::npos);
  EXPECT_NE(emitted_[1].find("\"phase\":\"saving\""), std::string::npos);
}

}  // namespace
}  // namespace tova::scroll::testing
