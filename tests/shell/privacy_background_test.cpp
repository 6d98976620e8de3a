// The headless bridge's background work starts the privacy checks' event thread and scan; a single
// command starts neither; the exit stops the event thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include "privacy_management/activity/activity.h"
#include "privacy_management/scan/scan.h"
#include "settings/settings.h"
#include "shell/application.h"
#include "support/scratch.h"

using namespace tova;

namespace {

// Points HOME and the XDG directories at a scratch directory, so the application started here
// reads and writes below it instead of in the user's own folders.
class PrivacyBackgroundStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    // Must follow the setenv calls: settings cached under the earlier paths would otherwise still
    // be served.
    clear_settings_file_cache();
  }
  void TearDown() override { clear_settings_file_cache(); }
  tova::testing::ScratchDir dir;
};

TEST_F(PrivacyBackgroundStartTest, TheBridgesBackgroundWorkStartsThemAndTheExitStopsTheEventThread) {
  StartOptions o;
  o.mode = RunMode::Bridge;
  auto started = Application::start(o);
  ASSERT_TRUE(started.ok()) << started.error().alert;
  auto app = std::move(started).value();
  // Both flags are false after start() alone, so the true values below can only come from
  // start_background_work(). After shutdown just the event thread is checked again.
  EXPECT_FALSE(privacy::privacy_activity_thread_running());
  EXPECT_FALSE(privacy::background_privacy_scan_started());

  app->start_background_work();
  EXPECT_TRUE(privacy::privacy_activity_thread_running());
  EXPECT_TRUE(privacy::background_privacy_scan_started());
  app->shutdown();
  EXPECT_FALSE(privacy::privacy_activity_thread_running());
}

}  // namespace
