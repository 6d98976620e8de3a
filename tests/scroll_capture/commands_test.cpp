// The scrolling capture's synchronous session commands and its permission commands, called as the
// dispatcher calls them: guards and revisions, phase rules, the window context by role, the
// selector and HUD ready reports, the replacement cancel, argument errors, the permission answers.
#include "scroll_capture/commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "platform/memory_capture_access.h"
#include "scroll_capture/session_operations.h"
#include "session_fixture.h"

namespace tova::scroll {
namespace {

using testing::ScrollSessionFixture;

// Calls each command through the real registry and command table, so the argument decoding, the
// session checks and the shape of the reply are all tested together. Sessions come from install()
// of the base fixture. Effects are then read back through session_now(), the emitted_ events and
// the host_ log.
class ScrollCommandsTest : public ScrollSessionFixture {
 protected:
  void SetUp() override {
    ScrollSessionFixture::SetUp();
    access_ = std::make_shared<MemoryCaptureAccess>();
    app_.capture_access = access_;
    // The manager and the app belong to the fixture, so both shared pointers get a deleter that
    // does nothing. With the default deleter, the registry would try to free objects it does not
    // own.
    states_.manage(std::shared_ptr<ScrollCaptureManager>(&manager_, [](ScrollCaptureManager*) {}));
    states_.manage(std::shared_ptr<ScrollCaptureApp>(&app_, [](ScrollCaptureApp*) {}));
    register_scroll_capture_commands(registry_);
  }

  // The label plays the calling window, which several commands check, and it defaults to the main
  // window. The name must be known to both the command table and the registry. The checks here are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  CommandResult call(std::string_view name, std::string_view args = "{}", std::string label = "main") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    // Arguments that do not parse are passed on as a null value, after the EXPECT above has
    // already marked the test as failed.
    CallContext ctx(*spec, CallBody(parsed.ok() ? std::move(parsed).value() : json::Value()), {},
                    CallerInfo{std::move(label), true}, states_, nullptr);
    const CommandHandler* handler = registry_.find(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(ctx);
  }
  // The revision-guarded arguments of kId.
  static std::string guarded(std::uint64_t revision, std::string_view more = "") {
    // Doubled braces are literal ones in fmt. The extra text is placed right after the revision,
    // so it has to start with its own comma: guarded(5, ",\"y\":-5") ends in
    // "expectedRevision":5,"y":-5}.
    return fmt::format(R"({{"captureId":"{}","expectedRevision":{}{}}})", kId, revision, more);
  }
  // The message of a structured refusal, with its recoverable flag.
  static std::pair<std::string, bool> refusal(const CommandResult& r) {
    // The "<ok>" and "<text> " markers keep an accepted call or a plain text error from matching
    // an expected message, and they show in the failure output which of the two happened.
    if (r.ok()) return {"<ok>", false};
    const json::Value v = r.error().to_json();
    if (!v.is_object()) return {"<text> " + r.error().text(), false};
    return {v.get("message")->as_string(), v.get("recoverable")->as_bool()};
  }
  // Does nothing for a window that already exists, so a table loop can call it on each pass. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void open(std::string_view label) {
    if (!host_.has_window(label)) ASSERT_TRUE(host_.open_window(WindowOpenRequest{std::string(label)}).ok());
  }
  // Returns the session it was given, so it can wrap install() in a single expression. Passing
  // false for open gives a HUD record that exists but does not count as open.
  ScrollCaptureSession& give_hud(ScrollCaptureSession& session, bool open = true) {
    session.hud = ScrollCaptureHudRecord{std::string(kId) + "-1", 1, false, open};
    return session;
  }

  // Declared in the derived class, so it is destroyed before the base fixture members that its
  // non-owning pointers refer to.
  StateRegistry states_;
  CommandRegistry registry_;
  std::shared_ptr<MemoryCaptureAccess> access_;
};

TEST_F(ScrollCommandsTest, PauseResumeAndFinishFollowTheirPhaseRules) {
  // In refused rows the last field is left as {} and is not read, because the loop moves on after
  // checking the refusal.
  struct Case {
    const char* command;
    ScrollCapturePhase phase;
    std::uint32_t frames;
    bool moving;
    const char* refused;  // null: accepted
    ScrollCapturePhase after;
  };
  // Besides the phase, two view fields decide. Finish needs at least one frame, so Capturing with
  // 0 frames is refused. A region that is still moving blocks both resume and finish, even in
  // Paused, where they are otherwise accepted.
  const Case cases[] = {
      {"scroll_capture_pause", ScrollCapturePhase::Capturing, 1, false, nullptr, ScrollCapturePhase::Paused},
      {"scroll_capture_pause", ScrollCapturePhase::Paused, 1, false, "当前状态不能暂停", {}},
      {"scroll_capture_pause", ScrollCapturePhase::Ready, 0, false, "当前状态不能暂停", {}},
      {"scroll_capture_resume", ScrollCapturePhase::Paused, 1, false, nullptr, ScrollCapturePhase::Capturing},
      {"scroll_capture_resume", ScrollCapturePhase::Paused, 1, true, "当前状态不能继续", {}},
      {"scroll_capture_resume", ScrollCapturePhase::Capturing, 1, false, "当前状态不能继续", {}},
      {"scroll_capture_finish", ScrollCapturePhase::Capturing, 3, false, nullptr, ScrollCapturePhase::Finalizing},
      {"scroll_capture_finish", ScrollCapturePhase::Paused, 3, false, nullptr, ScrollCapturePhase::Finalizing},
      {"scroll_capture_finish", ScrollCapturePhase::Capturing, 0, false, "当前没有可完成的滚动截图", {}},
      {"scroll_capture_finish", ScrollCapturePhase::Paused, 3, true, "当前没有可完成的滚动截图", {}},
      {"scroll_capture_finish", ScrollCapturePhase::Selecting, 3, false, "当前没有可完成的滚动截图", {}},
  };
  for (const Case& c : cases) {
    ScrollCaptureSession& s = install(c.phase, 5);
    s.view.frame_count = c.frames;
    s.view.region_moving = c.moving;
    // An old error is planted in each row so that the check further down proves an accepted
    // command clears it.
    s.view.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::StitchFailed, true, true, "scroll_alignment_lost"};
    emitted_.clear();
    // The session is at revision 5 and the caller sends 4. A caller that lags behind is still
    // served; only a revision ahead of the session is refused.
    auto r = call(c.command, guarded(4));
    const std::string what = std::string(c.command) + " in " + std::string(scroll_capture_word(c.phase));
    if (c.refused) {
      EXPECT_EQ(refusal(r), std::make_pair(std::string(c.refused), true)) << what;
      // A refusal must leave no trace: the revision stays at 5 and no state event goes out.
      EXPECT_EQ(session_now().view.revision, 5u) << what;
      EXPECT_TRUE(emitted_.empty()) << what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << what << ": " << r.error();
    const ScrollCaptureSession now = session_now();
    EXPECT_EQ(now.view.phase, c.after) << what;
    // One accepted command raises the revision by exactly one, from 5 to 6, and sends exactly one
    // event.
    EXPECT_EQ(now.view.revision, 6u) << what;
    EXPECT_FALSE(now.view.error) << what;
    ASSERT_EQ(emitted_.size(), 1u) << what;
    // The reply and the event must carry the same state, compared as compact JSON text, so a page
    // may use whichever reaches it first.
    EXPECT_EQ(emitted_[0], json::to_compact(*r)) << what;
  }
}

TEST_F(ScrollCommandsTest, TheFlagsTheLoopReads) {
  ScrollCaptureSession& s = install(ScrollCapturePhase::Capturing);
  s.view.frame_count = 2;
  // The copied pointer refers to the same control object that the commands change, so the flags
  // can be read after each call without fetching the session again.
  const auto control = s.control;
  ASSERT_TRUE(call("scroll_capture_pause", guarded(5)).ok());
  EXPECT_TRUE(control->pause_requested);
  ASSERT_TRUE(call("scroll_capture_resume", guarded(6)).ok());
  EXPECT_FALSE(control->pause_requested);
  EXPECT_TRUE(control->reset_counters);
  // Both flags are raised by hand so that finish has something to clear. A pause request left
  // standing would contradict the finish request that is set alongside it.
  control->auto_scroll_active = true;
  control->pause_requested = true;
  {
    // Resume left the session in Capturing. The phase is put back to Paused under the manager lock
    // without touching the revision, which is 7 by now: 5, plus one for the pause and one for the
    // resume.
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session->view.phase = ScrollCapturePhase::Paused;
  }
  ASSERT_TRUE(call("scroll_capture_finish", guarded(7)).ok());
  EXPECT_TRUE(control->finish_requested);
  EXPECT_FALSE(control->pause_requested);
  EXPECT_FALSE(control->auto_scroll_active);
}

// While recovery is pending, resume does not change the phase itself. It sets resume_requested,
// leaves pause_requested and the error in place, drops the revisit hint and shows that overlap is
// being sought. The revision still goes up, since the visible state changed.
TEST_F(ScrollCommandsTest, ResumeWhileAwaitingRecoveryStaysPausedAndAsksTheLoop) {
  ScrollCaptureSession& s = install(ScrollCapturePhase::Paused);
  // With no frames yet, the alignment expected below still carries 1 as its second value, not 0.
  s.view.frame_count = 0;
  const ScrollCaptureErrorInfo error{ScrollCaptureErrorKind::StitchFailed, true, false, "scroll_alignment_lost"};
  s.view.error = error;
  s.view.region_revisit_hint = ScrollRegionRevisitHint::MoveDown;
  s.control->awaiting_recovery = true;
  s.control->pause_requested = true;
  auto r = call("scroll_capture_resume", guarded(5));
  ASSERT_TRUE(r.ok()) << r.error();
  const ScrollCaptureSession now = session_now();
  EXPECT_EQ(now.view.phase, ScrollCapturePhase::Paused);
  EXPECT_EQ(now.view.error, error);
  EXPECT_FALSE(now.view.region_revisit_hint);
  EXPECT_EQ(now.view.alignment,
            (ScrollCaptureAlignment{ScrollAlignmentKind::SeekingOverlap, 1, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(now.view.revision, 6u);
  EXPECT_TRUE(now.control->resume_requested);
  EXPECT_TRUE(now.control->pause_requested);
}

TEST_F(ScrollCommandsTest, TheGuardOfTheRevisedCommands) {
  install(ScrollCapturePhase::Capturing, 5);
  // Revision 6 against a session at 5 is ahead of it, and the refusal is recoverable. Compare the
  // accepted call with 4 in the phase table.
  EXPECT_EQ(refusal(call("scroll_capture_pause", guarded(6))),
            std::make_pair(std::string("滚动截图窗口状态超前，请重新打开"), true));
  // A capture id that does not match is refused for good, and the session is reported as ended or
  // replaced. Revision 0 is not ahead of 5, so the id alone causes this refusal.
  EXPECT_EQ(refusal(call("scroll_capture_pause", R"({"captureId":"scroll-other","expectedRevision":0})")),
            std::make_pair(std::string("滚动截图会话已结束或已被替换"), false));
  // The largest revision stays where it is.
  install(ScrollCapturePhase::Capturing, std::numeric_limits<std::uint64_t>::max());
  // Adding one to the largest 64-bit value would wrap to 0, and every later caller would then look
  // as if it were ahead. The command is still accepted and the revision keeps its value.
  auto r = call("scroll_capture_pause", guarded(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->get("revision")->as_uint(), std::numeric_limits<std::uint64_t>::max());
  // Arguments are refused before anything is looked at.
  for (const char* args : {R"({"captureId":"x","expectedRevision":-1})", R"({"captureId":"x","expectedRevision":1.5})",
                           R"({"captureId":"x"})"}) {
    auto bad = call("scroll_capture_pause", args);
    ASSERT_FALSE(bad.ok()) << args;
    // The id "x" matches no session, so a session lookup would have given the structured refusal
    // seen above. A plain text error shows that decoding failed before that.
    EXPECT_FALSE(bad.error().is_structured()) << args;
  }
}

TEST_F(ScrollCommandsTest, MoveAndCancelDecodeTheirArgumentsFirst) {
  ScrollCaptureSession& s = give_hud(install(ScrollCapturePhase::Capturing, 5), false);
  s.view.frame_count = 1;
  s.capture_target = "x11:DP-1";
  s.current_region = ScrollCaptureRegion{0, 100, 400, 300};
  // The position must be written as an integer that fits 32 signed bits. 2147483648 is one above
  // the largest such value, 4294967296 is 2 to the power of 32, and 2.0 is refused for its decimal
  // form although its value is whole.
  for (const char* y : {"1.5", "2.0", "4294967296", "2147483648"}) {
    auto r = call("scroll_capture_move_region", guarded(5, std::string(",\"y\":") + y), "scroll-capture-hud");
    ASSERT_FALSE(r.ok()) << y;
    EXPECT_FALSE(r.error().is_structured()) << y << ": " << r.error();
  }
  EXPECT_EQ(session_now().view.revision, 5u);
  // A negative position is valid input and is clamped: -5 enters the move queue as 0. A frame
  // window may ask for the move just as the HUD may.
  auto moved = call("scroll_capture_move_region", guarded(5, ",\"y\":-5"), "scroll-capture-frame-left");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(session_now().control->move_queue, (std::deque<std::uint32_t>{0}));
  // The selector may not move the region. It gets the same message as a caller whose session has
  // ended.
  EXPECT_EQ(refusal(call("scroll_capture_move_region", guarded(6, ",\"y\":10"), "scroll-capture-selector")).first,
            "滚动截图会话已结束或已被替换");

  // An unknown source fails while the arguments are decoded, so nothing is cancelled. The session
  // keeps the Paused phase that the accepted move above put it in.
  auto bad_source = call("scroll_capture_cancel", guarded(6, R"(,"source":"window")"));
  ASSERT_FALSE(bad_source.ok());
  EXPECT_FALSE(bad_source.error().is_structured());
  EXPECT_EQ(session_now().view.phase, ScrollCapturePhase::Paused);
  for (const char* source : {"selector", "hud", "frame"}) {
    // Each source needs a new session, because the cancel before it has already ended the last
    // one.
    install(ScrollCapturePhase::Capturing, 5);
    auto r = call("scroll_capture_cancel", guarded(5, fmt::format(R"(,"source":"{}")", source)));
    ASSERT_TRUE(r.ok()) << source << ": " << r.error();
    EXPECT_EQ(r->get("phase")->as_string(), "cancelled") << source;
  }
}

TEST_F(ScrollCommandsTest, TheWindowContextByRole) {
  ScrollCaptureSession& s = install(ScrollCapturePhase::Selecting);
  s.initial_region = ScrollCaptureRegion{1, 2, 300, 400};
  const auto context = [&](std::string_view label) {
    // The window asked about is named in the arguments, while the caller stays "main" throughout.
    // The role in the answer therefore follows from windowLabel and not from the calling window.
    return call("get_scroll_capture_window_context", fmt::format(R"({{"windowLabel":"{}"}})", label));
  };
  auto selector = context("scroll-capture-selector");
  ASSERT_TRUE(selector.ok()) << selector.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : selector->as_object().members()) keys.push_back(key);
  // Comparing the keys as a vector fixes their order as well as their names, so adding or moving a
  // field in the context fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "state", "scaleFactor", "displayWidth", "displayHeight",
                                            "minRegionWidth", "minRegionHeight", "initialRegion", "language"}));
  EXPECT_EQ(selector->get("minRegionWidth")->as_uint(), 160u);
  EXPECT_EQ(selector->get("minRegionHeight")->as_uint(), 200u);
  EXPECT_EQ(selector->get("displayWidth")->as_uint(), 1000u);
  EXPECT_EQ(json::to_compact(*selector->get("initialRegion")), R"({"x":1,"y":2,"width":300,"height":400})");
  // The session has no HUD record yet, so the HUD label is as unknown as "main". Once give_hud has
  // added one below, the same question is answered.
  EXPECT_EQ(refusal(context("scroll-capture-hud")), std::make_pair(std::string("未知的滚动截图窗口"), false));
  EXPECT_EQ(refusal(context("main")), std::make_pair(std::string("未知的滚动截图窗口"), false));

  {
    auto state = lock_scroll_capture_manager(manager_);
    give_hud(*(*state)->session);
    (*state)->session->control->automatic_capture = true;
    (*state)->session->display.scale_factor = std::numeric_limits<double>::quiet_NaN();
    (*state)->session->selector_preview.reset();
  }
  auto hud = context("scroll-capture-hud");
  ASSERT_TRUE(hud.ok()) << hud.error();
  keys.clear();
  for (const auto& [key, value] : hud->as_object().members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "state", "scaleFactor", "displayHeight", "language",
                                            "automaticCapture"}));
  // JSON has no NaN, so a scale factor that is not a number has to reach the page as null.
  EXPECT_TRUE(hud->get("scaleFactor")->is_null());
  EXPECT_TRUE(hud->get("automaticCapture")->as_bool());
  auto frame = context("scroll-capture-frame-left");
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->get("role")->as_string(), "frame");
  EXPECT_EQ(frame->as_object().members().size(), 4u);
  // A released preview: the selector's context is refused for good, the preview command recoverably.
  EXPECT_EQ(refusal(context("scroll-capture-selector")), std::make_pair(std::string("区域选择画面已释放"), false));
  // The session is still in Selecting and the caller is the right window, so only the missing
  // preview can cause this refusal.
  EXPECT_EQ(refusal(call("read_scroll_capture_selector_preview_binary", guarded(0), "scroll-capture-selector")),
            std::make_pair(std::string("区域选择画面已释放"), true));
}

TEST_F(ScrollCommandsTest, ThePreviewIsServedToTheSelectorAlone) {
  install(ScrollCapturePhase::Selecting);
  const std::string args = fmt::format(R"({{"captureId":"{}"}})", kId);
  auto bytes = call("read_scroll_capture_selector_preview_binary", args, "scroll-capture-selector");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_TRUE(bytes->is_bytes());
  EXPECT_EQ(bytes->bytes_value(), (Bytes{1, 2}));
  // Same arguments and same phase as the accepted call; only the calling window differs. The next
  // case keeps the selector as caller and changes the phase instead, so each condition is tested
  // alone.
  EXPECT_EQ(refusal(call("read_scroll_capture_selector_preview_binary", args, "main")),
            std::make_pair(std::string("区域选择画面不可用"), true));
  install(ScrollCapturePhase::Capturing);
  EXPECT_EQ(refusal(call("read_scroll_capture_selector_preview_binary", args, "scroll-capture-selector")),
            std::make_pair(std::string("区域选择画面不可用"), true));
}

TEST_F(ScrollCommandsTest, SelectorReadyRevealsOnceAndAStaleSelectorRemovesItself) {
  install(ScrollCapturePhase::Selecting);
  open("scroll-capture-selector");
  const std::string args = fmt::format(R"({{"captureId":"{}"}})", kId);
  // Opening the window has its own log entries, so the log is emptied before each call whose
  // window operations are compared.
  host_.log.clear();
  auto first = call("scroll_capture_selector_ready", args, "scroll-capture-selector");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(session_now().selector_revealed);
  EXPECT_EQ(host_.log, (std::vector<std::string>{"show scroll-capture-selector", "unignore scroll-capture-selector",
                                                 "focus scroll-capture-selector"}));
  host_.log.clear();
  ASSERT_TRUE(call("scroll_capture_selector_ready", args, "scroll-capture-selector").ok());
  // A repeated report is accepted but only focuses the window again. Show and unignore belong to
  // the first reveal, which selector_revealed records.
  EXPECT_EQ(host_.log, (std::vector<std::string>{"focus scroll-capture-selector"}));

  // From another window, and for a session that has gone: refused, and the caller takes itself down.
  open("scroll-capture-hud");
  host_.log.clear();
  EXPECT_EQ(refusal(call("scroll_capture_selector_ready", args, "scroll-capture-hud")),
            std::make_pair(std::string("滚动截图区域选择器已取消或正在关闭"), true));
  // The order counts: the window stops taking input first, then disappears, then closes, so a
  // stale window cannot catch clicks while it is going away.
  EXPECT_EQ(host_.log, (std::vector<std::string>{"ignore scroll-capture-hud", "hide scroll-capture-hud",
                                                 "close scroll-capture-hud"}));
  host_.log.clear();
  EXPECT_EQ(refusal(call("scroll_capture_selector_ready", R"({"captureId":"scroll-gone"})", "scroll-capture-selector")),
            std::make_pair(std::string("滚动截图会话已结束或已被替换"), false));
  EXPECT_EQ(host_.log, (std::vector<std::string>{"ignore scroll-capture-selector", "hide scroll-capture-selector",
                                                 "close scroll-capture-selector"}));
  // A selector that was not revealed while the session moved on.
  install(ScrollCapturePhase::Ready);
  EXPECT_EQ(refusal(call("scroll_capture_selector_ready", args, "scroll-capture-selector")),
            std::make_pair(std::string("区域选择器已不在初始化阶段"), true));
}

TEST_F(ScrollCommandsTest, HudReadyOnlyDuringAConfirmation) {
  const std::string args = fmt::format(R"({{"captureId":"{}"}})", kId);
  give_hud(install(ScrollCapturePhase::Capturing));
  EXPECT_EQ(refusal(call("scroll_capture_hud_ready", args, "scroll-capture-hud")),
            std::make_pair(std::string("滚动截图控制条已失效"), true));
  give_hud(install(ScrollCapturePhase::Ready));
  // The report may arrive twice and gets the same null answer each time. It only sets the ready
  // flag; the view does not change, so the revision stays at 5 and no event is sent.
  for (int i = 0; i < 2; ++i) {
    auto r = call("scroll_capture_hud_ready", args, "scroll-capture-hud");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_TRUE(session_now().hud->ready);
  EXPECT_EQ(session_now().view.revision, 5u);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_FALSE(call("scroll_capture_hud_ready", args, "scroll-capture-frame-top").ok());
  // Same phase and same caller as the accepted calls, but the HUD record is not open, and that
  // alone is enough to refuse.
  give_hud(install(ScrollCapturePhase::Ready), false);
  EXPECT_FALSE(call("scroll_capture_hud_ready", args, "scroll-capture-hud").ok());
}

TEST_F(ScrollCommandsTest, TheReplacementCancel) {
  // With no session there is nothing to cancel, and the answer is false, not an error.
  EXPECT_EQ(json::to_compact(*call("cancel_active_scroll_capture_for_replacement")), "false");

  // The revision is checked only where the answer is "true". The other rows carry 0, which is not
  // read.
  struct Case {
    ScrollCapturePhase phase;
    std::optional<ScrollCaptureErrorInfo> error;
    const char* answer;  // "true", "false" or the refusal
    std::uint64_t revision_after;
  };
  const ScrollCaptureErrorInfo recoverable{ScrollCaptureErrorKind::WindowClosed, true, false, std::nullopt};
  const ScrollCaptureErrorInfo fatal{ScrollCaptureErrorKind::Unknown, false, false, std::nullopt};
  // Ended sessions answer false, and so does an error that is fatal or has no details. A
  // recoverable error still counts as a live session and is cancelled. Saving and Finalizing
  // refuse, because an image is being made. An already cancelled session keeps revision 5, where
  // the others go from 5 to 6.
  const Case cases[] = {
      {ScrollCapturePhase::Completed, std::nullopt, "false", 0},
      {ScrollCapturePhase::Partial, std::nullopt, "false", 0},
      {ScrollCapturePhase::Error, fatal, "false", 0},
      {ScrollCapturePhase::Error, std::nullopt, "false", 0},
      {ScrollCapturePhase::Error, recoverable, "true", 6},
      {ScrollCapturePhase::Capturing, std::nullopt, "true", 6},
      {ScrollCapturePhase::Selecting, std::nullopt, "true", 6},
      {ScrollCapturePhase::Cancelled, std::nullopt, "true", 5},
      {ScrollCapturePhase::Saving, std::nullopt, "滚动截图正在生成图片，请稍后再开始局部截图", 0},
      {ScrollCapturePhase::Finalizing, std::nullopt, "滚动截图正在生成图片，请稍后再开始局部截图", 0},
  };
  for (const Case& c : cases) {
    const std::string what(scroll_capture_word(c.phase));
    ScrollCaptureSession& s = install(c.phase, 5);
    s.view.error = c.error;
    s.main_window = MainWindowRestoreState{true, false, true, true};
    // Taken before the call, because the command removes the session from the manager and the
    // cancelled flag is checked afterwards.
    const auto control = s.control;
    open("main");
    (void)host_.hide("main");
    open("scroll-capture-hud");
    emitted_.clear();
    auto r = call("cancel_active_scroll_capture_for_replacement");
    // The answers are C strings, and comparing them directly would compare addresses; string_view
    // compares the characters.
    if (std::string_view(c.answer) != "true" && std::string_view(c.answer) != "false") {
      EXPECT_EQ(refusal(r), std::make_pair(std::string(c.answer), true)) << what;
      EXPECT_EQ(session_now().view.phase, c.phase) << what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << what << ": " << r.error();
    EXPECT_EQ(json::to_compact(*r), c.answer) << what;
    {
      auto state = lock_scroll_capture_manager(manager_);
      // The session is dropped whether the answer is true or false. The answer only tells whether
      // a live capture had to be cancelled.
      EXPECT_FALSE((*state)->session) << what;
    }
    if (std::string_view(c.answer) == "false") {
      EXPECT_TRUE(emitted_.empty()) << what;
      // An ended session is dropped quietly: no event goes out and its HUD window is left open.
      // Only a real cancel closes that window.
      EXPECT_TRUE(host_.has_window("scroll-capture-hud")) << what;
    } else {
      ASSERT_EQ(emitted_.size(), 1u) << what;
      auto event = json::parse(emitted_[0]);
      EXPECT_EQ(event->get("phase")->as_string(), "cancelled") << what;
      EXPECT_EQ(event->get("revision")->as_uint(), c.revision_after) << what;
      EXPECT_TRUE(control->cancelled) << what;
      EXPECT_FALSE(host_.has_window("scroll-capture-hud")) << what;
      // Restored even though the hold flag is set: the replacement gives the main window back.
      EXPECT_TRUE(host_.is_visible("main").value()) << what;
    }
    (void)host_.close("scroll-capture-hud");
  }
  {
    // The Finalizing session of the last row is still installed. The message about preparing, not
    // the one about generating the image, shows that a capture in preparation is checked first.
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->preparing_capture_id = "scroll-2-1";
  }
  EXPECT_EQ(refusal(call("cancel_active_scroll_capture_for_replacement")),
            std::make_pair(std::string("滚动截图正在准备区域选择器，请稍后再开始局部截图"), true));
}

TEST_F(ScrollCommandsTest, ThePermissionCommands) {
  const auto run = [&](std::string_view command) { return call(command); };
  EXPECT_EQ(json::to_compact(*run("get_scroll_capture_permission_state")), R"("granted")");
  EXPECT_EQ(json::to_compact(*run("request_scroll_capture_permission")), R"("granted")");
  // Access that is already granted is reported without asking the system, so the request count
  // stays at 0.
  EXPECT_EQ(access_->requests(), 0);

  access_->set_granted(false);
  access_->set_request_grants(false);
  EXPECT_EQ(json::to_compact(*run("request_scroll_capture_permission")), R"("denied")");
  EXPECT_EQ(access_->requests(), 1);
  // "denied" is only the answer to the request just made. A later read of the state does not
  // remember it and reports "notDetermined" again.
  EXPECT_EQ(json::to_compact(*run("get_scroll_capture_permission_state")), R"("notDetermined")");

  EXPECT_TRUE(run("open_scroll_capture_permission_settings")->is_null());
  EXPECT_TRUE(run("open_scroll_capture_input_permission_settings")->is_null());

  // Both settings commands meet the same failure but report it differently. The screen command
  // gives a structured, recoverable capture_failed error that includes the exit status; the input
  // command gives plain text without the status.
  access_->fail_settings_exit_one();
  auto screen = run("open_scroll_capture_permission_settings");
  ASSERT_FALSE(screen.ok());
  const json::Value value = screen.error().to_json();
  EXPECT_EQ(value.get("kind")->as_string(), "capture_failed");
  EXPECT_TRUE(value.get("recoverable")->as_bool());
  const std::string message = value.get("message")->as_string();
  EXPECT_TRUE(message.starts_with("open Screen Recording settings")) << message;
  EXPECT_NE(message.find("open exited with status "), std::string::npos) << message;
  auto input = run("open_scroll_capture_input_permission_settings");
  ASSERT_FALSE(input.ok());
  EXPECT_FALSE(input.error().is_structured());
  EXPECT_TRUE(input.error().text().starts_with("open Accessibility settings")) << input.error();
  EXPECT_EQ(input.error().text().find("open exited with status "), std::string::npos) << input.error();

  access_->fail_settings_not_started();
  auto not_started = run("open_scroll_capture_input_permission_settings");
  ASSERT_FALSE(not_started.ok());
  // If the opener cannot be started at all there is no exit status, and the text ends with the
  // system's reason instead.
  EXPECT_EQ(not_started.error().text(), "open Accessibility settings failed: No such file or directory");
}

}  // namespace
}  // namespace tova::scroll
