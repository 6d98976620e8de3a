// The frozen capture commands against the display twin and a fake of the selector windows: the
// whole flow to the answer bytes, every answer kind, the region checks, the callers, and the two
// waits on a moved test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "frozen_capture/capture_sound.h"
#include "frozen_capture/commands.h"
#include "frozen_capture/manager.h"
#include "frozen_capture/selector_windows.h"
#include "image_codec/image_codec.h"
#include "platform/memory_display_capture.h"
#include "settings/settings.h"

namespace tova::frozen {
namespace {

// The second display is the primary one, so focusing "the first" would be caught.
DisplayInfo left_display() { return DisplayInfo{"x11:DP-1", 0, 0, 16, 12, 1.0, "Display 1", false}; }
// Starts at x 16, where the 16 pixel wide left display ends, so the two lie side by side. Its
// scale factor of 2.0 differs from the left one's, which makes a mix-up of the two visible.
DisplayInfo right_display() { return DisplayInfo{"x11:HDMI-1", 16, 0, 8, 6, 2.0, "Primary Display", true}; }

// Records what the commands ask of the windows; opening answers the displays it was given.
class FakeWindows final : public FrozenSelectorWindows {
 public:
  Result<std::vector<FrozenDisplay>, std::string> open_selectors(const std::shared_ptr<FrozenCaptureSession>&,
                                                                 const std::vector<FrozenDisplay>& displays) override {
    std::lock_guard lock(mutex);
    // opened describes the latest call alone, while live gathers labels over all calls until a
    // destroy removes them.
    opened.clear();
    for (const auto& d : displays) {
      opened.push_back(d.label);
      live.insert(d.label);
    }
    opened_at = clock().monotonic();
    ++open_calls;
    changed.notify_all();
    // The labels are already in live at this point, so a failed opening leaves windows behind that
    // the caller has to destroy.
    if (open_error) return err(*open_error);
    return displays;
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    return live.count(label) > 0;
  }
  Status<std::string> make_selector_usable(const std::string& label) override {
    std::lock_guard lock(mutex);
    usable.push_back(label);
    return ok_status();
  }
  Status<std::string> focus_selector(const std::string& label) override {
    std::lock_guard lock(mutex);
    focused.push_back(label);
    changed.notify_all();
    return ok_status();
  }
  void destroy_windows_with_prefix(const std::string& prefix) override {
    // Run after the lock is released: the callback may come back into this fake, and the mutex
    // cannot be locked twice by one thread.
    std::function<void()> action;
    {
      std::lock_guard lock(mutex);
      destroyed.push_back(prefix);
      // rfind with position 0 tests for a prefix. erase returns the next iterator, so the loop
      // stays valid while it removes entries.
      for (auto it = live.begin(); it != live.end();)
        it = it->rfind(prefix, 0) == 0 ? live.erase(it) : std::next(it);
      // exchange empties the callback as it is taken, so it runs once. Calls from the test's own
      // thread are left out, which ties it to a closing made by the thread that runs the capture.
      if (on_destroy_from_other_thread && std::this_thread::get_id() != test_thread)
        action = std::exchange(on_destroy_from_other_thread, nullptr);
    }
    if (action) action();
  }
  // Read without the mutex, so a test may change main only while no capture is running.
  Result<MainWindowState, std::string> main_window_state() override { return main; }
  Status<std::string> hide_main() override {
    std::lock_guard lock(mutex);
    main_calls.push_back("hide");
    return ok_status();
  }
  Status<std::string> show_main() override { return ok_status(); }
  Status<std::string> set_capture_background_visibility(bool visible) override {
    std::lock_guard lock(mutex);
    main_calls.push_back(visible ? "background visible" : "background hidden");
    return ok_status();
  }

  // Waits (a safety bound only) until `n` openings, or a focus, happened.
  bool wait_for(const std::function<bool()>& done) {
    // The condition runs with the mutex held, so it must read the fields directly and not call a
    // method that locks. The 20 seconds are real time, not test clock time.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int open_calls = 0;
  std::optional<std::string> open_error;
  std::vector<std::string> opened;
  MonoInstant opened_at{};
  std::set<std::string> live;
  std::vector<std::string> usable;
  std::vector<std::string> focused;
  std::vector<std::string> destroyed;
  std::vector<std::string> main_calls;
  MainWindowState main{true, true, false};
  std::thread::id test_thread = std::this_thread::get_id();
  std::function<void()> on_destroy_from_other_thread;
};

class RecordingSound final : public CaptureSound {
 public:
  Status<std::string> play() override {
    ++plays;
    return ok_status();
  }
  std::atomic<int> plays{0};
};

class FrozenCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    // Installed before the manager is built and the commands are registered, so that the times
    // they take come from the clock the tests move.
    set_clock(clock_);
    sound_ = std::make_shared<RecordingSound>();
    set_capture_sound(sound_);
    capture_ = std::make_shared<MemoryDisplayCapture>(std::vector<DisplayInfo>{left_display(), right_display()});
    windows_ = std::make_shared<FakeWindows>();
    diagnostics_ = diag::CaptureDiagnostics::create(false, 14);

    FrozenCaptureHooks hooks;
    hooks.display_capture = capture_;
    // Tasks are only queued here. Frames are grabbed and the sound is played when a test calls
    // run_blocking, which fixes the moment of both. The lock is needed because the thread that
    // runs a capture can queue tasks too.
    hooks.spawn_blocking = [this](std::function<void()> task) {
      std::lock_guard lock(blocking_mutex_);
      blocking_.push_back(std::move(task));
    };
    // Delayed tasks are dropped, so nothing the manager schedules for later takes effect in these
    // tests.
    hooks.spawn_after = [](std::chrono::nanoseconds, std::function<void()>) {};
    hooks.destroy_windows_with_prefix = [w = windows_](const std::string& prefix) {
      w->destroy_windows_with_prefix(prefix);
    };
    manager_ = std::make_shared<FrozenCaptureManager>(std::move(hooks));
    AppSettings settings;
    settings.freeze_on_screenshot = true;
    settings.language = "de";
    settings.macos_hide_on_screenshot = true;
    apply_frozen_preferences(*manager_, settings);

    states_.manage(std::make_shared<ScreenshotClipboardIntent>());
    states_.manage(manager_);
    // The type is named so that the fake is registered as the interface and not under its own
    // class.
    states_.manage<FrozenSelectorWindows>(windows_);
    states_.manage(diagnostics_);
    register_frozen_capture_commands(registry_);
  }
  void TearDown() override {
    // Sound and clock are process-wide; left in place, they would carry over into the next test.
    set_capture_sound(nullptr);
    set_clock(nullptr);
  }

  // Acts as a window with the given label invoking a command: parses the arguments, looks up the
  // command's spec and its handler, and runs the handler on the calling thread. A command that
  // waits blocks the caller for as long, which is why captures go through capture_async.
  CommandResult call(std::string_view name, std::string_view args, const std::string& label) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    CallContext ctx(*spec, CallBody(parsed.ok() ? std::move(parsed).value() : json::Value()), {},
                    CallerInfo{label, true}, states_, nullptr);
    const CommandHandler* handler = registry_.find(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(ctx);
  }

  void run_blocking() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(blocking_mutex_);
      // The list is taken out under the lock and run without it, so a task may queue another one
      // without deadlock. That one waits for the next run_blocking.
      tasks = std::exchange(blocking_, {});
    }
    for (auto& task : tasks) task();
  }

  std::string latest_id() {
    auto& inner = *manager_->inner();
    PoisonLock lock(inner.latest_mutex);
    return inner.latest_capture_id.value_or("");
  }
  // Gives a shared owner, so a test can go on looking at a session after the manager has let go of
  // it.
  std::shared_ptr<FrozenCaptureSession> current() {
    auto& inner = *manager_->inner();
    PoisonLock lock(inner.current_mutex);
    return inner.current;
  }
  static FrozenPhase phase(FrozenCaptureSession& s) {
    PoisonLock lock(s.state_mutex);
    return s.state.phase;
  }
  // The index is the place of the display in the list: for id "7", frozen-capture-7-0 is the left
  // display and frozen-capture-7-1 the right one.
  static std::string label(const std::string& id, int index) { return "frozen-capture-" + id + "-" + std::to_string(index); }

  // A request whose frames are grabbed.
  std::string request() {
    EXPECT_TRUE(call("request_screenshot_capture", "{}", "main"));
    const std::string id = latest_id();
    run_blocking();
    return id;
  }

  std::future<CommandResult> capture_async(const std::string& id, bool background = false) {
    const std::string args = std::string(R"({"captureId":")") + id + R"(","rendererInstanceId":"renderer-1","backgroundMain":)" +
                             (background ? "true" : "false") + "}";
    // The launch policy forces a thread. A deferred call would not start before get, and the
    // selectors would never open for the test to answer them.
    return std::async(std::launch::async, [this, args] { return call("capture_frozen_screenshot", args, "main"); });
  }

  bool wait_opened(int calls) {
    // open_calls adds up over the whole test, so a second capture has to be awaited with 2, not 1.
    return windows_->wait_for([&] { return windows_->open_calls >= calls; });
  }
  bool wait_focused(std::size_t n) {
    return windows_->wait_for([&] { return windows_->focused.size() >= n; });
  }

  // A capture presenting its selectors to the user: both ready, released and focused.
  struct Presenting {
    std::string id;
    std::future<CommandResult> answer;
  };
  Presenting present(bool background = false) {
    Presenting p{request(), {}};
    // Both counts are taken before the capture starts, so that present can be used several times
    // in a test and still waits for the new opening and focus, not for earlier ones.
    const std::size_t focused_before = windows_->focused.size();
    const int opened_before = windows_->open_calls;
    p.answer = capture_async(p.id, background);
    EXPECT_TRUE(wait_opened(opened_before + 1));
    EXPECT_TRUE(call("frozen_capture_selector_ready", "{}", label(p.id, 0)));
    EXPECT_TRUE(call("frozen_capture_selector_ready", "{}", label(p.id, 1)));
    // Focus comes after both reports, on the capture's thread; the tests rely on the main window
    // having been dealt with by then.
    EXPECT_TRUE(wait_focused(focused_before + 1));
    return p;
  }

  // Moves the test clock until the answer arrives.
  CommandResult answer_moving_clock(std::future<CommandResult>& answer, std::chrono::milliseconds step) {
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_->advance(step);
    // Ready by now, so get does not block. With a step of 100 ms the loop needs about 150 rounds
    // to cover 15 seconds, each taking about a millisecond of real time.
    return answer.get();
  }

  static std::vector<std::uint8_t> bytes_of(const CommandResult& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // An empty vector stands for an answer without usable bytes. In a good answer byte 0 is the
    // kind and, for an image, the PNG follows.
    if (!r || !r->is_bytes()) return {};
    return r->bytes_value();
  }

  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<RecordingSound> sound_;
  std::shared_ptr<MemoryDisplayCapture> capture_;
  std::shared_ptr<FakeWindows> windows_;
  std::shared_ptr<diag::CaptureDiagnostics> diagnostics_;
  std::shared_ptr<FrozenCaptureManager> manager_;
  StateRegistry states_;
  CommandRegistry registry_;
  std::mutex blocking_mutex_;
  std::vector<std::function<void()>> blocking_;
};

TEST_F(FrozenCommandsTest, WholeFlowAnswersTheRegionAsPng) {
  const std::string id = request();
  auto ready = call("await_frozen_capture_ready", R"({"captureId":")" + id + "\"}", "main");
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::to_compact(*ready), "true");

  auto answer = capture_async(id);
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(windows_->opened, (std::vector<std::string>{label(id, 0), label(id, 1)}));

  auto context = call("get_frozen_capture_context", "{}", label(id, 1));
  ASSERT_TRUE(context);
  EXPECT_EQ(json::to_compact(*context),
            R"({"captureId":")" + id +
                R"(","display":{"id":"x11:HDMI-1","originX":16,"originY":0,"width":8,"height":6,"scaleFactor":2.0,)"
                R"("name":"Primary Display","primary":true},"language":"de","nativePreview":true})");

  // Nothing is released to the user before every selector is ready; reporting twice counts once.
  ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 1)));
  ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 1)));
  {
    std::lock_guard lock(windows_->mutex);
    EXPECT_TRUE(windows_->usable.empty());
  }
  ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 0)));
  ASSERT_TRUE(wait_focused(1));
  {
    std::lock_guard lock(windows_->mutex);
    // Released in display order, although selector 1 reported first.
    EXPECT_EQ(windows_->usable, (std::vector<std::string>{label(id, 0), label(id, 1)}));
    // Focus goes to index 1, the primary display, and to no other.
    EXPECT_EQ(windows_->focused, (std::vector<std::string>{label(id, 1)}));
    EXPECT_EQ(windows_->main_calls, (std::vector<std::string>{"hide"}));
  }
  {
    auto session = current();
    PoisonLock lock(session->state_mutex);
    EXPECT_EQ(session->state.main_window_action, MainWindowAction::Hidden);
    EXPECT_EQ(session->state.renderer_instance_id, std::optional<std::string>("renderer-1"));
  }

  // The region counts from the corner of the selector's own display, in its pixels: the 16 pixels
  // of desktop offset are not added, and x 2 to 5 and y 1 to 5 lie inside 8 × 6.
  auto confirmed = call("confirm_frozen_capture", R"({"region":{"x":2,"y":1,"width":3,"height":4}})", label(id, 1));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->is_null());

  // get returns when the capture's thread has finished, so the state below can be read without
  // racing it.
  const auto bytes = bytes_of(answer.get());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], kAnswerImage);
  auto decoded = image::decode(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()), image::Format::Png);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 4u);
  EXPECT_EQ(decoded->data, MemoryDisplayCapture::pattern_frame(right_display(), 2, 1, 3, 4).pixels);

  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(windows_->live.empty());
  EXPECT_EQ(sound_->plays.load(), 0);
  run_blocking();  // the sound goes to the blocking pool
  EXPECT_EQ(sound_->plays.load(), 1);
}

TEST_F(FrozenCommandsTest, BackgroundMainGoesThroughTheCaptureBackgroundOperation) {
  // The three flags of main mean that the window exists, is visible and is minimized, as the rows
  // show. Only one that is visible and not minimized is touched, and background then chooses
  // between the two ways.
  struct Case {
    const char* name;
    MainWindowState main;
    bool background;
    std::vector<std::string> calls;
    MainWindowAction action;
  };
  const Case cases[] = {
      {"visible, hidden", {true, true, false}, false, {"hide"}, MainWindowAction::Hidden},
      {"visible, background", {true, true, false}, true, {"background hidden"}, MainWindowAction::Background},
      {"minimized stays", {true, true, true}, false, {}, MainWindowAction::None},
      {"invisible stays", {true, false, false}, true, {}, MainWindowAction::None},
      {"no main window", {false, false, false}, false, {}, MainWindowAction::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_->main = c.main;
    windows_->main_calls.clear();
    auto p = present(c.background);
    {
      auto session = current();
      PoisonLock lock(session->state_mutex);
      EXPECT_EQ(session->state.main_window_action, c.action);
    }
    EXPECT_EQ(windows_->main_calls, c.calls);
    ASSERT_TRUE(call("cancel_frozen_capture", R"({"failed":false})", label(p.id, 0)));
    // Waiting for the answer also ends this row's capture before the next one changes main.
    EXPECT_EQ(bytes_of(p.answer.get()), std::vector<std::uint8_t>{kAnswerEmpty});
  }
}

TEST_F(FrozenCommandsTest, AnswersWithoutAnImage) {
  // Cancelled while latest: 0, and the windows are gone at once.
  {
    auto p = present();
    ASSERT_TRUE(call("cancel_frozen_capture", "{}", label(p.id, 1)));
    EXPECT_TRUE(windows_->live.empty());
    EXPECT_EQ(bytes_of(p.answer.get()), std::vector<std::uint8_t>{kAnswerEmpty});
    EXPECT_EQ(current(), nullptr);
  }
  // Cancelled because the preview failed: the failure reaches the main window.
  {
    auto p = present();
    ASSERT_TRUE(call("cancel_frozen_capture", R"({"failed":true})", label(p.id, 0)));
    auto r = p.answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPreviewFailed);
  }
  // A newer request while the capture waits: 3, quietly.
  {
    auto p = present();
    // Supersedes the waiting capture, which wakes and answers without any move of the clock.
    request();
    EXPECT_EQ(bytes_of(p.answer.get()), std::vector<std::uint8_t>{kAnswerStale});
    EXPECT_NE(current(), nullptr);  // the newer session stays
  }
  // A capture that is no longer the latest: 3 at once, no window opened.
  {
    const std::string old_id = request();
    request();
    const int opened = windows_->open_calls;
    // get can follow at once: a stale capture does not wait for selectors, so no one has to answer
    // it.
    EXPECT_EQ(bytes_of(capture_async(old_id).get()), std::vector<std::uint8_t>{kAnswerStale});
    EXPECT_EQ(windows_->open_calls, opened);
    auto ready = call("await_frozen_capture_ready", R"({"captureId":")" + old_id + "\"}", "main");
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::to_compact(*ready), "false");
  }
}

TEST_F(FrozenCommandsTest, ImageOfACaptureSupersededAfterTheConfirmAnswersTwo) {
  auto p = present();
  // The capture's own closing of the windows happens after the result was taken; a request made
  // right then leaves the image to a capture that is no longer the latest.
  windows_->on_destroy_from_other_thread = [this] {
    start_screenshot_capture(*manager_, states_, *diagnostics_, diag::CaptureMode::Region, std::nullopt, std::nullopt,
                             false);
  };
  // Made on the test's thread, so a closing done by this call does not set off the callback; the
  // one done by the capture's thread does.
  ASSERT_TRUE(call("confirm_frozen_capture", R"({"region":[0,0,4,4]})", label(p.id, 0)));
  const auto bytes = bytes_of(p.answer.get());
  ASSERT_FALSE(bytes.empty());
  // The image is still delivered, and its kind alone tells the receiver that a newer capture
  // exists.
  EXPECT_EQ(bytes[0], kAnswerStaleImage);
  auto decoded = image::decode(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()), image::Format::Png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, MemoryDisplayCapture::pattern_frame(left_display(), 0, 0, 4, 4).pixels);
}

TEST_F(FrozenCommandsTest, RegionEdgesReachTheWaitingCapture) {
  struct Case {
    const char* name;
    const char* region;
    bool accepted;
  };
  // Display 0 is 16 × 12 pixels.
  const Case cases[] = {
      {"whole display", "[0,0,16,12]", true},
      {"one pixel wider", "[0,0,17,12]", false},
      {"one pixel taller", R"({"x":0,"y":0,"width":16,"height":13})", false},
      {"zero width", "[3,3,0,2]", false},
      {"zero height", "[3,3,2,0]", false},
      {"x + width past 2^32 - 1", "[1,0,4294967295,1]", false},
      {"y + height past 2^32 - 1", "[0,4294967295,1,1]", false},
  };
  // Equality is allowed, 0 + 16 on a width of 16, and 17 is not. In the last two rows the sum is
  // 2^32, which wraps to 0 in 32 bits and would pass a plain comparison with the display's size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = present();
    auto confirmed = call("confirm_frozen_capture", std::string(R"({"region":)") + c.region + "}", label(p.id, 0));
    // A well-formed region is accepted by the command even when it is empty or leaves the display;
    // the refusal reaches the waiting capture instead and ends it.
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_TRUE(confirmed->is_null());
    auto r = p.answer.get();
    if (c.accepted) {
      const auto bytes = bytes_of(r);
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], kAnswerImage);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kFrozenInvalidRegion);
    }
  }
}

TEST_F(FrozenCommandsTest, MalformedRegionIsRefusedAndChangesNothing) {
  struct Case {
    const char* region;
    const char* ends_with;  // of the decoder's text
  };
  // The width 4294967296 is 2^32, one past the largest 32-bit value, and so fails in decoding,
  // before any check against the display.
  const Case cases[] = {
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {"[1,2,3]", ""},
      {"[1,2,3,4,5]", ""},
      {R"({"x":-1,"y":2,"width":3,"height":4})", ""},
      {R"({"x":1,"y":2.5,"width":3,"height":4})", ""},
      {R"({"x":1,"y":2,"width":4294967296,"height":4})", ""},
      {R"("0,0,4,4")", "struct FrozenRegion"},
      {"null", "struct FrozenRegion"},
  };
  // One capture serves every row, since a refused call must not use it up.
  auto p = present();
  auto session = current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    auto r = call("confirm_frozen_capture", std::string(R"({"region":)") + c.region + "}", label(p.id, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("invalid args `region` for command `confirm_frozen_capture`", 0), 0u)
        << r.error();
    EXPECT_TRUE(r.error().text().ends_with(c.ends_with)) << r.error();
    EXPECT_EQ(phase(*session), FrozenPhase::Presenting);
    EXPECT_EQ(windows_->live.size(), 2u);
  }
  // The capture is still whole: a good region still goes through.
  ASSERT_TRUE(call("confirm_frozen_capture", R"({"region":{"x":0,"y":0,"width":2,"height":2}})", label(p.id, 0)));
  // at throws on an empty answer, where an index would read past the end.
  EXPECT_EQ(bytes_of(p.answer.get()).at(0), kAnswerImage);
}

TEST_F(FrozenCommandsTest, WrongCallersAreRefusedAndChangeNothing) {
  const std::string id = request();
  auto answer = capture_async(id);
  ASSERT_TRUE(wait_opened(1));
  // Just one of the two selectors reports, so the capture keeps waiting while the calls below are
  // made, and selector 1 can serve as the one not ready.
  ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 0)));
  auto session = current();

  struct Case {
    const char* command;
    std::string args;
    std::string caller;
    std::string_view text;
  };
  const std::string capture_args = R"({"captureId":")" + id + R"(","rendererInstanceId":"renderer-1"})";
  const Case cases[] = {
      {"await_frozen_capture_ready", R"({"captureId":")" + id + "\"}", label(id, 0), kMainRendererRequired},
      {"capture_frozen_screenshot", capture_args, "settings", kMainRendererRequired},
      {"get_frozen_capture_context", "{}", "main", kExpired},
      {"read_frozen_capture_preview", "{}", "main", kExpired},
      {"frozen_capture_selector_ready", "{}", "frozen-capture-older-0", kExpired},
      {"cancel_frozen_capture", "{}", "main", kExpired},
      {"confirm_frozen_capture", R"({"region":[0,0,1,1]})", "main", kExpired},
      // A selector that has not reported ready cannot confirm yet.
      {"confirm_frozen_capture", R"({"region":[0,0,1,1]})", label(id, 1), kExpired},
      // The selector commands never read the preview.
      {"read_frozen_capture_preview", "{}", label(id, 0), kUsesNativePreview},
      // The same capture claimed a second time.
      {"capture_frozen_screenshot", capture_args, "main", kExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.caller);
    auto r = call(c.command, c.args, c.caller);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // phase locks state_mutex itself, so it has to be called before the lock below is taken.
    EXPECT_EQ(phase(*session), FrozenPhase::Presenting);
    PoisonLock lock(session->state_mutex);
    EXPECT_EQ(session->state.ready_selectors, (std::unordered_set<std::string>{label(id, 0)}));
    EXPECT_EQ(session->state.result, FrozenResult::pending());
  }
  // A selector that has reported may cancel before the others are ready.
  ASSERT_TRUE(call("cancel_frozen_capture", "{}", label(id, 0)));
  EXPECT_EQ(bytes_of(answer.get()), std::vector<std::uint8_t>{kAnswerEmpty});
}

TEST_F(FrozenCommandsTest, SelectorsGetFifteenSecondsToReport) {
  // Within the limit the capture goes on.
  {
    const std::string id = request();
    auto answer = capture_async(id);
    ASSERT_TRUE(wait_opened(1));
    ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 0)));
    // One tenth of a second short of the 15 second limit.
    clock_->advance(std::chrono::milliseconds(14'900));
    ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 1)));
    ASSERT_TRUE(wait_focused(1));
    ASSERT_TRUE(call("cancel_frozen_capture", "{}", label(id, 0)));
    EXPECT_EQ(bytes_of(answer.get()), std::vector<std::uint8_t>{kAnswerEmpty});
  }
  // One selector never reports: the capture fails and every selector window goes.
  {
    const std::string id = request();
    auto answer = capture_async(id);
    // 2 because the first block's opening is counted too.
    ASSERT_TRUE(wait_opened(2));
    ASSERT_TRUE(call("frozen_capture_selector_ready", "{}", label(id, 0)));
    const MonoInstant opened_at = windows_->opened_at;
    auto r = answer_moving_clock(answer, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSelectorTimeout);
    // A lower bound, since the clock moves in steps and may be past the limit before the capture's
    // thread answers.
    EXPECT_GE(clock_->monotonic() - opened_at, kSelectorReadyWait);
    EXPECT_TRUE(windows_->live.empty());
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(windows_->focused.size(), 1u);  // only the first capture's
  }
}

TEST_F(FrozenCommandsTest, SelectionEndsAfterSixHundredSeconds) {
  {
    auto p = present();
    // One second before the limit of 600, so the confirm still counts.
    clock_->advance(std::chrono::seconds(599));
    ASSERT_TRUE(call("confirm_frozen_capture", R"({"region":[0,0,1,1]})", label(p.id, 0)));
    EXPECT_EQ(bytes_of(p.answer.get()).at(0), kAnswerImage);
  }
  {
    auto p = present();
    const MonoInstant presented_at = clock_->monotonic();
    // Steps of 2 seconds bring the clock to 600 in 300 rounds.
    auto r = answer_moving_clock(p.answer, std::chrono::seconds(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kExpired);
    EXPECT_GE(clock_->monotonic() - presented_at, kSelectionWait);
    EXPECT_TRUE(windows_->live.empty());
    EXPECT_EQ(current(), nullptr);
  }
}

TEST_F(FrozenCommandsTest, FailedSelectorOpeningEndsTheCaptureWithItsText) {
  windows_->open_error = "window build failed";
  const std::string id = request();
  // No selector reports and the clock stays still: the error from the opening ends the capture
  // directly.
  auto r = capture_async(id).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window build failed");
  EXPECT_TRUE(windows_->live.empty());
  EXPECT_EQ(current(), nullptr);
}

}  // namespace
}  // namespace tova::frozen
