// The confirmation of a drawn region on the twins: the region rules, the checks in order, the HUD
// token, the HUD wait and its failures, the borders, the hand-off to the frame loop, and the end of
// a confirmation job that died.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "capture_driver.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "scroll_capture/commands.h"
#include "scroll_capture/session_confirm.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll::testing {
namespace {

using Kind = ScrollCaptureCommandErrorKind;
using ConfirmResult = Result<ScrollCaptureSnapshot, ScrollCaptureCommandError>;

// Accepted rows sit exactly on a limit, with refused rows one step past it, so an off-by-one in a
// comparison fails a row. x 840 plus width 160 is 1000, the full display width, and passes; 841
// gives 1001 and does not.
TEST(ScrollConfirmedRegion, SizeBoundsAndAreaInThatOrder) {
  // kMax - 100 plus 200 is 2^32 + 99, which wraps to 99 in 32 bits. Such a sum would look well
  // inside a display kMax wide, so the end of the region has to be computed without wrapping.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    ScrollCaptureRegion region;
    std::uint32_t w, h;
    std::optional<std::string> refused;
  };
  const std::string small = "捕获区域至少需要 160 × 200 像素";
  const std::string outside = "捕获区域超出目标显示器边界";
  const std::string large = "捕获区域过大，请缩小选区";
  // 8000 × 6000 is 48,000,000 pixels and passes; one more row of pixels makes 48,008,000 and does
  // not. The display in those rows is 6001 high so that the taller region still lies inside it and
  // reaches the area rule.
  const Case cases[] = {
      {{0, 0, 160, 200}, 1000, 800, std::nullopt},
      {{0, 0, 159, 200}, 1000, 800, small},
      {{0, 0, 160, 199}, 1000, 800, small},
      {{840, 600, 160, 200}, 1000, 800, std::nullopt},  // ends at the edges
      {{841, 0, 160, 200}, 1000, 800, outside},
      {{0, 601, 160, 200}, 1000, 800, outside},
      {{kMax - 100, 0, 200, 200}, kMax, kMax, outside},  // wraps in 32 bits: outside, not too large
      {{0, kMax - 100, 200, 200}, kMax, kMax, outside},
      {{kMax, 0, 100, 100}, 1000, 800, small},  // the size comes first
      {{0, 0, 8000, 6000}, 8000, 6001, std::nullopt},
      {{0, 0, 8000, 6001}, 8000, 6001, large},
      {{0, 0, 9000, 6000}, 8000, 6001, outside},  // outside before too large
  };
  for (const Case& c : cases) {
    auto checked = validate_confirmed_region(c.region, c.w, c.h);
    SCOPED_TRACE(std::to_string(c.region.x) + "," + std::to_string(c.region.width));
    if (!c.refused) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), (ScrollCaptureCommandError{Kind::InvalidRegion, *c.refused, true, false}));
  }
}

// What one start of the frame loop was handed. The token ties the loop to the confirmation that
// started it: a second confirmation of the same capture id yields 2 where the first had 1.
struct FrameLoopStart {
  std::string capture_id;
  std::uint64_t token = 0;
};

// confirm blocks in the HUD wait, so tests that get that far run a driver beside it, while tests
// refused earlier call it directly. Confirmations go through shared_manager_ and other calls
// through manager_, so both must stand for the same state.
class ScrollConfirmTest : public ScrollCaptureDriverFixture {
 protected:
  void SetUp() override {
    ScrollCaptureDriverFixture::SetUp();
    shared_manager_ = std::make_shared<ScrollCaptureManager>(manager_);
    // Replaces the loop with a record of its arguments, so no frame is taken and the session stays
    // as the confirmation left it. loops_ is filled and read under mutex_.
    app_.start_frame_loop = [this](std::shared_ptr<ScrollCaptureManager>, std::shared_ptr<StorageState>,
                                   std::string capture_id, std::uint64_t token) {
      std::lock_guard lock(mutex_);
      loops_.push_back({std::move(capture_id), token});
    };
  }
  // A selecting session of kId on the primary display, its selector open and revealed.
  ScrollCaptureSession& selecting(ScrollCapturePhase phase = ScrollCapturePhase::Selecting) {
    ScrollCaptureSession& session = install(phase);
    session.display = primary_display();
    session.selector_revealed = true;
    WindowOpenRequest request;
    request.label = std::string(kScrollCaptureSelectorLabel);
    EXPECT_TRUE(safe_host_.open_window(request));
    return session;
  }
  ConfirmResult confirm(std::uint64_t revision = 5, ScrollCaptureRegion region = {10, 20, 300, 240},
                        std::string_view id = kId) {
    return confirm_scroll_capture_region(app_, shared_manager_, nullptr, nullptr, id, revision, region);
  }
  // The driver has to run before confirm, which does not return until the HUD reports ready or the
  // wait ends without it. It is stopped before the result is handed back to the test.
  ConfirmResult confirm_with_ready_hud(std::uint64_t revision = 5) {
    start_driver([this] { report_hud_ready_when_open(); });
    ConfirmResult result = confirm(revision);
    stop_driver();
    return result;
  }
  std::vector<FrameLoopStart> loops() {
    std::lock_guard lock(mutex_);
    return loops_;
  }

  std::shared_ptr<ScrollCaptureManager> shared_manager_;
  std::vector<FrameLoopStart> loops_;
};

TEST_F(ScrollConfirmTest, AConfirmedRegionOpensTheHudAndBordersClosesTheSelectorAndStartsTheLoop) {
  selecting();
  open_context();
  auto confirmed = confirm_with_ready_hud();
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(confirmed->phase, ScrollCapturePhase::Ready);
  EXPECT_EQ(confirmed->revision, 6u);
  EXPECT_FALSE(confirmed->region);  // the loop publishes the region when it starts
  // The event and the answer carry the same snapshot.
  EXPECT_EQ(emitted(), std::vector<std::string>{serialize_scroll_capture_snapshot(*confirmed)});

  const ScrollCaptureSession session = session_now();
  ASSERT_TRUE(session.hud);
  EXPECT_EQ(session.hud->text, std::string(kId) + "-1");
  // The first confirmation gets token 1, and the HUD text is the capture id with that number
  // appended. The frame loop is started with the same token, as checked below.
  EXPECT_EQ(session.hud->token, 1u);
  EXPECT_FALSE(session.hud->open);
  EXPECT_TRUE(session.hud->ready);
  EXPECT_FALSE(session.selector_preview);
  EXPECT_EQ(session.capture_target, primary_display().id);
  EXPECT_EQ(session.current_region, (ScrollCaptureRegion{10, 20, 300, 240}));
  EXPECT_EQ(session.initial_region, (ScrollCaptureRegion{10, 20, 300, 240}));
  {
    // The session read above is a copy, but its control pointer leads to the live block, so the
    // target is read under that block's own mutex.
    std::lock_guard lock(session.control->scroll_target_mutex);
    EXPECT_EQ(session.control->scroll_target, (ScrollCaptureTarget{primary_display().id, 10, 20, 300, 240}));
  }
  EXPECT_FALSE(safe_host_.has_window(kScrollCaptureSelectorLabel));
  EXPECT_TRUE(safe_host_.has_window(kScrollCaptureHudLabel));
  for (std::string_view label : kScrollCaptureFrameLabels) EXPECT_TRUE(safe_host_.has_window(label)) << label;
  ASSERT_EQ(loops().size(), 1u);
  EXPECT_EQ(loops()[0].capture_id, kId);
  EXPECT_EQ(loops()[0].token, 1u);
}

// Several rows also break a later rule, so a change in the order of the checks shows up as a
// different error. The first has a preparing selector, a stale revision 3 and a 1 × 1 region, and
// still answers that a selector is preparing.
TEST_F(ScrollConfirmTest, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(ScrollCaptureState&)> arrange;
    std::uint64_t revision;
    ScrollCaptureRegion region;
    ScrollCaptureCommandError expected;
  };
  const ScrollCaptureRegion good{0, 0, 200, 200};
  const auto busy = [](std::string m) { return ScrollCaptureCommandError{Kind::Busy, std::move(m), true, false}; };
  const auto state = [](std::string m) { return ScrollCaptureCommandError{Kind::InvalidState, std::move(m), true, false}; };
  const ScrollCaptureCommandError gone{Kind::InvalidSession, "滚动截图会话已结束或已被替换", false, false};
  const std::string not_prepared = "冻结画面尚未准备完成，不能确认捕获区域";
  const Case cases[] = {
      {"preparing", [](ScrollCaptureState& s) { s.preparing_capture_id = "scroll-9-9"; }, 3, {0, 0, 1, 1},
       busy("新的滚动截图区域选择器正在准备")},
      {"no session", [](ScrollCaptureState& s) { s.session.reset(); }, 5, good, gone},
      {"another id", [](ScrollCaptureState& s) { s.session->view.capture_id = "scroll-1-1"; }, 5, good, gone},
      {"older revision", [](ScrollCaptureState&) {}, 4, {0, 0, 1, 1}, state("滚动截图区域状态已变化，请重新确认")},
      {"newer revision", [](ScrollCaptureState&) {}, 6, good, state("滚动截图区域状态已变化，请重新确认")},
      {"under way",
       [](ScrollCaptureState& s) { s.session->hud = ScrollCaptureHudRecord{"x-1", 1, false, true}; }, 5, {0, 0, 1, 1},
       busy("滚动截图区域正在确认")},
      {"capturing", [](ScrollCaptureState& s) { s.session->view.phase = ScrollCapturePhase::Capturing; }, 5, good,
       state(not_prepared)},
      {"preview released", [](ScrollCaptureState& s) { s.session->selector_preview.reset(); }, 5, good,
       state(not_prepared)},
      {"not revealed", [](ScrollCaptureState& s) { s.session->selector_revealed = false; }, 5, {0, 0, 1, 1},
       state(not_prepared)},
      {"region", [](ScrollCaptureState&) {}, 5, {0, 0, 1, 1},
       ScrollCaptureCommandError{Kind::InvalidRegion, "捕获区域至少需要 160 × 200 像素", true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row marks the state, not the session, as preparing. Installing a new session would
    // not clear that mark and later rows would answer Busy, so the rows must not share a state.
    fresh();
    selecting();
    {
      auto s = lock_scroll_capture_manager(manager_);
      c.arrange(**s);
    }
    const auto before = [this]() -> std::optional<ScrollCaptureSnapshot> {
      auto s = lock_scroll_capture_manager(manager_);
      return (*s)->session ? std::optional(snapshot_of_session(*(*s)->session)) : std::nullopt;
    };
    const auto was = before();
    auto confirmed = confirm(c.revision, c.region);
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error(), c.expected);
    // A refusal must not use up a revision or move the phase. The checks below add that it sends
    // no event, opens no HUD and leaves the selector in place for another try.
    EXPECT_EQ(before(), was);
    EXPECT_TRUE(emitted().empty());
    EXPECT_FALSE(safe_host_.has_window(kScrollCaptureHudLabel));
    EXPECT_TRUE(safe_host_.has_window(kScrollCaptureSelectorLabel));
  }
}

// The failed attempt costs two revisions: 5 becomes 6 when the confirmation begins, and 7 when the
// abort publishes the error. A retry must name 7, is accepted from the Error phase, and ends at 8.
TEST_F(ScrollConfirmTest, AHudThatNeverReportsReadyPutsTheSessionInErrorAndANewConfirmationGetsTheNextToken) {
  selecting();
  start_driver();
  auto first = confirm();
  stop_driver();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (ScrollCaptureCommandError{Kind::WindowFailed, "滚动截图控制条初始化超时", true, false}));
  ScrollCaptureSession session = session_now();
  EXPECT_EQ(session.view.phase, ScrollCapturePhase::Error);
  EXPECT_EQ(session.view.revision, 7u);
  EXPECT_EQ(session.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false,
                                                        "capture HUD renderer did not become ready"}));
  // The HUD record has to go, since a record left behind would make the next confirmation answer
  // Busy. The selector window stays, so the region can be confirmed again from it.
  EXPECT_FALSE(session.hud);
  EXPECT_FALSE(safe_host_.has_window(kScrollCaptureHudLabel));
  EXPECT_TRUE(safe_host_.has_window(kScrollCaptureSelectorLabel));
  EXPECT_TRUE(loops().empty());

  auto second = confirm_with_ready_hud(7);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->revision, 8u);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(session_now().hud->text, std::string(kId) + "-2");
  ASSERT_EQ(loops().size(), 1u);
  // The token is not reused after a failure, so a late abort for token 1 cannot match the second
  // confirmation.
  EXPECT_EQ(loops()[0].token, 2u);
}

TEST_F(ScrollConfirmTest, AHudThatCannotBeCreatedAbortsWithItsError) {
  selecting();
  // Set after selecting(), which opens the selector through the same host and would fail too. No
  // driver is needed, because the confirmation ends before it has a HUD to wait for.
  safe_host_.fail_operation("open", "refused");
  auto confirmed = confirm();
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(), (ScrollCaptureCommandError{Kind::WindowFailed, "创建滚动截图控制条失败：refused", true, false}));
  EXPECT_EQ(session_now().view.error->detail, "capture HUD could not be created");
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Error);
}

TEST_F(ScrollConfirmTest, ACancelDuringTheHudWaitEndsItAndTheAbortLeavesTheCancelledSession) {
  selecting();
  std::atomic<bool> cancelled{false};
  start_driver([&] {
    // Waiting for the HUD window places the cancel inside the wait, and the flag keeps it to one
    // call. By then the confirmation has raised the revision from 5 to 6, the one the cancel
    // names.
    if (cancelled || !safe_host_.has_window(kScrollCaptureHudLabel)) return;
    cancelled = true;
    (void)cancel_scroll_capture_session(app_, manager_, kId, 6);
  });
  auto confirmed = confirm();
  stop_driver();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error(),
            (ScrollCaptureCommandError{Kind::InvalidSession, "滚动截图控制条已取消或被新的截图请求替换", true, false}));
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Cancelled);
  EXPECT_FALSE(session_now().view.error);
  EXPECT_TRUE(loops().empty());
}

TEST_F(ScrollConfirmTest, ASecondConfirmWhileTheFirstWaitsForTheHudIsBusy) {
  selecting();
  std::optional<ConfirmResult> second;
  start_driver([&] {
    if (!safe_host_.has_window(kScrollCaptureHudLabel)) return;
    // Asked once, with the raised revision 6, so that it passes the revision check and reaches the
    // one for a confirmation under way. It comes before the ready report, since after that the
    // first confirmation could finish.
    if (!second) second = confirm(6);
    report_hud_ready_when_open();
  });
  auto first = confirm();
  stop_driver();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), (ScrollCaptureCommandError{Kind::Busy, "滚动截图区域正在确认", true, false}));
  EXPECT_EQ(loops().size(), 1u);
}

TEST_F(ScrollConfirmTest, BordersThatFailLeaveTheCaptureRunningWithoutThemAndALine) {
  selecting();
  safe_host_.fail_operation("set_ignore_cursor_events", "no input");
  ::testing::internal::CaptureStderr();
  auto confirmed = confirm_with_ready_hud();
  // Taken before the first assertion that can leave the test, so the capture of stderr is ended on
  // that path too.
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_NE(err_text.find("Failed to create scrolling capture boundary: 显示滚动截图范围边框失败：no input\n"),
            std::string::npos)
      << err_text;
  for (std::string_view label : kScrollCaptureFrameLabels) EXPECT_FALSE(safe_host_.has_window(label)) << label;
  EXPECT_EQ(loops().size(), 1u);
}

TEST_F(ScrollConfirmTest, AbortLeavesANewerConfirmationAlone) {
  selecting(ScrollCapturePhase::Ready).hud = ScrollCaptureHudRecord{"x-2", 2, false, true};
  // Token 1 does not match the record's token 2, so this abort belongs to an earlier confirmation.
  // Without that comparison it would put the newer one into Error.
  abort_scroll_capture_confirmation(app_, manager_, kId, 1, "old");
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Ready);
  EXPECT_TRUE(session_now().hud);
  EXPECT_TRUE(emitted().empty());
}

// What the session looks like decides how it ends. A raised cancelled flag wins over the Ready
// phase and gives Cancelled, a completed session keeps its phase, and the other rows end in an
// Error that is not recoverable.
TEST_F(ScrollConfirmTest, ADeadConfirmationJobEndsTheSessionByWhatItFinds) {
  struct Case {
    std::string name;
    ScrollCapturePhase phase;
    bool cancelled;
    std::optional<ScrollCaptureErrorInfo> error;
    ScrollCapturePhase after;
    std::vector<std::string> stages;
  };
  const std::vector<std::string> failed_stages{"scroll_error/failed", "final_outcome/failed"};
  const Case cases[] = {
      {"ready", ScrollCapturePhase::Ready, false, std::nullopt, ScrollCapturePhase::Error, failed_stages},
      {"recoverable error", ScrollCapturePhase::Error, false,
       ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, "x"}, ScrollCapturePhase::Error,
       failed_stages},
      {"cancelled control", ScrollCapturePhase::Ready, true, std::nullopt, ScrollCapturePhase::Cancelled,
       {"scroll_cancelled/cancelled", "final_outcome/cancelled"}},
      {"completed", ScrollCapturePhase::Completed, false, std::nullopt, ScrollCapturePhase::Completed,
       {"scroll_completed/success", "final_outcome/success"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ScrollCaptureSession& session = selecting(c.phase);
    session.view.error = c.error;
    session.control->cancelled.store(c.cancelled);
    // Raised by hand to show that the error path lowers it. A flag left up would make a later
    // cancel defer to a loop that is not there.
    session.control->loop_running.store(true);
    open_context();
    handle_confirm_job_failure(app_, manager_, kId);
    const ScrollCaptureSession now = session_now();
    EXPECT_EQ(now.view.phase, c.after);
    if (c.after == ScrollCapturePhase::Error) {
      EXPECT_EQ(now.view.error, (ScrollCaptureErrorInfo{ScrollCaptureErrorKind::Unknown, false, false,
                                                        "native background task ended unexpectedly"}));
      EXPECT_FALSE(now.control->loop_running.load());
    }
    EXPECT_EQ(stages(), c.stages);
    EXPECT_EQ(final_outcomes(), 1);
    EXPECT_FALSE(has_context());
  }
}

TEST_F(ScrollConfirmTest, TheDeadJobsEventCarriesTheTaskJoinFailure) {
  selecting(ScrollCapturePhase::Ready);
  open_context();
  handle_confirm_job_failure(app_, manager_, kId);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0].details.error_kind, diag::CaptureErrorKind::TaskJoinFailed);
  ASSERT_TRUE(recorded_[0].details.scroll_capture);
  EXPECT_EQ(recorded_[0].details.scroll_capture->error_recoverable, false);
}

// Through the command table: the arguments decode before anything runs.
class ScrollConfirmCommandTest : public ScrollConfirmTest {
 protected:
  // app_ is copied into the registry, so the base SetUp has to run first: a copy taken earlier
  // would lack the start_frame_loop recorder.
  void SetUp() override {
    ScrollConfirmTest::SetUp();
    states_.manage(shared_manager_);
    states_.manage(std::make_shared<ScrollCaptureApp>(app_));
    register_scroll_capture_commands(registry_);
  }
  CommandResult call(std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    const CommandSpec* spec = find_command("scroll_capture_confirm_region");
    CallContext ctx(*spec, CallBody(std::move(parsed).value()), {}, CallerInfo{"scroll-capture-selector", true},
                    states_, nullptr);
    return (*registry_.find("scroll_capture_confirm_region"))(ctx);
  }
  StateRegistry states_;
  CommandRegistry registry_;
};

TEST_F(ScrollConfirmCommandTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  selecting();
  struct Case {
    std::string args;
    std::string key;
  };
  const std::string id = std::string(kId);
  // One bad argument per row. 5.5 and -1 are not unsigned integers, three numbers or a missing
  // height do not make a region, and 4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {R"({"captureId":")" + id + R"(","expectedRevision":5.5,"region":[0,0,200,200]})", "expectedRevision"},
      {R"({"captureId":")" + id + R"(","expectedRevision":-1,"region":[0,0,200,200]})", "expectedRevision"},
      {R"({"captureId":")" + id + R"(","expectedRevision":5,"region":[0,0,200]})", "region"},
      {R"({"captureId":")" + id + R"(","expectedRevision":5,"region":{"x":0,"y":0,"width":200}})", "region"},
      {R"({"captureId":")" + id + R"(","expectedRevision":5,"region":{"x":-1,"y":0,"width":200,"height":200}})",
       "region"},
      {R"({"captureId":")" + id + R"(","expectedRevision":5,"region":[0,0,200,4294967296]})", "region"},
      {R"({"captureId":7,"expectedRevision":5,"region":[0,0,200,200]})", "captureId"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_FALSE(answer.error().is_structured());
    // Finding the text at position 0 makes this a prefix test: the key and command are fixed, and
    // the wording after the colon is left open.
    EXPECT_EQ(answer.error().text().rfind("invalid args `" + c.key + "` for command `scroll_capture_confirm_region`: ", 0),
              0u)
        << answer.error().text();
  }
  EXPECT_EQ(session_now().view.revision, 5u);
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Selecting);
  EXPECT_FALSE(safe_host_.has_window(kScrollCaptureHudLabel));
}

TEST_F(ScrollConfirmCommandTest, TheCommandAnswersTheSnapshotOrItsStructuredRefusal) {
  selecting();
  start_driver([this] { report_hud_ready_when_open(); });
  auto answer = call(R"({"captureId":")" + std::string(kId) + R"(","expectedRevision":5,"region":{"x":0,"y":0,"width":200,"height":200}})");
  stop_driver();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(json::to_compact(*answer), serialize_scroll_capture_snapshot(published(ScrollCapturePhase::Ready, 6)));

  // Sends the revision that the first call used up, with the region as an array instead of an
  // object. The HUD record is still there, but the revision is checked before it, so the answer is
  // the changed state and not Busy.
  auto stale = call(R"({"captureId":")" + std::string(kId) + R"(","expectedRevision":5,"region":[0,0,200,200]})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), R"({"kind":"invalid_state","message":"滚动截图区域状态已变化，请重新确认","recoverable":true})");
}

}  // namespace
}  // namespace tova::scroll::testing
