// The setup hook's order and its one fatal failure, the main window at setup, and the first
// finished load of the main page.
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "global_shortcuts/registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/memory_global_shortcuts.h"
#include "platform/memory_window_host.h"
#include "shell/window_control.h"
#include "support/scratch.h"

namespace tova {
namespace {

// Fixture for tests that call setup_application and handle_main_page_load directly. Hooks,
// shortcut backend and pinned settings are set through free functions or a lock and not through
// members, so they outlive a test unless TearDown puts them back. The shared pointers kept here
// are the same objects that states_ manages, which lets a test change flags or launch arguments
// between calls.
class SetupTest : public ::testing::Test {
 protected:
  std::shared_ptr<ShortcutRegistry> registry_ = std::make_shared<ShortcutRegistry>();
  std::shared_ptr<MemoryGlobalShortcuts> backend_ = std::make_shared<MemoryGlobalShortcuts>();
  void SetUp() override {
    set_setup_hooks({});
    states_.manage(std::make_shared<RuntimeFlags>());
    states_.manage(registry_);
    install_global_shortcut_backend(backend_);
    states_.manage(launch_);
    ASSERT_TRUE(windows_.open_window({.label = "main"}));
    // Main starts hidden, so a test that later finds it visible knows that the page load showed
    // it.
    ASSERT_TRUE(windows_.hide("main"));
    // handle_main_page_load takes no settings argument; the tests feed it through the pinned
    // settings, here with defaults.
    pin(AppSettings{});
  }
  void TearDown() override {
    set_setup_hooks({});
    install_global_shortcut_backend(nullptr);
    PinnedSettingsWriteLock lock;
    lock.clear();
    // steps_ and windows_ are declared after runtime_ and so destroyed before it; the runtime is
    // shut down here, while they still exist.
    runtime_.shutdown();
  }
  static void pin(AppSettings settings) {
    PinnedSettingsWriteLock lock;
    lock.pin(std::move(settings));
  }
  // Every hook records its name; the tray and the menu answer `tray` and `menu`.
  SetupHooks recording_hooks(Status<> tray = ok_status(), Status<> menu = ok_status()) {
    // The notifications hook stays unset; the test that needs it adds its own. steps_ has no mutex
    // and is read as soon as setup_application returns, so the order check relies on these hooks
    // having run by then.
    SetupHooks h;
    auto note = [this](const char* name) { return [this, name] { steps_.push_back(name); }; };
    h.privacy_activity_thread = note("privacy-activity");
    h.privacy_background_scan = note("privacy-scan");
    h.markdown_mirror = note("mirror");
    h.automation_endpoint = note("automation");
    h.lan_temporary_cache = note("lan-cache");
    // The answer is captured by value because the parameter is gone once recording_hooks has
    // returned, while the hook runs later.
    h.tray = [this, tray](const std::string& language) {
      steps_.push_back("tray:" + language);
      return tray;
    };
    h.app_menu = [this, menu](const std::string& language) {
      steps_.push_back("menu:" + language);
      return menu;
    };
    h.clipboard_collection = [this](const AppSettings&) { steps_.push_back("clipboard"); };
    h.global_shortcuts = [this](const AppSettings&) {
      steps_.push_back("shortcuts");
      return ok_status();
    };
    return h;
  }

  StateRegistry states_;
  std::shared_ptr<LaunchArguments> launch_ = std::make_shared<LaunchArguments>();
  Runtime runtime_{2};
  MemoryWindowHost windows_;
  std::vector<std::string> steps_;
};

TEST_F(SetupTest, StepsRunInOrderAndOnlyTheTrayOrMenuEndTheStart) {
  set_setup_hooks(recording_hooks());
  SetupContext context;
  context.settings.language = "en_US";
  ASSERT_TRUE(setup_application(states_, runtime_, windows_, context));
  // The whole list is compared, so a missing, repeated or swapped step fails. The language from
  // the settings reaches the tray and the menu unchanged, hence "tray:en_US".
  EXPECT_EQ(steps_, (std::vector<std::string>{"privacy-activity", "privacy-scan", "mirror", "automation",
                                              "lan-cache", "tray:en_US", "menu:en_US", "clipboard", "shortcuts"}));
  EXPECT_EQ(windows_.window("main")->centred, 1);

  // Emptied before each further run, so that back() names the last step of that run alone.
  steps_.clear();
  set_setup_hooks(recording_hooks(err(std::string("no tray"))));
  auto failed = setup_application(states_, runtime_, windows_, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no tray");
  // The failing tray is the last entry: menu, clipboard and shortcuts were not reached.
  EXPECT_EQ(steps_.back(), "tray:en_US");

  steps_.clear();
  set_setup_hooks(recording_hooks(ok_status(), err(std::string("no menu"))));
  EXPECT_EQ(setup_application(states_, runtime_, windows_, context).error(), "no menu");
  // Here the tray succeeds and the menu fails, so the run ends one step later and still before the
  // clipboard.
  EXPECT_EQ(steps_.back(), "menu:en_US");
}

// The notification check waits on the session bus: it runs on the blocking pool, the setup does not
// wait for it, and its failure is one line on standard error.
TEST_F(SetupTest, NotificationCheckRunsOnTheBlockingPoolAndTheStartGoesOnWithoutIt) {
  std::mutex mutex;
  std::condition_variable cv;
  bool setup_done = false;
  std::optional<std::thread::id> check_thread;
  SetupHooks h = recording_hooks();
  // The hook captures locals of this test by reference, so the pool has to be idle before the test
  // ends. If setup_done does not come within ten seconds the hook answers ok, nothing is printed,
  // and the comparison of the printed line fails: a setup that waits shows up as a failed test,
  // not as a hang.
  h.notifications = [&]() -> Status<> {
    std::unique_lock lock(mutex);
    check_thread = std::this_thread::get_id();
    cv.notify_all();
    // Held until the setup has returned: a setup that waited for the check would never return.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return setup_done; })) return ok_status();
    return err(std::string("No desktop notification service is running on the session bus"));
  };
  set_setup_hooks(h);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_application(states_, runtime_, windows_, SetupContext{}));
  {
    // The flag changes under the mutex, so the waiting check cannot miss the wake-up between
    // testing the flag and going to sleep.
    std::unique_lock lock(mutex);
    setup_done = true;
    cv.notify_all();
  }
  EXPECT_EQ(steps_.back(), "shortcuts");  // every later step ran meanwhile
  // The line is printed from the pool, so the capture is read only after the pool is idle. This
  // also makes it fine to read check_thread below without the lock.
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(check_thread.has_value());
  EXPECT_NE(*check_thread, std::this_thread::get_id());
  EXPECT_EQ(printed, "notification initialization failed: No desktop notification service is running on the session bus\n");

  // A check that succeeds prints nothing.
  h.notifications = [] { return ok_status(); };
  set_setup_hooks(h);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_application(states_, runtime_, windows_, SetupContext{}));
  // Without this wait a line printed late would be missed and the empty comparison would pass for
  // the wrong reason.
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A failed registration does not fail the setup: setup_application still succeeds, and the repair
// runs afterwards on the runtime.
TEST_F(SetupTest, FailedShortcutRegistrationSchedulesOneRepair) {
  SetupHooks h;
  h.global_shortcuts = [](const AppSettings&) { return Status<>(err(std::string("grab failed"))); };
  set_setup_hooks(h);
  WindowControlHooks wh;
  // Atomic because the refresh hook may run on a runtime thread while the test thread reads the
  // count.
  std::atomic<int> refreshes{0};
  // A sleep that returns at once keeps the repair's delays out of the test's running time.
  wh.sleep = [](std::chrono::milliseconds) {};
  wh.refresh_shortcut_registration = [&] {
    ++refreshes;
    return ShortcutRefresh{};
  };
  set_window_control_hooks(wh);
  ASSERT_TRUE(setup_application(states_, runtime_, windows_, SetupContext{}));
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(refreshes.load(), 1);  // the first attempt of the repair succeeded
  // TearDown does not reset these hooks, and the refresh hook refers to a local of this test, so
  // they are cleared here, after the pool has gone idle.
  set_window_control_hooks({});
}

// The registration's outcome goes to the capture event log the setup has just started.
TEST_F(SetupTest, ShortcutRegistrationIsRecordedInTheCaptureLog) {
  testing::ScratchDir logs;
  auto capture = diag::CaptureDiagnostics::create(true, 14);
  // Managed before the setup runs, because setup_application receives the capture object only
  // through states_.
  states_.manage(capture);
  SetupHooks h;
  h.global_shortcuts = [](const AppSettings&) { return Status<>(err(std::string("grab failed"))); };
  set_setup_hooks(h);
  WindowControlHooks wh;
  wh.sleep = [](std::chrono::milliseconds) {};
  set_window_control_hooks(wh);
  SetupContext context;
  context.log_folder = logs.path();
  context.settings.screenshot_shortcut_enabled = true;
  ASSERT_TRUE(setup_application(states_, runtime_, windows_, context));
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  // The writer is stopped before the folder is read, so the files are not read while lines may
  // still be on their way.
  diag::stop_capture_log_writer(*capture);
  std::string written;
  // All files are joined, so the test does not depend on how the log names or splits them.
  for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
    written += testing::read_file(entry.path());
  EXPECT_NE(written.find(R"("stage":"shortcut_registration_failed")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("outcome":"error")"), std::string::npos);
  EXPECT_NE(written.find(R"("screenshotShortcutEnabled":true)"), std::string::npos);
  set_window_control_hooks({});
}

// Main stays hidden only when the startup argument and the setting are both present; either one
// alone still shows it.
TEST_F(SetupTest, StartHiddenKeepsMainHiddenThroughTheFirstLoad) {
  struct Case {
    const char* name;
    bool startup_argument;
    bool hide_setting;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"plain start, setting on", false, true, true},
      {"login launch, setting off", true, false, true},
      {"login launch, setting on", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must look like a first load. With the flag left set by the case before, the load
    // would count as a reload and show nothing, and the second case would fail.
    states_.try_get<RuntimeFlags>()->main_window_ready = false;
    launch_->arguments = c.startup_argument ? std::vector<std::string>{"--startup"} : std::vector<std::string>{};
    AppSettings settings;
    settings.hide_to_tray_on_startup = c.hide_setting;
    pin(settings);
    ASSERT_TRUE(windows_.hide("main"));
    handle_main_page_load(states_, windows_, "main", PageLoadEvent::Finished);
    EXPECT_EQ(windows_.window("main")->visible, c.shown);
    // A hidden start must not take the focus either, so focus follows the same expectation as
    // visibility.
    EXPECT_EQ(windows_.window("main")->focused, c.shown);
  }
}

TEST_F(SetupTest, OnlyTheFirstFinishedLoadOfMainActsAndEveryStartEndsARecording) {
  // Each start of the main page ends a recording: its temporary shortcut is released.
  auto print = parse_shortcut("PrintScreen");
  ASSERT_TRUE(print);
  int released = 0;
  // A recording lives in three places: the backend's registration, the temporary shortcut and the
  // recording token. Both tokens are 7, tying the shortcut to this recording.
  auto start_recording = [&] {
    ASSERT_TRUE(backend_->register_shortcut(*print));
    set_temporary_shortcut(*registry_, TemporaryShortcut{7, *print});
    registry_->recording_token = 7;
  };
  // Counts a release only when the backend has let go of the shortcut and the token is back to 0;
  // half a release leaves the count as it was.
  auto count_release = [&] {
    if (!backend_->is_registered(*print) && registry_->recording_token.load() == 0) ++released;
  };
  start_recording();
  ASSERT_TRUE(windows_.open_window({.label = "other"}));
  ASSERT_TRUE(windows_.hide("other"));
  handle_main_page_load(states_, windows_, "other", PageLoadEvent::Finished);
  handle_main_page_load(states_, windows_, "other", PageLoadEvent::Started);
  EXPECT_FALSE(windows_.window("main")->visible);
  EXPECT_FALSE(states_.try_get<RuntimeFlags>()->main_window_ready.load());
  count_release();
  // Neither event of another window touches the recording, the flag or main.
  EXPECT_EQ(released, 0);

  handle_main_page_load(states_, windows_, "main", PageLoadEvent::Started);
  count_release();
  handle_main_page_load(states_, windows_, "main", PageLoadEvent::Finished);
  EXPECT_TRUE(windows_.window("main")->visible);
  // No setup ran in this test, so this one centring comes from the first finished load; the reload
  // below must leave it at 1.
  EXPECT_EQ(windows_.window("main")->centred, 1);
  // A reload: its start still ends a recording, its end shows nothing again.
  ASSERT_TRUE(windows_.hide("main"));
  start_recording();
  handle_main_page_load(states_, windows_, "main", PageLoadEvent::Started);
  count_release();
  handle_main_page_load(states_, windows_, "main", PageLoadEvent::Finished);
  EXPECT_FALSE(windows_.window("main")->visible);
  EXPECT_EQ(windows_.window("main")->centred, 1);
  // Two starts of main, two releases: one before the first finished load and one at the reload.
  EXPECT_EQ(released, 2);
}

}  // namespace
}  // namespace tova
