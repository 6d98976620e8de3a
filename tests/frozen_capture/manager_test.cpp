// The frozen capture manager: every way a session ends, the request's effects, the claim time-out
// on the test clock, and the worker against the display twin.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "frozen_capture/manager.h"
#include "platform/memory_display_capture.h"
#include "settings/settings.h"

namespace tova::frozen {
namespace {

// Steps the manager by hand: its hooks put worker tasks and timers into lists, and nothing in them
// runs until a test calls run_blocking or run_timers. The usual path is to make a request, take
// the current session, run the queued worker so that the frames are ready, claim the session for a
// renderer, end it in some way and read its phase, result and closed windows. Tables hold the
// endings, the requests and the worker failures, and their loops call SetUp for each row to get a
// fresh manager, clock and display capture. Where the worker waits on the clock, it runs on a
// second thread while the test moves the time. The display limits are checked at the end without a
// manager.
DisplayInfo display_a() { return DisplayInfo{"x11:DP-1", 0, 0, 16, 12, 1.0, "Primary Display", true}; }
DisplayInfo display_b() { return DisplayInfo{"x11:HDMI-1", 16, 0, 8, 6, 2.0, "Display 2", false}; }

// Records what the manager asks of the window code.
class FakeHiding final : public FrozenWindowHiding {
 public:
  // Reports the whole list as hidden, so the manager is expected to hand the same numbers back to
  // restore.
  std::vector<std::uint32_t> hide(const std::vector<std::uint32_t>& windows) override {
    hidden_calls.push_back(windows);
    return windows;
  }
  void restore(const std::vector<std::uint32_t>& hidden) override { restored_calls.push_back(hidden); }
  // One entry per call rather than per window, so a test can compare the hides with the restores.
  std::vector<std::vector<std::uint32_t>> hidden_calls;
  std::vector<std::vector<std::uint32_t>> restored_calls;
};

// Holds both ends of the manager's hooks. The fakes are shared with the manager, so a test can
// change the displays or read the recorded calls after the manager has been built.
class FrozenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Table tests call this again per case: every case starts from nothing.
    blocking_.clear();
    timers_.clear();
    closed_prefixes_.clear();
    restored_main_.clear();
    kept_replies_.clear();
    // The default answer comes at once, on the thread that asks. Tests replace this function to
    // fail, withhold or drop the reply.
    own_windows_ = [](OwnWindowsReply reply) { reply.send(std::vector<std::uint32_t>{71, 72}); };
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    capture_ = std::make_shared<MemoryDisplayCapture>(std::vector<DisplayInfo>{display_a(), display_b()});
    hiding_ = std::make_shared<FakeHiding>();
    // The registry is not renewed between table rows, so the intent is registered once and its
    // last value carries over from row to row.
    if (!states_.try_get<ScreenshotClipboardIntent>()) states_.manage(std::make_shared<ScreenshotClipboardIntent>());
    diagnostics_ = diag::CaptureDiagnostics::create(false, 14);

    FrozenCaptureHooks hooks;
    hooks.display_capture = capture_;
    // Queued rather than run, so a test can look at the session before anything is grabbed, or let
    // the worker come too late.
    hooks.spawn_blocking = [this](std::function<void()> task) { blocking_.push_back(std::move(task)); };
    // The delay is recorded but not waited for: run_timers calls the task at once, which is how a
    // timer can be woken too early.
    hooks.spawn_after = [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      timers_.push_back({delay, std::move(task)});
    };
    hooks.collect_own_windows = [this](bool hide_main, bool hide_hud, OwnWindowsReply reply) {
      own_window_flags_ = {hide_main, hide_hud};
      // The member is looked up when the question is asked, so a test may swap own_windows_ after
      // SetUp.
      own_windows_(std::move(reply));
    };
    hooks.destroy_windows_with_prefix = [this](const std::string& prefix) { closed_prefixes_.push_back(prefix); };
    hooks.restore_main_window = [this](MainWindowAction action) { restored_main_.push_back(action); };
    hooks.window_hiding = hiding_;
    manager_ = std::make_unique<FrozenCaptureManager>(std::move(hooks));
    // Comes last because the preferences are applied to the manager built just above.
    set_frozen(true);
  }
  void TearDown() override { set_clock(nullptr); }

  // Only the freeze switch varies. The other values stay fixed and reach a session as
  // FrozenPreferences{"de", true, false}: the language, hiding the main window, and not hiding the
  // recording HUD.
  void set_frozen(bool on) {
    AppSettings settings;
    settings.freeze_on_screenshot = on;
    settings.language = "de";
    settings.macos_hide_on_screenshot = true;
    settings.recording_hud_hide_on_capture = false;
    apply_frozen_preferences(*manager_, settings);
  }

  // Reads the id from the latest capture and not from the current session, because a request that
  // starts no frozen session still gets an id.
  std::string request(diag::CaptureMode mode = diag::CaptureMode::Region) {
    start_screenshot_capture(*manager_, states_, *diagnostics_, mode, std::nullopt, std::nullopt, false);
    auto& inner = *manager_->inner();
    PoisonLock lock(inner.latest_mutex);
    return *inner.latest_capture_id;
  }

  // Returns a shared owner, so a test can go on reading the session after the manager has let go
  // of it. Null means that no session is current.
  std::shared_ptr<FrozenCaptureSession> current() {
    auto& inner = *manager_->inner();
    PoisonLock lock(inner.current_mutex);
    return inner.current;
  }

  // Runs the queued workers in the order of their requests. The list is emptied first, so a second
  // call does not run them again.
  void run_blocking() {
    auto tasks = std::exchange(blocking_, {});
    for (auto& task : tasks) task();
  }
  // The list is taken out before the loop because a timer woken early queues itself again. That
  // push lands in the emptied member and waits for the next call instead of growing the vector
  // being walked.
  void run_timers() {
    auto timers = std::exchange(timers_, {});
    for (auto& timer : timers) timer.second();
  }

  // Runs the queued worker on a thread while moving the test clock, for the waits it bounds.
  void run_blocking_moving_clock() {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      run_blocking();
      done = true;
    });
    // The clock jumps 500 ms per pause of about 1 ms, so a wait of 3 s ends after some six steps.
    // The loop goes on until the worker has returned, however many waits it makes.
    while (!done) {
      clock_->advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
  }

  FrozenPhase phase(FrozenCaptureSession& session) {
    PoisonLock lock(session.state_mutex);
    return session.state.phase;
  }
  // Copies the result out under the lock, so the comparison in the test happens after the lock is
  // released.
  FrozenResult result(FrozenCaptureSession& session) {
    PoisonLock lock(session.state_mutex);
    return session.state.result;
  }

  // A session whose frames are ready, claimed by `renderer` when given.
  std::shared_ptr<FrozenCaptureSession> ready_session(const std::optional<std::string>& renderer) {
    request();
    auto session = current();
    run_blocking();
    // An EXPECT and not an ASSERT, because gtest's fatal macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(poll_frozen_frames_ready(*session), std::optional<FramesReadyAnswer>(true));
    // A successful claim takes the session to Presenting. Without a renderer the frames are ready
    // but nobody has claimed them, so the claim time-out can still end the session.
    if (renderer) EXPECT_TRUE(claim_frozen_session(*session, *renderer));
    return session;
  }

  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<MemoryDisplayCapture> capture_;
  std::shared_ptr<FakeHiding> hiding_;
  StateRegistry states_;
  std::shared_ptr<diag::CaptureDiagnostics> diagnostics_;
  std::unique_ptr<FrozenCaptureManager> manager_;
  std::vector<std::function<void()>> blocking_;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers_;
  std::vector<std::string> closed_prefixes_;
  std::vector<MainWindowAction> restored_main_;
  // The hide_main and hide_hud choices of the latest own-window question, in that order.
  std::pair<bool, bool> own_window_flags_{};
  std::function<void(OwnWindowsReply)> own_windows_;
  // A reply parked here is unanswered but alive, so the worker waits until its limit. Destroying
  // it would end the wait at once with a different text.
  std::vector<OwnWindowsReply> kept_replies_;
};

// ---- every way a session ends

enum class Start { Ready, Presenting, Confirming };
// Not all of these end the session: a second claim, or the claim time-out after a claim, must
// leave it presenting.
enum class End { Cancel, CancelWithFailure, SelectorClosed, RendererChange, NewerRequest, ClaimExpiry, SecondClaim };

// One row gives a starting phase, an event and what must be true afterwards. The last two flags
// vary separately from the phase: a session that expired unclaimed is finished but still current,
// and no windows were closed for it.
struct EndCase {
  const char* name;
  Start start;
  End end;
  FrozenResult expected;
  FrozenPhase expected_phase;
  bool stays_current;   // still the manager's current session afterwards
  bool windows_closed;  // its selector windows were destroyed
};

// While confirming, the phase and the pending result survive each event in the table, but the
// surroundings differ. A cancel or a newer request takes the session off the manager and closes
// its windows, closing the selector only closes the windows, and a renderer change does neither.
const EndCase kEndCases[] = {
    {"cancel", Start::Presenting, End::Cancel, FrozenResult::cancelled(), FrozenPhase::Finished, false, true},
    {"cancel with failure", Start::Presenting, End::CancelWithFailure,
     FrozenResult::failed(std::string(kPreviewFailed)), FrozenPhase::Finished, false, true},
    {"selector window closed", Start::Presenting, End::SelectorClosed, FrozenResult::cancelled(),
     FrozenPhase::Finished, true, true},
    {"renderer change", Start::Presenting, End::RendererChange, FrozenResult::cancelled(), FrozenPhase::Finished,
     false, true},
    {"newer request", Start::Presenting, End::NewerRequest, FrozenResult::failed(std::string(kSuperseded)),
     FrozenPhase::Finished, false, true},
    {"newer request before the claim", Start::Ready, End::NewerRequest,
     FrozenResult::failed(std::string(kSuperseded)), FrozenPhase::Finished, false, true},
    {"no claim in 30 s though the frames are ready", Start::Ready, End::ClaimExpiry,
     FrozenResult::failed(std::string(kExpired)), FrozenPhase::Finished, true, false},
    {"claim expiry after the claim", Start::Presenting, End::ClaimExpiry, FrozenResult::pending(),
     FrozenPhase::Presenting, true, false},
    {"second claim", Start::Presenting, End::SecondClaim, FrozenResult::pending(), FrozenPhase::Presenting, true,
     false},
    // The crop's result wins over everything that arrives while confirming.
    {"cancel while confirming", Start::Confirming, End::Cancel, FrozenResult::pending(), FrozenPhase::Confirming,
     false, true},
    {"newer request while confirming", Start::Confirming, End::NewerRequest, FrozenResult::pending(),
     FrozenPhase::Confirming, false, true},
    {"selector closed while confirming", Start::Confirming, End::SelectorClosed, FrozenResult::pending(),
     FrozenPhase::Confirming, true, true},
    {"renderer change while confirming", Start::Confirming, End::RendererChange, FrozenResult::pending(),
     FrozenPhase::Confirming, true, false},
};

TEST_F(FrozenManagerTest, EveryWayASessionEnds) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto session = ready_session(c.start == Start::Ready ? std::nullopt : std::optional<std::string>("renderer-1"));
    if (c.start == Start::Confirming) {
      PoisonLock lock(session->state_mutex);
      // Set by hand because no crop runs in these tests.
      session->state.phase = FrozenPhase::Confirming;
    }
    {
      PoisonLock lock(session->state_mutex);
      // A recognisable value: the renderer change must pass exactly this action to
      // restore_main_window.
      session->state.main_window_action = MainWindowAction::Background;
    }
    const std::string id = session->capture_id;
    // Emptied so that the size check after the event counts only what the event closed.
    closed_prefixes_.clear();

    switch (c.end) {
      case End::Cancel:
        finish_current_frozen_session(*manager_, id, FrozenResult::cancelled());
        break;
      case End::CancelWithFailure:
        finish_current_frozen_session(*manager_, id, FrozenResult::failed(std::string(kPreviewFailed)));
        break;
      case End::SelectorClosed:
        // Neither of these two calls takes the session off the manager, which is why it is still
        // current in both selector rows.
        complete_frozen_session(*session, FrozenResult::cancelled(), false);
        close_frozen_selector_windows(manager_->inner()->hooks, id);
        break;
      case End::RendererChange:
        // The predicate says whether the claiming renderer is still there. It has to answer true
        // here, or the session would be left alone.
        abandon_replaced_renderer_frozen_capture(*manager_, "renderer-2", [](const std::string&) { return true; });
        break;
      case End::NewerRequest:
        request();
        break;
      case End::ClaimExpiry:
        // The clock has to move before the timers run, since a timer that finds time left only
        // queues itself again.
        clock_->advance(kClaimExpiry);
        run_timers();
        break;
      case End::SecondClaim:
        EXPECT_FALSE(claim_frozen_session(*session, "renderer-2"));
        break;
    }

    EXPECT_EQ(result(*session), c.expected);
    EXPECT_EQ(phase(*session), c.expected_phase);
    EXPECT_EQ(current() == session, c.stays_current);
    // Both halves count: one close and no more, and with the prefix of this session rather than of
    // a newer one.
    EXPECT_EQ(closed_prefixes_.size() == 1 && closed_prefixes_[0] == "frozen-capture-" + id + "-", c.windows_closed);
    if (c.expected_phase == FrozenPhase::Finished) {
      EXPECT_TRUE(snapshot_frozen_displays(*session).empty()) << "frames kept after the end";
      // A failed session gives its waiters the error text, a cancelled one gives plain false. The
      // wait returns at once on a finished session, so no second thread is needed.
      const FramesReadyAnswer answer = c.expected.kind == FrozenResult::Kind::Error
                                           ? FramesReadyAnswer(c.expected.error)
                                           : FramesReadyAnswer(false);
      EXPECT_EQ(wait_frozen_frames_ready(*session), answer);
    }
    // A confirming session is not abandoned, so its main window action must not be carried out
    // either.
    if (c.end == End::RendererChange)
      EXPECT_EQ(restored_main_,
                c.start == Start::Presenting ? std::vector{MainWindowAction::Background} : std::vector<MainWindowAction>{});
  }
}

// The last argument of complete_frozen_session tells whether the call comes from the crop. A
// confirming session refuses the first call, made with false, and accepts the image that comes
// with true.
TEST_F(FrozenManagerTest, OnlyTheCropEndsAConfirmingSessionAndItsImageAsksForTheSound) {
  auto session = ready_session("renderer-1");
  {
    PoisonLock lock(session->state_mutex);
    session->state.phase = FrozenPhase::Confirming;
  }
  EXPECT_FALSE(complete_frozen_session(*session, FrozenResult::cancelled(), false));
  EXPECT_TRUE(complete_frozen_session(*session, FrozenResult::png({1, 2, 3}), true));
  EXPECT_EQ(result(*session), FrozenResult::png({1, 2, 3}));
  // Finished is final, even for the crop.
  EXPECT_FALSE(complete_frozen_session(*session, FrozenResult::png({4}), true));
  EXPECT_EQ(result(*session), FrozenResult::png({1, 2, 3}));
}

// The false returned here is not a refusal, because the session is finished all the same. The
// return value speaks for the sound, so a caller must not read it as whether the session ended.
TEST_F(FrozenManagerTest, EmptyImageFromTheCropAsksForNoSound) {
  auto session = ready_session("renderer-1");
  {
    PoisonLock lock(session->state_mutex);
    session->state.phase = FrozenPhase::Confirming;
  }
  EXPECT_FALSE(complete_frozen_session(*session, FrozenResult::cancelled(), true));
  EXPECT_EQ(phase(*session), FrozenPhase::Finished);
}

// Two conditions guard the abandonment: the asking renderer must differ from the claimer, and the
// claimer must still exist. Each call breaks one of them, and the session stays current and
// presenting.
TEST_F(FrozenManagerTest, RendererChangeLeavesTheSessionWhenTheClaimerIsGoneOrTheSameRenderer) {
  auto session = ready_session("renderer-1");
  EXPECT_FALSE(abandon_replaced_renderer_frozen_capture(*manager_, "renderer-2",
                                                        [](const std::string&) { return false; }));
  EXPECT_FALSE(abandon_replaced_renderer_frozen_capture(*manager_, "renderer-1",
                                                        [](const std::string&) { return true; }));
  EXPECT_EQ(current(), session);
  EXPECT_EQ(phase(*session), FrozenPhase::Presenting);
}

// The id is a guard: an end meant for another capture must not touch the session that is current
// now, its result or its windows.
TEST_F(FrozenManagerTest, FinishWithAnotherCaptureIdLeavesTheCurrentSession) {
  auto session = ready_session("renderer-1");
  finish_current_frozen_session(*manager_, std::string("cap-other"), FrozenResult::cancelled());
  EXPECT_EQ(current(), session);
  EXPECT_EQ(result(*session), FrozenResult::pending());
  EXPECT_TRUE(closed_prefixes_.empty());
  ASSERT_TRUE(frozen_session_for(*manager_, session->capture_id));
  EXPECT_EQ(frozen_session_for(*manager_, "cap-other").error(), kExpired);
}

// The waiter may start waiting before or after the worker is done. Both orders must give the same
// answer, so the test needs no timing. The answer is read only after the join, which is why it
// needs no lock.
TEST_F(FrozenManagerTest, AWaiterIsWokenByTheWorker) {
  request();
  auto session = current();
  std::optional<FramesReadyAnswer> answer;
  std::thread waiter([&] { answer = wait_frozen_frames_ready(*session); });
  run_blocking();
  waiter.join();
  EXPECT_EQ(answer, std::optional<FramesReadyAnswer>(true));
}

// The two locks are poisoned one after the other, the session's state first and then the manager's
// current session, since each is reported through a different call.
TEST_F(FrozenManagerTest, APoisonedLockIsReportedWithItsText) {
  auto session = ready_session("renderer-1");
  session->state_mutex.mark_poisoned();
  EXPECT_EQ(wait_frozen_frames_ready(*session), FramesReadyAnswer(std::string(kPoisonedLock)));
  manager_->inner()->current_mutex.mark_poisoned();
  EXPECT_EQ(frozen_session_for(*manager_, session->capture_id).error(), kPoisonedLock);
  // A cancel still ends the session, so nothing waits for ever behind a crashed holder.
  finish_current_frozen_session(*manager_, std::nullopt, FrozenResult::cancelled());
  // The cancel named no id, so it applied to whatever session was current. Its result can be read
  // although the lock is still marked poisoned.
  EXPECT_EQ(result(*session), FrozenResult::cancelled());
}

// ---- the claim time-out on the test clock

TEST_F(FrozenManagerTest, ClaimTimeOutFiresOnlyOnceTheClockPassedThirtySeconds) {
  request();
  auto session = current();
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, kClaimExpiry);

  // One second short of the limit, so the timer must not expire the session but queue itself again
  // with exactly the missing second.
  clock_->advance(kClaimExpiry - std::chrono::seconds(1));
  run_timers();  // woken early: waits out the rest
  EXPECT_EQ(phase(*session), FrozenPhase::Capturing);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, std::chrono::seconds(1));

  clock_->advance(std::chrono::seconds(1));
  run_timers();
  EXPECT_EQ(result(*session), FrozenResult::failed(std::string(kExpired)));
  // The worker that comes late grabs nothing, and the frames never become claimable.
  run_blocking();
  // The capture records one entry per grab, so an empty list means that no display was touched.
  EXPECT_TRUE(capture_->excluded_windows_seen().empty());
  EXPECT_FALSE(claim_frozen_session(*session, "renderer-1"));
}

// ---- the request

TEST_F(FrozenManagerTest, RegionRequestStoresTheIntentAndStartsASessionWithThePreferences) {
  const std::string id = request();
  // A search with rfind from position 0 can match only at the start, so the result 0 means the id
  // begins with cap-.
  EXPECT_EQ(id.rfind("cap-", 0), 0u);
  EXPECT_EQ(states_.try_get<ScreenshotClipboardIntent>()->intent, id);
  EXPECT_TRUE(is_latest_capture(*manager_, id));
  // The comparison is exact: an id that merely starts with the latest one does not count.
  EXPECT_FALSE(is_latest_capture(*manager_, id + "x"));
  auto session = current();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->capture_id, id);
  EXPECT_EQ(session->preferences, (FrozenPreferences{"de", true, false}));
  // The request has only queued its worker; nothing has been grabbed at this point.
  EXPECT_EQ(blocking_.size(), 1u);

  // A later save does not reach the session already made.
  set_frozen(false);
  EXPECT_EQ(session->preferences, (FrozenPreferences{"de", true, false}));
}

// The session and the intent are separate expectations, because a region request with freezing off
// stores the intent but makes no session.
struct RequestCase {
  const char* name;
  diag::CaptureMode mode;
  bool frozen_on;
  bool makes_session;
  bool sets_intent;
};

// Both scroll rows have freezing on, which shows that the mode alone is enough to keep a session
// from being made.
const RequestCase kRequestCases[] = {
    {"region, frozen on", diag::CaptureMode::Region, true, true, true},
    {"region, frozen off", diag::CaptureMode::Region, false, false, true},
    {"manual scroll", diag::CaptureMode::ScrollManual, true, false, false},
    {"automatic scroll", diag::CaptureMode::ScrollAuto, true, false, false},
};

TEST_F(FrozenManagerTest, EveryRequestSupersedesTheFrozenSession) {
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto older = ready_session("renderer-1");
    // A known older value, so the scroll rows can show that they left it alone and did not just
    // fail to set one.
    states_.try_get<ScreenshotClipboardIntent>()->intent = "cap-before";
    // Changed only after the older session exists. Were freezing off from the start, that row
    // would have nothing to supersede.
    set_frozen(c.frozen_on);
    blocking_.clear();

    const std::string id = request(c.mode);
    // The older session ends even when the new request freezes nothing itself.
    EXPECT_EQ(result(*older), FrozenResult::failed(std::string(kSuperseded)));
    EXPECT_TRUE(is_latest_capture(*manager_, id));
    auto now = current();
    EXPECT_EQ(now != nullptr, c.makes_session);
    if (now) EXPECT_EQ(now->capture_id, id);
    EXPECT_EQ(blocking_.size(), c.makes_session ? 1u : 0u);
    EXPECT_EQ(states_.try_get<ScreenshotClipboardIntent>()->intent, c.sets_intent ? id : "cap-before");
  }
}

TEST_F(FrozenManagerTest, SupersededWorkerStopsWithoutGrabbingAndTheNextOneGrabs) {
  request();
  auto first = current();
  request();
  auto second = current();
  // Both workers are still queued here and run in order, the superseded one first. Two displays
  // give two grabs per worker, so four entries would mean that the first had not stopped.
  ASSERT_EQ(blocking_.size(), 2u);
  run_blocking();
  EXPECT_EQ(result(*first), FrozenResult::failed(std::string(kSuperseded)));
  EXPECT_EQ(capture_->excluded_windows_seen().size(), 2u) << "only the second worker grabs its two displays";
  EXPECT_EQ(poll_frozen_frames_ready(*second), std::optional<FramesReadyAnswer>(true));
}

// ---- the worker against the display twin

TEST_F(FrozenManagerTest, WorkerGrabsEveryDisplayWithOwnWindowsHiddenAndLeftOut) {
  const std::string id = request();
  auto session = current();
  // No value means not decided yet, which differs from the false given for a cancelled session.
  EXPECT_EQ(poll_frozen_frames_ready(*session), std::nullopt);
  run_blocking();
  ASSERT_EQ(poll_frozen_frames_ready(*session), std::optional<FramesReadyAnswer>(true));

  const auto displays = snapshot_frozen_displays(*session);
  ASSERT_EQ(displays.size(), 2u);
  const DisplayInfo expected[] = {display_a(), display_b()};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(displays[i].display, expected[i]);
    EXPECT_EQ(displays[i].label, "frozen-capture-" + id + "-" + std::to_string(i));
    ASSERT_TRUE(displays[i].frame);
    // The expected pattern is computed again for the whole display, so this compares the pixels
    // and not just the size.
    EXPECT_EQ(*displays[i].frame,
              MemoryDisplayCapture::pattern_frame(expected[i], 0, 0, expected[i].width, expected[i].height));
  }
  EXPECT_EQ(displays[0].frame.get(), snapshot_frozen_displays(*session)[0].frame.get()) << "frames are shared";
  // These are the values set_frozen put into the settings: the main window hidden, the recording
  // HUD not.
  EXPECT_EQ(own_window_flags_, std::pair(true, false));
  const std::vector<std::uint32_t> own{71, 72};
  for (const auto& seen : capture_->excluded_windows_seen()) EXPECT_EQ(seen, own);
  // One hide and one restore cover the whole grab of two displays, and both name the same windows.
  EXPECT_EQ(hiding_->hidden_calls, std::vector<std::vector<std::uint32_t>>{own});
  EXPECT_EQ(hiding_->restored_calls, std::vector<std::vector<std::uint32_t>>{own});
}

// The values fall into groups: displays refused before a grab, displays that change during it, bad
// or absent frames, a failing display list, and the three ways the own-window question can go
// wrong.
enum class Setup {
  NineDisplays,
  OverPixelLimit,
  ZeroSizeDisplay,
  DisplayMovedDuringGrab,
  DisplayAddedDuringGrab,
  WrongFrameSize,
  NoFrame,
  ListingFails,
  OwnWindowsTimeOut,
  OwnWindowsUnanswered,
  OwnWindowsFail,
};

struct WorkerCase {
  const char* name;
  Setup setup;
  // An owned string, since some of the texts are made at run time by ScreenCaptureError.
  std::string expected_error;
  bool grabbed;  // the displays were grabbed before the failure
};

std::vector<WorkerCase> worker_cases() {
  return {
      {"nine displays", Setup::NineDisplays, std::string(kDisplayLimit), false},
      {"one pixel row over 64,000,000 pixels", Setup::OverPixelLimit, std::string(kDisplayLimit), false},
      {"a display of zero size", Setup::ZeroSizeDisplay, std::string(kDisplayChanged), false},
      {"a display moved during the grab", Setup::DisplayMovedDuringGrab, std::string(kDisplayChanged), true},
      {"a display added during the grab", Setup::DisplayAddedDuringGrab, std::string(kDisplayChanged), true},
      {"a frame of the wrong size", Setup::WrongFrameSize, std::string(kDisplayChanged), true},
      {"no frame in 3 s", Setup::NoFrame, ScreenCaptureError::initialization_timeout().text(), true},
      {"listing fails", Setup::ListingFails, ScreenCaptureError::display_unavailable("x11:DP-1").text(), false},
      {"own windows not answered in 3 s", Setup::OwnWindowsTimeOut, std::string(kChannelTimedOut), false},
      {"own-window step ends unanswered", Setup::OwnWindowsUnanswered, std::string(kChannelClosed), false},
      {"own-window step fails", Setup::OwnWindowsFail, "no main thread", false},
  };
}

// Each row plants its failure before the request. Whatever the cause, the outcome has one shape: a
// finished session with the text as its result, the same text for waiters, and no frames kept.
TEST_F(FrozenManagerTest, WorkerFailuresEndTheSessionWithTheirText) {
  for (const WorkerCase& c : worker_cases()) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set for the two rows whose wait ends by the clock. Run on this thread, their worker would
    // block with nobody left to move the time.
    bool moving_clock = false;
    switch (c.setup) {
      case Setup::NineDisplays: {
        std::vector<DisplayInfo> nine;
        // Nine displays of 4 x 4 come to only 144 pixels, so nothing but their number can break
        // the limit.
        for (int i = 0; i < 9; ++i) nine.push_back(DisplayInfo{"x11:D" + std::to_string(i), i * 4, 0, 4, 4, 1.0,
                                                              "Display", i == 0});
        capture_->set_displays(nine);
        break;
      }
      case Setup::OverPixelLimit:
        // 8000 x 4000 is 32,000,000 and 8000 x 4001 is 32,008,000, together 64,008,000. Neither
        // display is over the limit alone, so it takes the sum to refuse them.
        capture_->set_displays({DisplayInfo{"x11:A", 0, 0, 8000, 4000, 1.0, "Primary Display", true},
                                DisplayInfo{"x11:B", 8000, 0, 8000, 4001, 1.0, "Display 2", false}});
        break;
      case Setup::ZeroSizeDisplay:
        capture_->set_displays({display_a(), DisplayInfo{"x11:B", 16, 0, 0, 6, 1.0, "Display 2", false}});
        break;
      // Both displays stay grabbable, so only the second listing can see the change.
      case Setup::DisplayMovedDuringGrab: {
        DisplayInfo moved = display_b();
        // Only the origin changes while the id, size and scale stay the same, so comparing ids or
        // counts would miss it.
        moved.origin_y = 1;
        capture_->change_displays_on_next_grab({display_a(), moved});
        break;
      }
      case Setup::DisplayAddedDuringGrab:
        capture_->change_displays_on_next_grab(
            {display_a(), display_b(), DisplayInfo{"x11:DP-2", 24, 0, 4, 4, 1.0, "Display 3", false}});
        break;
      case Setup::WrongFrameSize:
        // Only the second display misbehaves. The good frame of the first must not be kept, as the
        // empty snapshot checks later.
        capture_->set_frame_behaviour(display_b().id, MemoryDisplayCapture::FrameBehaviour::WrongSize);
        break;
      case Setup::NoFrame:
        capture_->set_frame_behaviour(display_b().id, MemoryDisplayCapture::FrameBehaviour::None);
        moving_clock = true;
        break;
      case Setup::ListingFails:
        capture_->set_listing_error(ScreenCaptureError::display_unavailable("x11:DP-1"));
        break;
      case Setup::OwnWindowsTimeOut:
        // Moving the reply out keeps it alive after the hook returns, so the worker sees an open
        // question until its time is up.
        own_windows_ = [this](OwnWindowsReply reply) { kept_replies_.push_back(std::move(reply)); };
        moving_clock = true;
        break;
      case Setup::OwnWindowsUnanswered:
        // The parameter is taken by value and destroyed unanswered when the call ends, so the
        // worker learns at once that no answer will come and the clock need not move.
        own_windows_ = [](OwnWindowsReply) {};
        break;
      case Setup::OwnWindowsFail:
        own_windows_ = [](OwnWindowsReply reply) { reply.send(err(std::string("no main thread"))); };
        break;
    }
    request();
    auto session = current();
    if (moving_clock)
      run_blocking_moving_clock();
    else
      run_blocking();

    EXPECT_EQ(phase(*session), FrozenPhase::Finished);
    EXPECT_EQ(result(*session), FrozenResult::failed(c.expected_error));
    EXPECT_EQ(wait_frozen_frames_ready(*session), FramesReadyAnswer(c.expected_error));
    EXPECT_TRUE(snapshot_frozen_displays(*session).empty());
    // Tells a refusal before the grab from a failure noticed during or after it.
    EXPECT_EQ(!capture_->excluded_windows_seen().empty(), c.grabbed);
    // Hidden windows always come back.
    EXPECT_EQ(hiding_->restored_calls, hiding_->hidden_calls);
    kept_replies_.clear();
  }
}

struct LimitCase {
  const char* name;
  std::vector<DisplayInfo> displays;
  // No value means that the displays must be accepted.
  std::optional<std::string_view> error;
};

// The displays made here share one id and one origin. The row of eight passes all the same, so the
// limits do not look for duplicates or overlaps.
DisplayInfo sized(std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return DisplayInfo{"x11:X", 0, 0, w, h, scale, "Display", false};
}

// The pixel limit is inclusive: 32,000,000 + 32,000,000 is exactly 64,000,000 and passes. NaN and
// infinity have rows of their own because a plain test for a scale of zero or less is false for
// both and would let them through.
TEST(FrozenDisplayLimits, CountSizeScaleAndPixelSum) {
  const LimitCase cases[] = {
      {"no display", {}, kDisplayLimit},
      {"one display", {sized(1, 1)}, std::nullopt},
      {"eight displays", std::vector<DisplayInfo>(8, sized(4, 4)), std::nullopt},
      {"nine displays", std::vector<DisplayInfo>(9, sized(4, 4)), kDisplayLimit},
      {"two of 8000 x 4000: exactly 64,000,000", {sized(8000, 4000), sized(8000, 4000)}, std::nullopt},
      {"one pixel row more", {sized(8000, 4000), sized(8000, 4001)}, kDisplayLimit},
      {"zero width", {sized(0, 4)}, kDisplayChanged},
      {"zero height", {sized(4, 0)}, kDisplayChanged},
      {"zero scale", {sized(4, 4, 0.0)}, kDisplayChanged},
      {"negative scale", {sized(4, 4, -1.0)}, kDisplayChanged},
      {"NaN scale", {sized(4, 4, std::nan(""))}, kDisplayChanged},
      {"infinite scale", {sized(4, 4, std::numeric_limits<double>::infinity())}, kDisplayChanged},
      // The sum is checked display by display: the limit is hit before the zero-size display.
      {"over the limit before a broken display", {sized(8000, 8001), sized(0, 4)}, kDisplayLimit},
      // 32-bit products would wrap here.
      {"one huge display", {sized(70000, 70000)}, kDisplayLimit},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_frozen_display_limits(c.displays);
    // An accepted list is turned into an empty string before comparing, so error() is not called
    // on a success and a wrong acceptance shows up as an ordinary mismatch.
    if (c.error)
      EXPECT_EQ(checked ? std::string() : checked.error(), *c.error);
    else
      EXPECT_TRUE(checked);
  }
}

}  // namespace
}  // namespace tova::frozen
