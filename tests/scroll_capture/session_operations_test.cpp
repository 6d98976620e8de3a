// Cancel (by phase, deferring to a running loop), region moves (clamping, the turning-point queue
// and its bound, the speed estimate on the test clock, refusals that change nothing), the window
// teardown order on the window twin, and the main-window restore with force or hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "scroll_capture/session.h"
#include "scroll_capture/session_operations.h"
#include "session_fixture.h"

namespace tova::scroll {
namespace {

// Runs the operations directly against the window twin, whose log shows the window steps in order,
// and the test clock. There is no frame loop here, so a test that needs a running one sets
// loop_running itself.
class ScrollOperationsTest : public testing::ScrollSessionFixture {
 protected:
  void open(std::string_view label) {
    WindowOpenRequest request;
    request.label = std::string(label);
    ASSERT_TRUE(host_.open_window(request).ok()) << label;
  }
  // main and other are opened as well, since a teardown must leave them alone. The log is emptied
  // at the end so that it holds the steps of the call under test alone.
  void open_capture_windows() {
    for (auto label : {"main", "other", "scroll-capture-selector", "scroll-capture-hud", "scroll-capture-frame-top",
                       "scroll-capture-frame-right", "scroll-capture-frame-bottom", "scroll-capture-frame-left"})
      open(label);
    host_.log.clear();
  }
  // A capturing session with a HUD and a region at y 100, 300 high, on an 800-high display.
  ScrollCaptureSession& capturing() {
    // On the 800-high display a 300-high region can start at 500 at most. A move needs the HUD
    // record, the capture target and a frame count above zero: the refusal test takes them away
    // one at a time.
    auto& s = install(ScrollCapturePhase::Capturing, 5);
    s.hud = ScrollCaptureHudRecord{std::string(kId) + "-1", 1, true, false};
    s.capture_target = s.display.id;
    s.current_region = ScrollCaptureRegion{50, 100, 400, 300};
    s.view.frame_count = 3;
    return s;
  }
  // Expected revision 0 is not ahead of the session, so repeated moves pass the guard without
  // tracking the revision.
  ScrollSnapshotResult move(std::int32_t y, std::string_view label = kScrollCaptureHudLabel) {
    return move_scroll_capture_region(app_, manager_, label, kId, 0, y);
  }
  std::deque<std::uint32_t> queue() {
    auto control = session_now().control;
    std::lock_guard lock(control->move_mutex);
    return control->move_queue;
  }
};

TEST_F(ScrollOperationsTest, CancelByPhase) {
  using P = ScrollCapturePhase;
  // refused and marks are separate because the ended phases do neither: a cancel of a Completed
  // session succeeds and hands back the unchanged snapshot at revision 5.
  const struct {
    P phase;
    bool refused;
    bool marks;
  } cases[] = {
      {P::Selecting, false, true}, {P::Ready, false, true},       {P::Capturing, false, true},
      {P::Paused, false, true},    {P::Error, false, true},       {P::Finalizing, true, false},
      {P::Saving, true, false},    {P::Completed, false, false},  {P::Partial, false, false},
      {P::Cancelled, false, false},
  };
  for (const auto& c : cases) {
    emitted_.clear();
    open_capture_windows();
    auto& s = install(c.phase, 5);
    s.main_window = MainWindowRestoreState{true, false, true, true};  // hold: restored by force only
    s.view.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, std::nullopt};
    auto r = cancel_scroll_capture_session(app_, manager_, kId, 5);
    const auto now = session_now();
    const std::string name(scroll_capture_word(c.phase));
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error(), scroll_capture_invalid_state_error("正在生成图片，暂时不能取消")) << name;
      EXPECT_FALSE(now.control->cancelled.load()) << name;
    } else {
      ASSERT_TRUE(r.ok()) << name;
      EXPECT_EQ(*r, snapshot_of_session(now)) << name;
    }
    if (c.marks) {
      EXPECT_EQ(now.view.phase, P::Cancelled) << name;
      EXPECT_EQ(now.view.revision, 6u) << name;
      EXPECT_FALSE(now.view.error) << name;
      EXPECT_FALSE(now.selector_preview) << name;
      EXPECT_TRUE(now.control->cancelled.load()) << name;
      EXPECT_EQ(emitted_, std::vector<std::string>{serialize_scroll_capture_snapshot(*r)}) << name;
      // Windows closed, then the main window shown and focused despite the hold.
      ASSERT_GE(host_.log.size(), 3u);
      EXPECT_EQ(host_.log[0], "ignore scroll-capture-selector") << name;
      // The main window comes back after the capture windows have gone, so it is the tail of the
      // log that is compared.
      EXPECT_EQ(std::vector<std::string>(host_.log.end() - 3, host_.log.end()),
                (std::vector<std::string>{"show main", "unminimize main", "focus main"}))
          << name;
      EXPECT_EQ(host_.labels(), (std::vector<std::string>{"main", "other"})) << name;
    } else {
      EXPECT_EQ(now.view.phase, c.phase) << name;
      EXPECT_EQ(now.view.revision, 5u) << name;
      EXPECT_TRUE(emitted_.empty()) << name;
      EXPECT_TRUE(host_.log.empty()) << name;
    }
    // main and other survive a cancel, and the phases that mark nothing leave all eight windows
    // open, so the twin is emptied before the next row opens the same labels.
    for (const auto& label : host_.labels()) (void)host_.close(label);
  }
}

TEST_F(ScrollOperationsTest, CancelDefersToARunningLoop) {
  open_capture_windows();
  auto& s = install(ScrollCapturePhase::Capturing, 5);
  // With the loop running, cancel raises the cancelled flag and stops the automatic scroll, and
  // leaves the phase, the event and the windows as they are for the loop to deal with.
  s.control->loop_running = true;
  s.control->auto_scroll_active = true;
  // Revision 2 is behind the session's 5 and still accepted: a window that lags may cancel, while
  // a revision ahead is refused.
  auto r = cancel_scroll_capture_session(app_, manager_, kId, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, ScrollCapturePhase::Capturing);
  EXPECT_EQ(r->revision, 5u);
  const auto now = session_now();
  EXPECT_TRUE(now.control->cancelled.load());
  EXPECT_FALSE(now.control->auto_scroll_active.load());
  EXPECT_TRUE(now.selector_preview);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(host_.log.empty());
}

TEST_F(ScrollOperationsTest, CancelGuardRefusalsChangeNothing) {
  install(ScrollCapturePhase::Capturing, 5);
  auto ahead = cancel_scroll_capture_session(app_, manager_, kId, 6);
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message, "滚动截图窗口状态超前，请重新打开");
  auto other = cancel_scroll_capture_session(app_, manager_, "scroll-9-9", 0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), scroll_capture_session_gone_error());
  EXPECT_FALSE(session_now().control->cancelled.load());
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(ScrollOperationsTest, MoveClampsAndPausesTheSession) {
  const struct {
    std::int32_t y;
    std::uint32_t target;
  } cases[] = {{-5, 0}, {0, 0}, {250, 250}, {500, 500}, {501, 500}, {2147483647, 500}};
  // The region starts at 100, so every target here differs from it and is queued. The limit is 800
  // - 300 = 500: 501 and the largest int32 both end there, and -5 ends at 0.
  for (const auto& c : cases) {
    emitted_.clear();
    auto& s = capturing();
    s.control->awaiting_recovery = true;
    s.control->resume_requested = true;
    s.view.alignment = ScrollCaptureAlignment{};
    s.view.error = ScrollCaptureErrorInfo{};
    auto r = move(c.y);
    ASSERT_TRUE(r.ok()) << c.y;
    EXPECT_EQ(queue(), std::deque<std::uint32_t>{c.target}) << c.y;
    EXPECT_EQ(r->phase, ScrollCapturePhase::Paused);
    EXPECT_TRUE(r->region_moving);
    EXPECT_FALSE(r->alignment);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->revision, 6u);
    const auto now = session_now();
    EXPECT_TRUE(now.control->pause_requested.load());
    EXPECT_FALSE(now.control->awaiting_recovery.load());
    EXPECT_FALSE(now.control->resume_requested.load());
    EXPECT_EQ(emitted_, std::vector<std::string>{serialize_scroll_capture_snapshot(*r)});
  }
}

TEST_F(ScrollOperationsTest, AMoveToWhereTheRegionIsPublishesWithANewRevisionOnly) {
  capturing();
  // 100 is the region's own y and the queue is empty, so there is nothing to move to and the
  // capture is not paused. The caller still gets an event and revision 6 to go on with.
  auto r = move(100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->revision, 6u);
  EXPECT_EQ(r->phase, ScrollCapturePhase::Capturing);
  EXPECT_FALSE(r->region_moving);
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(session_now().control->pause_requested.load());
  EXPECT_EQ(emitted_.size(), 1u);
}

TEST_F(ScrollOperationsTest, TheQueueKeepsOnlyTheDragsTurningPoints) {
  // A move on in the same direction replaces the newest entry, and a turn appends one. From 100,
  // 80 is queued, 120 turns and is appended, 140 goes on the same way and replaces it, and 90
  // turns again: 80, 140, 90.
  const struct {
    std::vector<std::int32_t> moves;
    std::deque<std::uint32_t> queue;
  } cases[] = {
      {{150, 180}, {180}},
      {{150, 120}, {150, 120}},
      {{150, 150}, {150}},
      {{80, 60}, {60}},
      {{80, 120, 140, 90}, {80, 140, 90}},
      {{150, 120, 100}, {150, 100}},  // back to where the region is: still a target
  };
  for (const auto& c : cases) {
    capturing();
    for (auto y : c.moves) ASSERT_TRUE(move(y).ok());
    EXPECT_EQ(queue(), c.queue);
  }
}

// A full queue refuses a turn but not a move on in the same direction, since replacing the newest
// entry does not make it longer.
TEST_F(ScrollOperationsTest, A65thTurnIsRefusedWhileTheSameDirectionStillReplaces) {
  capturing();
  // 64 turning points: 200, 110, 200, 110, ...
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(move(i % 2 ? 110 : 200).ok()) << i;
  ASSERT_EQ(queue().size(), 64u);
  ASSERT_EQ(queue().back(), 110u);
  const auto before = session_now();
  emitted_.clear();
  auto refused = move(300);  // turns upwards again
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), scroll_capture_invalid_state_error("选框正在补帧，请稍候再移动"));
  const auto after = session_now();
  EXPECT_EQ(after.view, before.view);
  EXPECT_EQ(queue().size(), 64u);
  EXPECT_EQ(queue().back(), 110u);
  // The refused 300 must not be remembered as the last position, or the direction of the next move
  // would be measured from a place the region is not heading for.
  EXPECT_EQ(after.control->last_move_y, 110u);
  EXPECT_TRUE(emitted_.empty());
  ASSERT_TRUE(move(90).ok());  // on down: replaces the newest entry
  EXPECT_EQ(queue().size(), 64u);
  EXPECT_EQ(queue().back(), 90u);
}

TEST_F(ScrollOperationsTest, MoveSpeedBlendsMovesCloseTogether) {
  capturing();
  ASSERT_TRUE(move(150).ok());  // the first move only remembers where and when
  auto control = session_now().control;
  EXPECT_EQ(control->move_speed, 0.0);
  clock_->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(move(200).ok());
  // A gap of half a second is too long to blend. Mixed with the old speed of 0, the result would
  // have been 35.
  EXPECT_DOUBLE_EQ(control->move_speed, 100.0);  // 50 px in 0.5 s, taken alone
  clock_->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(move(220).ok());
  // 400 px/s for the new step and 100 from before: 140 + 65 = 205.
  EXPECT_DOUBLE_EQ(control->move_speed, 0.35 * 400.0 + 0.65 * 100.0);  // 20 px in 0.05 s
  clock_->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(move(220).ok());  // no distance: nothing changes
  EXPECT_DOUBLE_EQ(control->move_speed, 0.35 * 400.0 + 0.65 * 100.0);
  // The repeated position must not move the time mark, or the next distance would be divided by
  // too short a time.
  EXPECT_EQ(*control->last_move_at, clock_->monotonic() - std::chrono::milliseconds(50));
  // Measured from the last move that changed y, 50 ms back.
  ASSERT_TRUE(move(230).ok());
  // 10 px over the 50 ms since 220 was first reached is 200 px/s, so the speed becomes 70 + 133.25
  // = 203.25.
  const double blended = 0.35 * (10.0 / 0.05) + 0.65 * (0.35 * 400.0 + 0.65 * 100.0);
  EXPECT_DOUBLE_EQ(control->move_speed, blended);
  // The clock has not advanced since the last step, and the floor avoids a division by zero: 5 px
  // then count as 5000 px/s.
  ASSERT_TRUE(move(235).ok());  // no time at all: counted as 1 ms
  EXPECT_DOUBLE_EQ(control->move_speed, 0.35 * (5.0 / 0.001) + 0.65 * blended);
}

TEST_F(ScrollOperationsTest, MoveRefusalsChangeNothing) {
  using P = ScrollCapturePhase;
  const auto gone = scroll_capture_session_gone_error();
  const auto not_now = scroll_capture_invalid_state_error("当前状态不能移动选框");
  const struct {
    const char* name;
    // Takes one condition away from a session that could be moved. The first two rows leave it
    // whole and call from a window that may not move the region.
    std::function<void(ScrollCaptureSession&)> change;
    std::string label;
    ScrollCaptureCommandError error;
  } cases[] = {
      {"selector window", [](ScrollCaptureSession&) {}, "scroll-capture-selector", gone},
      {"main window", [](ScrollCaptureSession&) {}, "main", gone},
      {"no HUD record", [](ScrollCaptureSession& s) { s.hud.reset(); }, "scroll-capture-hud", gone},
      {"ready", [](ScrollCaptureSession& s) { s.view.phase = P::Ready; }, "scroll-capture-frame-left", not_now},
      {"finalizing", [](ScrollCaptureSession& s) { s.view.phase = P::Finalizing; }, "scroll-capture-hud", not_now},
      {"no frame yet", [](ScrollCaptureSession& s) { s.view.frame_count = 0; }, "scroll-capture-hud", not_now},
      {"no capture target", [](ScrollCaptureSession& s) { s.capture_target.reset(); }, "scroll-capture-hud", gone},
  };
  for (const auto& c : cases) {
    emitted_.clear();
    c.change(capturing());
    const auto before = session_now();
    auto r = move(300, c.label);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    const auto after = session_now();
    EXPECT_EQ(after.view, before.view) << c.name;
    EXPECT_TRUE(queue().empty()) << c.name;
    // With no time mark, queue entry or pause request, a refused move leaves nothing for the speed
    // estimate or the loop to act on.
    EXPECT_FALSE(after.control->last_move_at) << c.name;
    EXPECT_FALSE(after.control->pause_requested.load()) << c.name;
    EXPECT_TRUE(emitted_.empty()) << c.name;
  }
  // A border window may move the region.
  capturing();
  EXPECT_TRUE(move(300, "scroll-capture-frame-bottom").ok());
  auto ahead = move_scroll_capture_region(app_, manager_, kScrollCaptureHudLabel, kId, 99, 10);
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message, "滚动截图窗口状态超前，请重新打开");
}

// reset_counters needs a real change from paused to running, and a restart also needs automatic
// scrolling to be active. Clearing a pause that was not set does neither, and neither does setting
// one.
TEST(ScrollPauseFlag, AResumeResetsCountersAndAutomaticScrollFailures) {
  const struct {
    bool was_paused;
    bool auto_active;
    bool paused;
    bool reset_counters;
    bool restart;
  } cases[] = {
      {true, true, false, true, true},  {true, false, false, true, false}, {false, true, false, false, false},
      {false, true, true, false, false}, {true, true, true, false, false},
  };
  for (const auto& c : cases) {
    ScrollCaptureControl control;
    control.pause_requested = c.was_paused;
    control.auto_scroll_active = c.auto_active;
    // The three failure flags start raised and come down with a restart and not otherwise, hence
    // the negated expectations below.
    control.target_unavailable = true;
    control.no_motion = true;
    control.input_permission_missing = true;
    set_scroll_capture_paused(control, c.paused);
    EXPECT_EQ(control.pause_requested.load(), c.paused);
    EXPECT_EQ(control.reset_counters.load(), c.reset_counters);
    EXPECT_EQ(control.auto_scroll_restart.load(), c.restart);
    EXPECT_EQ(control.no_motion.load(), !c.restart);
    EXPECT_EQ(control.target_unavailable.load(), !c.restart);
    EXPECT_EQ(control.input_permission_missing.load(), !c.restart);
  }
}

TEST_F(ScrollOperationsTest, TeardownClosesTheSelectorFirstThenTheHudAndBordersOnly) {
  open_capture_windows();
  host_.fail_operation("hide", "gone already");  // a failing step does not stop the teardown
  close_scroll_capture_windows(app_);
  // Six windows with three steps each. The failed hide steps are counted too, because the twin
  // logs a step whatever its result.
  ASSERT_EQ(host_.log.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(host_.log.begin(), host_.log.begin() + 3),
            (std::vector<std::string>{"ignore scroll-capture-selector", "hide scroll-capture-selector",
                                      "close scroll-capture-selector"}));
  std::vector<std::string> closed;
  // Walks the log in threes: ignore, hide and close for one window. The order among the HUD and
  // borders is left open, so the labels are sorted before they are compared.
  for (std::size_t i = 3; i < host_.log.size(); i += 3) {
    const std::string label = host_.log[i].substr(std::string("ignore ").size());
    EXPECT_EQ(host_.log[i + 1], "hide " + label);
    EXPECT_EQ(host_.log[i + 2], "close " + label);
    closed.push_back(label);
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"scroll-capture-frame-bottom", "scroll-capture-frame-left",
                                              "scroll-capture-frame-right", "scroll-capture-frame-top",
                                              "scroll-capture-hud"}));
  EXPECT_EQ(host_.labels(), (std::vector<std::string>{"main", "other"}));
  host_.log.clear();
  close_scroll_capture_windows(app_);  // nothing left: no error, no step
  close_scroll_capture_window(app_, "scroll-capture-hud");
  EXPECT_TRUE(host_.log.empty());
  EXPECT_TRUE(std::ranges::equal(scroll_capture_border_labels(),
                                 std::array<std::string_view, 4>{"scroll-capture-frame-top", "scroll-capture-frame-right",
                                                                 "scroll-capture-frame-bottom",
                                                                 "scroll-capture-frame-left"}));
}

TEST_F(ScrollOperationsTest, RestoreWithForceOrHold) {
  // A false first flag means no steps at all, even with force. The second picks minimize over
  // unminimize, and a minimized window is not focused although the third flag asks for it. The
  // fourth holds the window back unless force is given.
  const struct {
    MainWindowRestoreState state;
    bool force;
    std::vector<std::string> steps;
  } cases[] = {
      {{true, true, true, false}, true, {"show main", "minimize main"}},
      {{true, false, true, false}, true, {"show main", "unminimize main", "focus main"}},
      {{true, false, false, false}, false, {"show main", "unminimize main"}},
      {{false, true, true, false}, true, {}},
      {{true, false, true, true}, false, {}},
      {{true, false, true, true}, true, {"show main", "unminimize main", "focus main"}},
  };
  open("main");
  for (const auto& c : cases) {
    install(ScrollCapturePhase::Completed).main_window = c.state;
    host_.log.clear();
    restore_main_window_after_scroll_capture(app_, manager_, kId, c.force);
    EXPECT_EQ(host_.log, c.steps) << main_window_restore_word(c.state) << " force " << c.force;
  }
  host_.log.clear();
  restore_main_window_after_scroll_capture(app_, manager_, "scroll-other", true);
  EXPECT_TRUE(host_.log.empty());
  (void)host_.close("main");
  host_.log.clear();
  // The state asks for a full restore, but the window is closed, so even a forced call takes no
  // step.
  install(ScrollCapturePhase::Completed).main_window = {true, false, true, false};
  restore_main_window_after_scroll_capture(app_, manager_, kId, true);  // no main window: nothing
  EXPECT_TRUE(host_.log.empty());
}

}  // namespace
}  // namespace tova::scroll
