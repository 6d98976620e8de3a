// The start of a scrolling capture on the twins: busy rules and replacement, the display under the
// pointer, the frozen preview, the inert selector and its wait, the speed, and the clean-up of
// every failure with the main window's restore.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture_driver.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "image_codec/image_codec.h"
#include "scroll_capture/commands.h"
#include "scroll_capture/result_image.h"
#include "storage/assets.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"
#include "scroll_capture/session_operations.h"
#include "scroll_capture/session_start.h"

namespace tova::scroll::testing {
namespace {

using Kind = ScrollCaptureCommandErrorKind;
using StartResult = Result<StartScrollCaptureResponse, ScrollCaptureCommandError>;

// A start blocks until the selector's page reports ready or the wait runs out, so a test that
// calls start() alone must settle how that wait ends. start_revealed() supplies the page's report
// and suits tests whose subject lies elsewhere.
class ScrollStartTest : public ScrollCaptureDriverFixture {
 protected:
  // The last null is the storage, so replacing a finished session through this helper hands
  // nothing to the collector. The collector test calls the preparation itself for that reason.
  StartResult start(const StartScrollCaptureOptions& options = {}) {
    return prepare_scroll_capture_selector(app_, manager_, nullptr, nullptr, options);
  }
  // A start whose selector page reports ready.
  StartResult start_revealed(const StartScrollCaptureOptions& options = {}) {
    // The driver has to be running before start() is entered, because its callback does its work
    // while the start blocks. It is stopped only after the result is in hand.
    start_driver([this] { reveal_selector_when_open(); });
    StartResult result = start(options);
    stop_driver();
    return result;
  }
  // The assertion comes first because error() may be read only on a failed result. It leaves this
  // helper alone, not the calling test. Each refusal checked here must also be recoverable, so an
  // unrecoverable error needs its own checks.
  void expect_refused(const StartResult& result, Kind kind, std::string_view message) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().message, message);
    EXPECT_TRUE(result.error().recoverable);
  }
  // A main window that was never opened also counts as not visible, so a test that expects false
  // should open the window first.
  bool main_visible() { return safe_host_.window("main") && safe_host_.window("main")->visible; }
};

TEST_F(ScrollStartTest, AStartFreezesTheDisplayOpensTheInertSelectorAndWaitsForItsPage) {
  open_main_window();
  ASSERT_TRUE(safe_host_.focus("main"));
  auto started = start_revealed({true, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(started) << started.error().message;
  // The id joins the clock's milliseconds and a running number that starts at 0. now_ms() must
  // read the same here as when the id was made, which lets the test rebuild it.
  EXPECT_EQ(started->capture_id, "scroll-" + std::to_string(clock_->now_ms()) + "-0");
  // Position 1 is directly after the opening brace, so this pins the order of the keys as well as
  // their values. The diagnostic id is matched by its prefix alone because its tail is not known
  // here.
  EXPECT_EQ(json::encode_text(*started).find("\"captureId\":\"" + started->capture_id + "\",\"phase\":\"selecting\",\"diagnosticCaptureId\":\"cap-"),
            1u);

  ScrollCaptureSession session = session_now();
  EXPECT_EQ(session.view.capture_id, started->capture_id);
  EXPECT_EQ(session.view.revision, 0u);
  EXPECT_EQ(session.view.phase, ScrollCapturePhase::Selecting);
  EXPECT_EQ(session.display, primary_display());
  EXPECT_EQ(session.language, "zh_CN");
  // The state describes the main window as it was before the start hid it, which is what a later
  // restore needs.
  EXPECT_EQ(session.main_window, (MainWindowRestoreState{true, false, true, true}));
  // The first option switches automatic capture on; with default options this flag stays false, as
  // the settings test shows. No speed was given, so the step of 240 is the normal pace taken from
  // the setting.
  EXPECT_TRUE(session.control->automatic_capture.load());
  EXPECT_TRUE(session.control->auto_scroll_active.load());
  EXPECT_EQ(session.control->auto_scroll_step, 240u);
  // The preparing mark must be gone once a start returns, whether it succeeded or failed, since a
  // start that finds another one preparing is refused as busy.
  EXPECT_FALSE(preparing_id());

  // The preview is the whole display's frame.
  ASSERT_TRUE(session.selector_preview);
  // Pixels are compared after decoding, so the test does not depend on the exact bytes the encoder
  // writes.
  auto decoded = image::decode_any(*session.selector_preview);
  ASSERT_TRUE(decoded);
  const DisplayInfo d = primary_display();
  // The pattern gives the pixels expected for a rectangle of the display. A cropped, shifted or
  // lossy preview would differ from the full rectangle at 0, 0.
  EXPECT_EQ(decoded->data, MemoryDisplayCapture::pattern_frame(d, 0, 0, d.width, d.height).pixels);

  EXPECT_FALSE(main_visible());
  auto selector = safe_host_.window(kScrollCaptureSelectorLabel);
  ASSERT_TRUE(selector);
  EXPECT_EQ(selector->title, "Tovaline · 滚动截图");
  EXPECT_TRUE(selector->transparent);
  EXPECT_FALSE(selector->decorations);
  EXPECT_FALSE(selector->resizable);
  EXPECT_TRUE(selector->sticky);
  EXPECT_EQ(selector->geometry, (PixelRect{0, 0, 640, 480}));
  // The selector is on screen but takes neither focus nor pointer input. Showing it and letting it
  // take input are separate steps, and the start does only the first.
  EXPECT_FALSE(selector->focusable);
  EXPECT_TRUE(selector->ignores_cursor);
  EXPECT_TRUE(selector->visible);
  ASSERT_FALSE(selector->document_start_scripts.empty());
  EXPECT_EQ(selector->document_start_scripts.back(), kScrollCaptureSelectorInitScript);

  // Announced once in selecting; the next start gets the next number.
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0], serialize_scroll_capture_snapshot(snapshot_of_session(session)));
  // The first session is still selecting and would refuse the next start as busy, so it has to end
  // first. Ending it does not reset the running number.
  end_scroll_capture_cancelled(app_, manager_, started->capture_id);
  auto second = start_revealed();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->capture_id, "scroll-" + std::to_string(clock_->now_ms()) + "-1");
}

// The table lists all ten phases, so a new phase needs a row that says whether a start may replace
// it.
TEST_F(ScrollStartTest, ActivePhasesRefuseBusyWhileFinishedOnesAreReplaced) {
  struct Case {
    ScrollCapturePhase phase;
    bool busy;
  };
  const Case cases[] = {
      {ScrollCapturePhase::Selecting, true}, {ScrollCapturePhase::Ready, true},
      {ScrollCapturePhase::Capturing, true}, {ScrollCapturePhase::Paused, true},
      {ScrollCapturePhase::Finalizing, true}, {ScrollCapturePhase::Saving, true},
      {ScrollCapturePhase::Completed, false}, {ScrollCapturePhase::Partial, false},
      {ScrollCapturePhase::Error, false}, {ScrollCapturePhase::Cancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scroll_capture_word(c.phase)));
    // The session is put straight into the phase, with a diagnostics context opened for it, so
    // that no earlier start has to be played through.
    install(c.phase);
    open_context();
    auto started = start_revealed();
    if (c.busy) {
      expect_refused(started, Kind::Busy, "已有滚动截图正在进行");
      // A refusal must leave the running capture as it was: same session, same open diagnostics,
      // no preparing mark and no selector window.
      EXPECT_EQ(session_now().view.capture_id, kId);
      EXPECT_TRUE(has_context());
      EXPECT_FALSE(preparing_id());
      EXPECT_FALSE(safe_host_.has_window(kScrollCaptureSelectorLabel));
    } else {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(session_now().view.capture_id, started->capture_id);
      // The replaced capture's diagnostics were closed with its final outcome.
      EXPECT_FALSE(has_context());
      // Without this the selector of this row would still be open when the next row starts.
      close_scroll_capture_windows(app_);
    }
    // Each row begins without a session. The lock ends with the loop body, before the next start
    // needs it.
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session.reset();
  }
}

// The result has to be a real stored asset here, because the check reads the collector's queue by
// the asset's key.
TEST_F(ScrollStartTest, AReplacedSessionsUnreferencedResultGoesToTheCollector) {
  tova::testing::ScratchDir scratch;
  set_config_dir_override(scratch.path() / "data");
  auto opened = open_storage(scratch.path() / "data");
  ASSERT_TRUE(opened) << opened.error().display();
  auto storage = std::make_shared<StorageState>(std::move(opened).value());
  auto saved = save_scroll_capture_image(*storage, kId, RgbaFrame{1, 1, {1, 2, 3, 255}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The word "none" stands for a missing queue row. The read guard lives only inside the call, so
  // it is not held while the start runs.
  const auto queue_state = [&]() -> std::string {
    auto guard = read_storage_state(*storage);
    auto row = fetch_gc_queue_state((*guard)->writer().conn, saved->asset_file_pk);
    return row ? row->state : std::string("none");
  };
  // Read before the start to show that saving alone queues nothing; the row must come from the
  // replacement.
  const std::string before = queue_state();

  // Completed is one of the phases a new start may replace. The session's result carries the key
  // that leads from it to the stored asset.
  install(ScrollCapturePhase::Completed).view.result =
      ScrollCaptureResult{saved->path, saved->asset_file_pk, 1, 1, 1, ScrollCaptureResultStatus::Complete,
                          std::nullopt};
  start_driver([this] { reveal_selector_when_open(); });
  auto started = prepare_scroll_capture_selector(app_, manager_, nullptr, storage, {});
  stop_driver();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(before, "none");
  // Only the presence of a row is checked, not which state it is in.
  EXPECT_NE(queue_state(), "none");
  storage.reset();
  set_config_dir_override(std::nullopt);
}

TEST_F(ScrollStartTest, ASecondStartIsBusyWhileTheFirstStillPrepares) {
  ticking_ = false;  // the first start sits in its settle sleep
  start_driver([this] { reveal_selector_when_open(); });
  // It begins as an error, so a thread that never stored its answer would fail the assertion at
  // the end.
  StartResult first = err(ScrollCaptureCommandError{});
  // The other thread writes the result and this one reads it only after the join, so no lock is
  // needed for it.
  std::thread starter([&] { first = start(); });
  while (!preparing_id()) std::this_thread::yield();
  // This call returns although the clock stands still, because the busy check refuses it before
  // any wait.
  expect_refused(start(), Kind::Busy, "已有滚动截图正在进行");
  // Time must move again before the join, or the first start would stay in its sleep and the join
  // would not return.
  ticking_ = true;
  starter.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(session_now().view.capture_id, first->capture_id);
}

// A display owns its left and top edges but not its right and bottom ones. For example, b covers x
// from 100 up to but not including 200, so a pointer at 200 falls through to the primary, while
// 99.5 still belongs to a. Without a primary the first in the list is taken, so {c, a} with a far
// pointer gives c. An empty list gives no display.
TEST(ScrollSelectorDisplay, ThePointersDisplayThenThePrimaryThenTheFirst) {
  const DisplayInfo a{"a", 0, 0, 100, 100, 1.0, "Display 1", false};
  const DisplayInfo b{"b", 100, 0, 100, 100, 1.0, "Display 2", true};
  // The negative origin covers displays placed left of and above the primary: -1, -1 lies inside x
  // -50 to 0 and y -100 to 0.
  const DisplayInfo c{"c", -50, -100, 50, 100, 1.0, "Display 3", false};
  struct Case {
    std::vector<DisplayInfo> displays;
    std::optional<ScreenPoint> pointer;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{a, b, c}, ScreenPoint{150, 10}, "b"},
      {{a, b, c}, ScreenPoint{-1, -1}, "c"},
      {{a, b, c}, ScreenPoint{99.5, 99.5}, "a"},
      {{a, b, c}, ScreenPoint{200, 0}, "b"},  // the right edge belongs to nobody: primary
      {{a, b, c}, std::nullopt, "b"},
      {{a, c}, std::nullopt, "a"},
      {{c, a}, ScreenPoint{500, 500}, "c"},
      {{}, ScreenPoint{0, 0}, std::nullopt},
  };
  for (const Case& one : cases) {
    auto chosen = choose_selector_display(one.displays, one.pointer);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, one.expected);
  }
}

TEST_F(ScrollStartTest, ThePointerOnTheSecondaryDisplayPutsThePreviewAndTheSelectorThere) {
  open_main_window();
  // The primary ends at x 640. The secondary covers x 640 to 960 and y -100 to 140, so 700, 0 lies
  // on it alone.
  capture_->set_pointer_position(ScreenPoint{700, 0});
  auto started = start_revealed();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(session_now().display, secondary_display());
  auto decoded = image::decode_any(*session_now().selector_preview);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320u);
  EXPECT_EQ(decoded->height, 240u);
  EXPECT_EQ(safe_host_.window(kScrollCaptureSelectorLabel)->geometry, (PixelRect{640, -100, 320, 240}));
  // Its logical place is the pixels over the scale factor.
  EXPECT_EQ(safe_host_.window(kScrollCaptureSelectorLabel)->opened_x, 320.0);
  // The scale factor here is 2: pixel x 640 gives 320, and y -100 gives -50.
  EXPECT_EQ(safe_host_.window(kScrollCaptureSelectorLabel)->opened_y, -50.0);
}

TEST_F(ScrollStartTest, FailuresBeforeTheSessionIsInstalledRestoreTheMainWindow) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no displays", [this] { capture_->set_displays({}); }, Kind::PlatformUnavailable, "未检测到可用显示器"},
      {"wrong frame size",
       [this] { capture_->set_frame_behaviour("x11:DP-1", MemoryDisplayCapture::FrameBehaviour::WrongSize); },
       Kind::CaptureFailed, "冻结画面的尺寸与目标显示器不一致"},
      {"no frame", [this] { capture_->set_frame_behaviour("x11:DP-1", MemoryDisplayCapture::FrameBehaviour::None); },
       Kind::CaptureFailed, "capture display snapshot failed: no complete frame arrived within 3 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row begins from a fresh fixture, so the displays or frame behaviour changed by one row
    // cannot reach the next. The row's own change must therefore come after this call; its lambda
    // looks up capture_ only when it runs.
    fresh();
    open_main_window();
    // Minimising gives the restore two things to bring back, visibility and the minimised state.
    // Merely showing the window would not be enough.
    ASSERT_TRUE(safe_host_.minimize("main"));
    c.arrange();
    auto started = start_revealed();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    EXPECT_EQ(started.error().message, c.message);
    // The flag tells the caller that the failure is already in the capture log; the stages below
    // end with its final outcome.
    EXPECT_TRUE(started.error().diagnostics_handled);
    EXPECT_FALSE(preparing_id());
    // Shown again, and minimised again as it was.
    EXPECT_TRUE(main_visible());
    EXPECT_TRUE(safe_host_.window("main")->minimized);
    EXPECT_EQ(stages(), (std::vector<std::string>{"scroll_start_requested/requested", "scroll_start_failed/failed",
                                                  "final_outcome/failed"}));
    {
      auto state = lock_scroll_capture_manager(manager_);
      EXPECT_FALSE((*state)->session);
    }
  }
}

// A restore puts back the earlier state, and that may be hidden. Showing the window after each
// failure would break this.
TEST_F(ScrollStartTest, AMainWindowHiddenBeforeTheStartStaysHidden) {
  open_main_window(false);
  capture_->set_displays({});
  auto started = start_revealed();
  ASSERT_FALSE(started);
  EXPECT_FALSE(main_visible());
}

TEST_F(ScrollStartTest, RefusedScreenAccessAsksOnceAndLeavesTheMainWindow) {
  open_main_window();
  access_->set_granted(false);
  // The request is turned down too, so asking cannot turn the refusal into a start.
  access_->set_request_grants(false);
  auto started = start_revealed();
  expect_refused(started, Kind::PermissionDenied, "需要屏幕录制权限才能使用滚动截图");
  EXPECT_EQ(access_->requests(), 1);
  EXPECT_EQ(access_->preflights(), 2);
  EXPECT_TRUE(main_visible());
  EXPECT_FALSE(preparing_id());
}

// The phase of the old session is checked twice, at the beginning and again when the new session
// is installed. This test changes it between the two.
TEST_F(ScrollStartTest, AnOldSessionRevivedDuringThePreparationRefusesTheInstall) {
  open_main_window();
  install(ScrollCapturePhase::Completed);
  ticking_ = false;
  start_driver();
  StartResult started = err(ScrollCaptureCommandError{});
  std::thread starter([&] { started = start(); });
  while (!preparing_id()) std::this_thread::yield();
  while (main_visible()) std::this_thread::yield();
  {
    // The main window is hidden by now, so the first check has passed with the phase Completed,
    // and the stopped clock keeps the start from going further. The lock is needed because the
    // start runs on another thread.
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session->view.phase = ScrollCapturePhase::Capturing;
  }
  ticking_ = true;
  starter.join();
  // The message differs from the ordinary busy one, which shows that the check at the install
  // refused, not the one at the beginning.
  expect_refused(started, Kind::Busy, "旧的滚动截图会话在新窗口准备期间恢复了活动状态");
  EXPECT_EQ(session_now().view.capture_id, kId);
  EXPECT_TRUE(main_visible());
  EXPECT_FALSE(preparing_id());
}

// These failures come after the session is installed, so the rule differs from the earlier ones:
// the window goes, but the session stays and the main window is not brought back.
TEST_F(ScrollStartTest, SelectorFailuresCloseItKeepTheSessionSelectingAndTheMainWindowHidden) {
  struct Case {
    std::string operation;
    std::string message;
  };
  const Case cases[] = {
      {"open", "创建滚动截图区域选择器失败：no"},
      {"set_position", "配置滚动截图区域选择器失败：no"},
      {"set_focusable", "停用滚动截图框选层输入失败：no"},
      {"show", "准备滚动截图框选层失败：no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fresh();
    open_main_window();
    // Armed only after the main window is open, so that the failure meets the selector and not the
    // setup.
    safe_host_.fail_operation(c.operation, "no");
    auto started = start_revealed();
    expect_refused(started, Kind::WindowFailed, c.message);
    EXPECT_FALSE(safe_host_.has_window(kScrollCaptureSelectorLabel));
    EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Selecting);
    EXPECT_FALSE(main_visible());
    EXPECT_FALSE(preparing_id());
    safe_host_.fail_operation(c.operation, "");
    // The left session keeps further starts out until it is cancelled.
    expect_refused(start(), Kind::Busy, "已有滚动截图正在进行");
  }
}

TEST_F(ScrollStartTest, ASelectorThatNeverReportsReadyTimesOut) {
  open_main_window();
  // The driver runs without a callback, so nothing reports the page ready and the wait can end
  // only by its limit.
  start_driver();
  const MonoInstant before = clock_->monotonic();
  auto started = start();
  stop_driver();
  expect_refused(started, Kind::WindowFailed, "滚动截图区域选择器初始化超时");
  // The wait is measured on the test's own clock. It is a lower bound, since the clock may step
  // past the limit.
  EXPECT_GE(clock_->monotonic() - before, std::chrono::seconds(15));
  EXPECT_FALSE(safe_host_.has_window(kScrollCaptureSelectorLabel));
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Selecting);
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(stages().back(), "final_outcome/failed");
}

TEST_F(ScrollStartTest, ACancelDuringTheWaitEndsTheStartWithExactlyOneFinalOutcome) {
  open_main_window();
  std::atomic<bool> cancelled{false};
  start_driver([&] {
    // The callback runs repeatedly, so it must act once only, and not before the selector exists
    // and the start has reached its wait.
    if (cancelled || !safe_host_.has_window(kScrollCaptureSelectorLabel)) return;
    std::string id;
    {
      // The id is copied out under the lock, and the lock is released before the cancel, which
      // takes it itself.
      auto state = lock_scroll_capture_manager(manager_);
      if (!(*state)->session) return;
      id = (*state)->session->view.capture_id;
    }
    cancelled = true;
    (void)cancel_scroll_capture_session(app_, manager_, id, 0);
  });
  auto started = start();
  stop_driver();
  ASSERT_TRUE(cancelled);
  expect_refused(started, Kind::InvalidSession, "滚动截图区域选择器已取消或被新的截图请求替换");
  // Both the cancel and the start it wakes could close the diagnostics, so the count shows that
  // only one of them does.
  EXPECT_EQ(final_outcomes(), 1);
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Cancelled);
}

// A given option wins over the setting, so Slow with "fast" gives 1200 ms and 120. The setting
// counts only without an option, and its words are matched exactly: "Fast" and "medium" both end
// up as normal.
TEST(ScrollAutoScrollSpeed, TheOptionOrTheSettingGivesIntervalAndStep) {
  struct Case {
    std::optional<AutoScrollSpeed> option;
    std::string setting;
    AutoScrollPace expected;
  };
  const AutoScrollPace slow{std::chrono::milliseconds(1200), 120};
  const AutoScrollPace normal{std::chrono::milliseconds(800), 240};
  const AutoScrollPace fast{std::chrono::milliseconds(450), 480};
  const Case cases[] = {
      {std::nullopt, "fast", fast},   {std::nullopt, "slow", slow},          {std::nullopt, "normal", normal},
      {std::nullopt, "Fast", normal}, {std::nullopt, "medium", normal},      {std::nullopt, "", normal},
      {AutoScrollSpeed::Slow, "fast", slow}, {AutoScrollSpeed::Fast, "slow", fast},
      {AutoScrollSpeed::Normal, "fast", normal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(auto_scroll_pace(resolve_auto_scroll_speed(c.option, c.setting)), c.expected) << c.setting;
}

TEST_F(ScrollStartTest, TheSettingsSpeedLanguageAndHoldReachTheSession) {
  AppSettings settings = default_settings();
  settings.scroll_capture_auto_scroll_speed = "fast";
  settings.language = "en-US";
  settings.silent_screenshot = false;
  // Settings must be pinned before the start, which reads them while it builds the session.
  pin_settings(settings);
  auto started = start_revealed();
  ASSERT_TRUE(started) << started.error().message;
  const ScrollCaptureSession session = session_now();
  EXPECT_EQ(session.control->auto_scroll_interval, std::chrono::milliseconds(450));
  EXPECT_EQ(session.control->auto_scroll_step, 480u);
  // The speed is resolved although no automatic capture was asked for; choosing a pace does not
  // switch it on.
  EXPECT_FALSE(session.control->automatic_capture.load());
  // The setting's "en-US" is stored in the underscore form, and the selector's title follows the
  // same language.
  EXPECT_EQ(session.language, "en_US");
  EXPECT_FALSE(session.main_window.hold);
  EXPECT_EQ(safe_host_.window(kScrollCaptureSelectorLabel)->title, "Tovaline · Scrolling Capture");
}

// Through the command table: the options decode before anything runs.
class ScrollStartCommandTest : public ScrollStartTest {
 protected:
  // The base set-up comes first because the manager and the app copied here belong to it. The
  // registered manager is a copy, yet session_now() sees sessions started by the command, so
  // copies share one inner state.
  void SetUp() override {
    ScrollStartTest::SetUp();
    states_.manage(std::make_shared<ScrollCaptureManager>(manager_));
    app_shared_ = std::make_shared<ScrollCaptureApp>(app_);
    states_.manage(app_shared_);
    register_scroll_capture_commands(registry_);
  }
  // Runs the registered handler as the window "main" would reach it, with JSON arguments in and
  // the command's own answer out.
  CommandResult call(std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    const CommandSpec* spec = find_command("start_scroll_capture");
    CallContext ctx(*spec, CallBody(std::move(parsed).value()), {}, CallerInfo{"main", true}, states_, nullptr);
    return (*registry_.find("start_scroll_capture"))(ctx);
  }
  StateRegistry states_;
  CommandRegistry registry_;
  std::shared_ptr<ScrollCaptureApp> app_shared_;
};

// An explicit null is not the same as a missing key and is refused, like a wrong type or an
// unknown word. Such refusals are plain text, while those of the start itself are structured
// objects.
TEST_F(ScrollStartCommandTest, BadOptionsAreRefusedBeforeAnythingRuns) {
  open_main_window();
  const std::string_view bad[] = {
      R"({"options":{"autoScroll":null}})",
      R"({"options":{"autoScroll":"yes"}})",
      R"({"options":{"autoScrollSpeed":"medium"}})",
      R"({"options":{"diagnosticCaptureId":5}})",
      R"({"options":7})",
  };
  for (std::string_view args : bad) {
    auto answer = call(args);
    ASSERT_FALSE(answer) << args;
    EXPECT_FALSE(answer.error().is_structured()) << args;
    EXPECT_EQ(answer.error().text().rfind("invalid args `options` for command `start_scroll_capture`: ", 0), 0u)
        << answer.error().text();
  }
  EXPECT_NE(call(R"({"options":{"autoScrollSpeed":"medium"}})").error().text().find("unknown variant"),
            std::string::npos);
  EXPECT_TRUE(main_visible());
  // Not even the requested stage was recorded, so decoding failed before the start was entered.
  EXPECT_TRUE(stages().empty());
  EXPECT_FALSE(preparing_id());
}

TEST_F(ScrollStartCommandTest, TheCommandAnswersTheStartOrItsStructuredRefusal) {
  start_driver([this] { reveal_selector_when_open(); });
  // Unknown keys inside the options are ignored, unlike bad values for known ones.
  auto answer = call(R"({"options":{"autoScroll":true,"autoScrollSpeed":"slow","unknownKey":1}})");
  stop_driver();
  ASSERT_TRUE(answer) << answer.error().text();
  const std::string text = json::to_compact(*answer);
  EXPECT_EQ(text.rfind("{\"captureId\":\"scroll-", 0), 0u) << text;
  EXPECT_NE(text.find("\"phase\":\"selecting\""), std::string::npos);
  EXPECT_EQ(session_now().control->auto_scroll_step, 120u);

  // Leaving out the options altogether is allowed: the call gets as far as the busy check, which
  // the session of the first call triggers.
  auto busy = call(R"({})");
  ASSERT_FALSE(busy);
  ASSERT_TRUE(busy.error().is_structured());
  EXPECT_EQ(busy.error().text(), R"({"kind":"busy","message":"已有滚动截图正在进行","recoverable":true,"diagnosticsHandled":true})");
}

}  // namespace
}  // namespace tova::scroll::testing
