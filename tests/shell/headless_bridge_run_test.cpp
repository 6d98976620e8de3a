// The headless bridge run in process under Xvfb: the desktop shortcuts it registers at start are
// held while it runs and given back to the server when the run ends, with the application (whose
// states the backend's thread calls into) still there, not when the process's statics end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "global_shortcuts/registry.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/x11/x11_global_shortcuts.h"
#include "settings/settings.h"
#include "shell/application.h"
#include "shell/desktop_run.h"
#include "storage/config_dir.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

class HeadlessBridgeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    for (const auto& [name, value] : testing::desktop_env(dir_.path(), display.name))
      setenv(name.c_str(), value.c_str(), 1);
    set_config_dir_override(dir_.path() / "tovaline-data");
    clear_settings_file_cache();
  }
  void TearDown() override {
    set_config_dir_override(std::nullopt);
    clear_settings_file_cache();
  }

  testing::ScratchDir dir_;
};

TEST_F(HeadlessBridgeRunTest, GivesTheDesktopShortcutsBackWhenTheRunEnds) {
  StartOptions options;
  options.mode = RunMode::Bridge;
  auto started = Application::start(options);
  ASSERT_TRUE(started.ok()) << started.error().alert;
  auto app = std::move(started).value();
  auto registry = app->states().try_get<ShortcutRegistry>();
  ASSERT_TRUE(registry);

  // Another client of the same server, asking for the default text-paste shortcut.
  auto other = make_x11_global_shortcuts();
  ASSERT_NE(other, nullptr);
  const auto text_paste = parse_shortcut("Super+Shift+V");
  ASSERT_TRUE(text_paste.ok());

  // The run reads its lines from a pipe that stays open until the test closes it.
  int lines[2];
  ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
  int status = -1;
  std::thread run([&] { status = run_headless_bridge(*app, nullptr, lines[0]); });

  auto registered = [&] { return !registered_bindings(*registry).empty(); };
  for (int i = 0; i < 500 && !registered(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(registered());
  const auto while_running = other->register_shortcut(*text_paste);
  EXPECT_FALSE(while_running.ok());
  if (!while_running.ok()) EXPECT_THAT(while_running.error(), ::testing::HasSubstr("already registered"));

  close(lines[1]);
  run.join();
  close(lines[0]);
  EXPECT_EQ(status, 0);
  // The server learns of the closed connection a moment after the run has ended.
  bool free_again = false;
  for (int i = 0; i < 250 && !free_again; ++i) {
    free_again = other->register_shortcut(*text_paste).ok();
    if (!free_again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(free_again) << "the text-paste grab outlived the run";
  // The process's backend is one that registers nothing from here on.
  const auto after = global_shortcut_backend()->register_shortcut(*parse_shortcut("Control+F5"));
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error(), ::testing::HasSubstr("need an X11 display"));
  app->shutdown();
}

}  // namespace
}  // namespace tova
