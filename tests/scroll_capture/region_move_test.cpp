/*
 * Checks how a scroll capture moves its region up or down the page and keeps the stitched image
 * whole. Two tests call the pixel helpers on made-up frames, and the rest run on a fake screen.
 * Some of those start the frame loop, send a drag through the session's move command and wait
 * until the session reports the new place. Others build the step's state by hand and run a single
 * step, so its result, the region's row and the queue can be read directly. In both, a view has to
 * be stitched before the move, because the step matches the new view against it.
 */
#include "scroll_capture/region_move.h"

#include <gtest/gtest.h>

#include "frame_loop_fixture.h"
#include "platform/window_host.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll::testing {
namespace {

// The base shows page rows 200 to 499. After a move of 100 the new view starts at row 300, so 200
// rows are shared and must be equal once shifted. A band of 250 is more than those 200 rows, and a
// move of 400 leaves no shared row in a 300-row frame, so both give false.
TEST(ScrollMoveViewMatches, ComparesTheOverlapShiftedByTheMove) {
  const auto page = stitch_testing::make_stitch_page(300, 1200, 0, 0, 4);
  const RgbaFrame base = page.frame_at(200, 300);
  struct Case {
    const char* name;
    std::uint32_t shown;  // page row at the new view's top
    std::int64_t delta;
    std::uint32_t band;
    bool matches;
  };
  const Case cases[] = {
      {"moved down 100", 300, 100, 96, true},
      {"moved up 100", 100, -100, 96, true},
      {"page scrolled during the move", 350, 100, 96, false},
      {"overlap under the band", 300, 100, 250, false},
      {"not moved", 200, 0, 96, true},
      {"moved past the frame", 600, 400, 8, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scroll_move_view_matches(base, page.frame_at(c.shown, 300), c.delta, c.band), c.matches) << c.name;
  // A view one row shorter than the base is refused, although its rows would line up at this
  // delta.
  EXPECT_FALSE(scroll_move_view_matches(base, page.frame_at(300, 299), 100, 96)) << "size";
}

TEST(BlankScrollFrameArea, ClearsOnlyTheCoverClippedToTheFrame) {
  RgbaFrame f = stitch_testing::uniform_frame(10, 6, 9, 9, 9);
  // The cover reaches past the right and bottom edges. Clipped to the 10 by 6 frame it leaves
  // columns 7 to 9 of rows 4 and 5, whose alpha must become 0 while the other pixels stay opaque.
  blank_scroll_frame_area(f, {7, 4, 10, 10});
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 10; ++x)
      EXPECT_EQ(f.pixels[(y * 10 + x) * 4 + 3], (x >= 7 && y >= 4) ? 0 : 255) << x << "," << y;
}

class RegionMoveTest : public FrameLoopFixture {
 protected:
  void SetUp() override {
    FrameLoopFixture::SetUp();
    use_screen(page_display(1000, 1200), 4000);
    input_->set_display_bounds("x11:DP-1", DesktopRect{0, 0, 1000, 1200});
  }
  // The session's move command, as the HUD sends it.
  void drag_to(std::int32_t y) {
    // The command takes the session's revision, so it is read afresh for each drag. The assertion
    // ends only this helper when it fails, and the calling test goes on to its wait.
    const auto moved = move_scroll_capture_region(app_, manager_, kScrollCaptureHudLabel, kId,
                                                  session_now().view.revision, y);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
  }
  // The row alone is not enough: the moving flag must be down too, so that the checks that follow
  // don't run while the move is still being finished.
  bool wait_moved_to(std::uint32_t y) {
    return wait_for([y](const ScrollCaptureSession& s) {
      return s.view.region && s.view.region->y == y && !s.view.region_moving;
    });
  }
  // Top rows of the streams in the order they were opened, which shows the path a move took and
  // not just where it ended.
  std::vector<std::uint32_t> opened_rows() const {
    std::vector<std::uint32_t> rows;
    for (const auto& r : screen_->opened()) rows.push_back(r.y);
    return rows;
  }

  // One step called directly on a stream of `region` whose stitcher took the view there.
  RegionMoveResult step_directly(const ScrollCaptureRegion& at, std::uint32_t target, bool push_first = true) {
    install_ready(at);
    CaptureRegionRequest region{display_.id, at.x, at.y, at.width, at.height};
    auto opened = screen_->start_display_stream(region, std::nullopt);
    EXPECT_TRUE(opened.ok());
    stream_ = std::move(opened).value();
    // Gives the stitcher the view at the starting row, so the step has something to match the new
    // view against.
    if (push_first) stitcher_.push_frame(screen_->view(region, 0));
    auto c = control();
    c->move_queue.push_back(target);
    bool moving = true;
    std::optional<MonoInstant> last_step;
    std::optional<OverlayRegion> mask;
    // The state works on these locals and fields, so the step's changes show up in them. The
    // region is copied out afterwards because the local ends with this call.
    RegionMoveState state{moving, stream_, stitcher_, *c, paused_, last_step, app_, manager_, kId, display_,
                          region,  mask,    target};
    const RegionMoveResult result = run_region_move_step(state);
    region_after_ = region;
    return result;
  }

  ScrollStitcher stitcher_ = create_scroll_stitcher(StitchConfig{});
  std::unique_ptr<DisplayCaptureStream> stream_;
  std::optional<RgbaFrame> paused_;
  CaptureRegionRequest region_after_;
};

// A step goes at most a third of the region's height, here 600 / 3 = 200 rows, which keeps 400
// rows shared with the view before. A drag to 500 therefore opens streams at 0, 200, 400 and 500,
// and the image ends at 500 + 600 = 1100 rows.
TEST_F(RegionMoveTest, ADragOfFiveHundredRowsMovesInThirdsAndAppendsEachSlice) {
  install_ready({100, 0, 400, 600});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  drag_to(500);
  ASSERT_TRUE(wait_moved_to(500));
  EXPECT_EQ(opened_rows(), (std::vector<std::uint32_t>{0, 200, 400, 500}));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.phase, ScrollCapturePhase::Paused);
    EXPECT_EQ(s.view.error, std::nullopt);
    EXPECT_EQ(s.view.region_revisit_hint, std::nullopt);
    EXPECT_EQ(s.current_region, (ScrollCaptureRegion{100, 500, 400, 600}));
    EXPECT_EQ(s.view.captured_height, 1100u);
    // The scroll target must have followed the region to its new row. The lock ends with this
    // block, before the capture is finished.
    std::lock_guard lock(s.control->scroll_target_mutex);
    EXPECT_EQ(s.control->scroll_target->y, 500u);
  }
  // Four streams were opened, but the ones left behind by the move must be closed.
  EXPECT_EQ(screen_->running_streams(), 1);
  ASSERT_TRUE(finish_and_save());
  EXPECT_TRUE(saved_image().data == page_rows(0, 1100, 100, 400));
}

// The region first covers rows 300 to 899. Moving up to 100 adds 200 rows on top, 800 in all.
// Moving back to 300 shows rows the image already holds, so the height stays and the session gives
// a revisit hint instead of an error.
TEST_F(RegionMoveTest, MovingUpAddsATopStripAndMovingBackDownAddsNothing) {
  install_ready({100, 300, 400, 600});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  drag_to(100);
  ASSERT_TRUE(wait_moved_to(100));
  EXPECT_EQ(session_now().view.captured_height, 800u);
  EXPECT_EQ(session_now().view.region_revisit_hint, std::nullopt);
  drag_to(300);
  ASSERT_TRUE(wait_moved_to(300));
  {
    const ScrollCaptureSession s = session_now();
    EXPECT_EQ(s.view.captured_height, 800u);
    ASSERT_TRUE(s.view.region_revisit_hint);
    EXPECT_EQ(s.view.error, std::nullopt);
  }
  ASSERT_TRUE(finish_and_save());
  EXPECT_TRUE(saved_image().data == page_rows(100, 800, 100, 400));
}

// With moving content the new view can't be matched to the old one. The move must leave the region
// at row 0, lower the moving flag and drop the queued target, so that the loop doesn't try it
// again.
TEST_F(RegionMoveTest, AViewThatNeverStandsStillBlocksTheMoveAndPausesWithTheUnalignedError) {
  install_ready({100, 0, 400, 600});
  start_loop();
  ASSERT_TRUE(wait_frames(1));
  screen_->set_video(true);
  drag_to(150);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.view.error.has_value(); }));
  const ScrollCaptureSession s = session_now();
  EXPECT_EQ(s.view.phase, ScrollCapturePhase::Paused);
  EXPECT_EQ(s.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::StitchFailed, true, true,
                                                  "scroll_region_move_unaligned"}));
  EXPECT_EQ(s.current_region.y, 0u);
  EXPECT_FALSE(s.view.region_moving);
  std::lock_guard lock(s.control->move_mutex);
  EXPECT_TRUE(s.control->move_queue.empty());
}

// Runs one step per case. The 150-row move fits in a third of 600, so a single step reaches its
// target. In the 100-row region a move of 30 leaves only 70 shared rows, too few to trust the
// match even though the page stands still.
TEST_F(RegionMoveTest, DirectSteps) {
  struct Case {
    const char* name;
    ScrollCaptureRegion at;
    std::uint32_t target;
    std::function<void()> before;
    RegionMoveResult result;
    std::uint32_t y_after;
  };
  using K = RegionMoveResult::Kind;
  const Case cases[] = {
      {"target at y", {100, 200, 400, 600}, 200, nullptr, {K::Done, 2, {}}, 200},
      {"down a third", {100, 200, 400, 600}, 350, nullptr, {K::Done, 0, {}}, 350},
      {"video", {100, 200, 400, 600}, 300, [this] { screen_->set_video(true); },
       {K::Blocked, 0, ScrollCapturePartialReason::LowMatchConfidence}, 200},
      {"page scrolled meanwhile", {100, 200, 400, 600}, 300, [this] { screen_->scroll_by(40); },
       {K::Blocked, 0, ScrollCapturePartialReason::LowMatchConfidence}, 200},
      {"100-row region", {100, 200, 400, 100}, 230, nullptr,
       {K::Blocked, 0, ScrollCapturePartialReason::LowMatchConfidence}, 200},
      {"stream refused", {100, 200, 400, 600}, 300,
       [this] { screen_->set_open_error(ScreenCaptureError::operation_failed("open", "x")); },
       {K::Blocked, 0, ScrollCapturePartialReason::FrameSourceLost}, 200},
      {"HUD record gone", {100, 200, 400, 600}, 300,
       [this] {
         // The guard holds the manager's lock until the lambda returns, so it is free again when
         // the step runs.
         auto state = lock_scroll_capture_manager(manager_);
         (*state)->session->hud.reset();
       },
       {K::Blocked, 0, ScrollCapturePartialReason::FrameSourceLost}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case did to the screen and starts an empty stitcher, so no case
    // depends on the one before it.
    screen_->set_video(false);
    screen_->set_open_error(std::nullopt);
    screen_->scroll_to(0);
    stitcher_ = create_scroll_stitcher(StitchConfig{});
    const std::size_t opened_before = screen_->opened().size();
    install_ready(c.at);
    if (c.before) {
      // Set up the session first so the spoiling step sees it.
      CaptureRegionRequest region{display_.id, c.at.x, c.at.y, c.at.width, c.at.height};
      auto opened = screen_->start_display_stream(region, std::nullopt);
      ASSERT_TRUE(opened.ok());
      stream_ = std::move(opened).value();
      stitcher_.push_frame(screen_->view(region, 0));
      // Has to come after the first stream and frame: a refusal set earlier would stop the setup's
      // own stream, and an earlier scroll would already be part of the stitched view.
      c.before();
      auto ctl = control();
      ctl->move_queue.push_back(c.target);
      bool moving = true;
      std::optional<MonoInstant> last_step;
      std::optional<OverlayRegion> mask;
      RegionMoveState state{moving, stream_, stitcher_, *ctl, paused_, last_step, app_, manager_, kId, display_,
                            region,  mask,    c.target};
      EXPECT_EQ(run_region_move_step(state), c.result);
      EXPECT_EQ(region.y, c.y_after);
      // The cases with a spoiling step are all blocked ones, so the target must still be queued.
      EXPECT_EQ(ctl->move_queue.size(), 1u);
      ctl->move_queue.clear();
    } else {
      EXPECT_EQ(step_directly(c.at, c.target), c.result);
      EXPECT_EQ(region_after_.y, c.y_after);
      // A reached target leaves the queue; a blocked move leaves it to the loop, which empties it.
      EXPECT_EQ(control()->move_queue.empty(), c.result.kind == K::Done);
      // The step's own stream besides the one it started on, unless nothing moved.
      EXPECT_EQ(screen_->opened().size(), opened_before + (c.result.value == 2 ? 1 : 2));
    }
    stream_.reset();
  }
}

// The HUD window must exist with a known size, since its place is worked out from the region and
// that size. After the move it sits where a region at row 400 puts it, and after a blocked move it
// is back at the place for row 300.
TEST_F(RegionMoveTest, TheHudFollowsAMoveAndGoesBackWhenItFails) {
  ASSERT_TRUE(host_.open_window(WindowOpenRequest{std::string(kScrollCaptureHudLabel)}).ok());
  ASSERT_TRUE(host_.set_size(kScrollCaptureHudLabel, 400, 40).ok());
  EXPECT_EQ(step_directly({100, 300, 400, 600}, 400).kind, RegionMoveResult::Kind::Done);
  const PixelRect after_move = host_.geometry(kScrollCaptureHudLabel).value();
  const HudPlacement expected = place_scroll_capture_hud(display_, {100, 400, 400, 600}, 400, 40);
  EXPECT_EQ(after_move.x, expected.x);
  EXPECT_EQ(after_move.y, expected.y);

  screen_->set_video(true);
  stream_.reset();
  // The old stitcher already holds the first move's rows, so the second step starts with an empty
  // one.
  stitcher_ = create_scroll_stitcher(StitchConfig{});
  EXPECT_EQ(step_directly({100, 300, 400, 600}, 400).kind, RegionMoveResult::Kind::Blocked);
  const HudPlacement back = place_scroll_capture_hud(display_, {100, 300, 400, 600}, 400, 40);
  EXPECT_EQ(host_.geometry(kScrollCaptureHudLabel).value().y, back.y);
}

}  // namespace
}  // namespace tova::scroll::testing
