// The main window's control over the in-memory window host: restoring and hiding "main", close
// requests by label, keeping "main" above others, showing it behind others, the launch argument,
// the shortcut repair's one-at-a-time rule and its schedule, and the six commands.
#include "shell/window_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/runtime.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/memory_window_host.h"
#include "support/dispatch.h"

namespace tova {
namespace {

// Gives each test a fresh in-memory host with a window "main" already open, and records the names
// of the events sent meanwhile. The mutex guards that list, so it can be read while a listener
// call adds to it.
class WindowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are global, not part of the fixture, so they are cleared before and after each
    // test; one left set would go on referring to another test's local variables.
    set_window_control_hooks({});
    ASSERT_TRUE(windows_.open_window({.label = "main"}));
    listener_ = events().add_listener([this](std::string_view name, const json::Value&, std::string_view) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::string(name));
    });
  }
  void TearDown() override {
    // The listener holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    events().remove_listener(listener_);
    set_window_control_hooks({});
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Returns a copy of the window's state at this moment, so it is called again after each
  // operation. The window must exist, as the lookup is not checked.
  MemoryWindow main() { return *windows_.window("main"); }

  MemoryWindowHost windows_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::uint64_t listener_ = 0;
};

TEST_F(WindowControlTest, RestoreUnminimisesShowsAndFocusesAfterTellingThePage) {
  // The window is both minimised and hidden first, so restoring has to undo the two together.
  ASSERT_TRUE(windows_.minimize("main"));
  ASSERT_TRUE(windows_.hide("main"));
  ASSERT_TRUE(restore_main_window(windows_));
  EXPECT_FALSE(main().minimized);
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
  // The whole list is compared, so an extra event or a repeated one would fail as well.
  EXPECT_EQ(seen(), std::vector<std::string>{"main-window-restoring"});

  ASSERT_TRUE(find_and_hide_main_window(windows_));
  EXPECT_FALSE(main().visible);

  // A host without any window makes all three functions answer with an error instead of doing
  // nothing silently.
  MemoryWindowHost empty;
  EXPECT_EQ(restore_main_window(empty).error(), "Main window not found");
  EXPECT_EQ(find_and_hide_main_window(empty).error(), "Main window not found");
  EXPECT_EQ(set_main_window_topmost(empty, true).error(), "Main window not found");
}

TEST_F(WindowControlTest, CloseRequestsByLabel) {
  std::vector<std::string> frozen, scroll;
  WindowControlHooks hooks;
  hooks.close_frozen_capture_window = [&](const std::string& l) { frozen.push_back(l); };
  hooks.close_scroll_capture_window = [&](const std::string& l) { scroll.push_back(l); };
  set_window_control_hooks(hooks);
  windows_.set_close_request_handler([this](const std::string& label) { return handle_close_request(windows_, label); });

  struct Case {
    std::string label;
    bool stays_open;
  };
  // The frozen capture's window stays open and only its hook is called, while the scroll capture's
  // window closes and its hook is told too. The label with "-extra" closes like any other window
  // and must not reach the hook.
  const std::vector<Case> cases = {
      {"main", true},
      {"frozen-capture-c1-0", true},
      {"scroll-capture-hud", false},
      {"scroll-capture-hud-extra", false},  // only the six exact labels belong to a scroll capture
      {"settings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // SetUp has already opened "main", so only the other labels are opened here.
    if (c.label != "main") ASSERT_TRUE(windows_.open_window({.label = c.label}));
    ASSERT_TRUE(windows_.request_close(c.label));
    EXPECT_EQ(windows_.has_window(c.label), c.stays_open);
  }
  // "main" stays open but hidden.
  EXPECT_FALSE(main().visible);
  EXPECT_EQ(frozen, std::vector<std::string>{"frozen-capture-c1-0"});
  EXPECT_EQ(scroll, std::vector<std::string>{"scroll-capture-hud"});
}

TEST_F(WindowControlTest, TopmostAndBackgroundVisibility) {
  // Being optional, it tells a hook that was never called from one called with false.
  std::optional<bool> mark;
  WindowControlHooks hooks;
  hooks.set_tray_topmost_mark = [&](bool on) { mark = on; };
  set_window_control_hooks(hooks);
  ASSERT_TRUE(set_main_window_topmost(windows_, true));
  EXPECT_TRUE(main().keep_above);
  EXPECT_EQ(mark, true);
  ASSERT_TRUE(set_main_window_topmost(windows_, false));
  EXPECT_FALSE(main().keep_above);
  EXPECT_EQ(mark, false);

  // The second argument names the window that asks. A request from any window but "main" is
  // refused, and the window that asked stays as it was.
  ASSERT_TRUE(windows_.open_window({.label = "other"}));
  EXPECT_EQ(set_main_window_background_visibility(windows_, "other", false).error(), "capture requires main renderer");
  EXPECT_TRUE(windows_.window("other")->visible);

  // "main" is given the focus first, so the last check does not hold merely because it never had
  // it.
  ASSERT_TRUE(windows_.focus("main"));
  ASSERT_TRUE(set_main_window_background_visibility(windows_, "main", false));
  EXPECT_FALSE(main().visible);
  ASSERT_TRUE(set_main_window_background_visibility(windows_, "main", true));
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().behind);
  EXPECT_FALSE(main().focused);
}

TEST(StartupLaunch, LooksForTheExactArgument) {
  EXPECT_TRUE(is_startup_launch({"/usr/bin/tovaline", "--data-dir", "/d", "--startup"}));
  EXPECT_FALSE(is_startup_launch({"/usr/bin/tovaline"}));
  // The argument must match as a whole: neither a longer form with a value nor the word without
  // its dashes counts.
  EXPECT_FALSE(is_startup_launch({"--startup=1", "startup"}));
}

// A repair runs once at a time, walks its schedule while the registration keeps failing or is
// skipped, and stops at the first success.
TEST(ShortcutRepair, OneAtATimeThroughItsSchedule) {
  Runtime runtime(2);
  RuntimeFlags flags;
  std::mutex m;
  std::condition_variable cv;
  // The first pause blocks until this is set, so the first repair is certainly still running when
  // the second is asked for. Once it is true, the later pauses return at once and the test does
  // not wait out the real times.
  bool release = false;
  std::vector<std::chrono::milliseconds> slept;
  std::atomic<int> attempts{0};
  // The first two answers make the repair go on and the third ends it, so three attempts are
  // expected out of a schedule of five. An attempt beyond these would get a default answer and
  // show up in the count.
  std::vector<ShortcutRefresh> answers = {
      {ShortcutRefresh::Outcome::Failed, "first"},
      {ShortcutRefresh::Outcome::SkippedWhileRecording, ""},
      {ShortcutRefresh::Outcome::Applied, ""},
  };
  WindowControlHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    slept.push_back(d);
    cv.wait(lock, [&] { return release; });
  };
  hooks.refresh_shortcut_registration = [&] {
    const int n = attempts++;
    return n < static_cast<int>(answers.size()) ? answers[n] : ShortcutRefresh{};
  };
  set_window_control_hooks(hooks);

  schedule_shortcut_repair(flags, runtime, true);
  // Read straight after the call, so the flag has to be raised by the call itself and not later by
  // the task.
  EXPECT_TRUE(flags.shortcut_repair.load());
  // A second request while the first runs starts nothing.
  schedule_shortcut_repair(flags, runtime, false);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(flags.shortcut_repair.load());
  EXPECT_EQ(attempts.load(), 3);
  using std::chrono::milliseconds;
  // One pause comes before each attempt, the first included. The schedule's last two entries are
  // not reached after the success.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(250), milliseconds(1000), milliseconds(3000)}));

  // Later repairs try once, at once.
  EXPECT_EQ(shortcut_repair_schedule(false), std::vector<milliseconds>{milliseconds(0)});
  EXPECT_EQ(shortcut_repair_schedule(true).size(), 5u);
  // The runtime is stopped before the hooks are cleared and the locals go, since its tasks use
  // both.
  runtime.shutdown();
  set_window_control_hooks({});
}

TEST(ShortcutRepair, ShutDownEndsItsPauseWithoutAnotherAttempt) {
  Runtime runtime(2);
  RuntimeFlags flags;
  std::atomic<int> attempts{0};
  WindowControlHooks hooks;  // real pauses: 250 ms, 1 s, 3 s, 10 s, 30 s
  hooks.refresh_shortcut_registration = [&] {
    ++attempts;
    return ShortcutRefresh{ShortcutRefresh::Outcome::Failed, "still taken"};
  };
  set_window_control_hooks(hooks);

  // The stop comes before the repair is scheduled, so the outcome does not depend on timing: the
  // first pause of 250 ms ends early and no attempt follows, yet the flag is lowered again.
  stop_shortcut_repairs(flags);
  schedule_shortcut_repair(flags, runtime, true);
  // Without the stop the schedule would run for 44 s.
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(flags.shortcut_repair.load());
  EXPECT_EQ(attempts.load(), 0);
  runtime.shutdown();
  set_window_control_hooks({});
}

TEST(WindowCommands, AnswerThroughTheDispatcher) {
  CommandRegistry registry;
  register_window_commands(registry);
  StateRegistry states;
  // Managed while still empty, so the commands can be registered and called before there is a
  // window host; attach supplies the host later.
  auto shell = std::make_shared<ShellWindows>();
  states.manage(shell);
  states.manage(std::make_shared<LaunchArguments>(LaunchArguments{{"x", "--startup"}}));
  Runtime runtime(2);
  Dispatcher dispatcher(registry, states, runtime);
  auto call = [&](const std::string& name, const char* body = "{}") {
    return testing::call_and_wait(dispatcher, name, json::parse(body).value());
  };

  // Before the windows exist.
  EXPECT_EQ(call("show_main_window").error().text(), "Main window not found");

  MemoryWindowHost windows;
  ASSERT_TRUE(windows.open_window({.label = "main"}));
  shell->attach(&windows);
  ASSERT_TRUE(call("hide_main_window"));
  EXPECT_FALSE(windows.window("main")->visible);
  ASSERT_TRUE(call("show_main_window"));
  EXPECT_TRUE(windows.window("main")->visible);
  ASSERT_TRUE(call("set_topmost", R"({"topmost":true})"));
  EXPECT_TRUE(windows.window("main")->keep_above);
  // A text where a boolean belongs is refused, and the setting made just before stays in force.
  EXPECT_FALSE(call("set_topmost", R"({"topmost":"yes"})"));
  EXPECT_TRUE(windows.window("main")->keep_above);
  ASSERT_TRUE(call("set_capture_background_visibility", R"({"visible":true})"));
  EXPECT_TRUE(windows.window("main")->behind);
  EXPECT_EQ(*call("is_startup_launch"), json::Value(true));
  EXPECT_EQ(*call("get_administrator_status"), json::Value(false));
  // Stopped while the window host still exists, because the shell state holds only a pointer to
  // it.
  runtime.shutdown();
}

}  // namespace
}  // namespace tova
