// Start-up in process: the managed state it registers and what it takes from the settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "shell/application.h"
#include "settings/settings.h"
#include "commands/shared_states.h"
#include "shell/runtime_lock.h"
#include "storage/store.h"
#include "support/scratch.h"

using namespace tova;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    clear_settings_file_cache();
  }
  void TearDown() override { clear_settings_file_cache(); }
  void write_settings(const std::string& json) {
    tova::testing::write_file(dir.path() / "home" / ".pelkaro" / "settings.json", json);
    clear_settings_file_cache();
  }
  std::unique_ptr<Application> start(std::vector<std::string> args = {}) {
    StartOptions o;
    o.mode = RunMode::Invoke;
    o.arguments = std::move(args);
    auto app = Application::start(o);
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().alert);
    return app.ok() ? std::move(app).value() : nullptr;
  }
  tova::testing::ScratchDir dir;
};

template <typename... T>
bool all_registered(StateRegistry& s) {
  return (s.has<T>() && ...);
}

}  // namespace

TEST_F(StartupTest, RegistersEveryManagedObject) {
  auto app = start();
  ASSERT_TRUE(app);
  auto& s = app->states();
  EXPECT_TRUE((all_registered<AppDiagnostics, RuntimeFlags, ExitGuard, diag::CaptureDiagnostics,
                              RuntimeProcessLock, StorageState, MarkdownMirrorRuntime,
                              CaptureSources, LanSyncState, AutomationState,
                              AiAssistantRuntimeState, DropFileState, DiscoveryState,
                              ScrollCaptureManager, FrozenCaptureManager, RecordingHudState,
                              ShortcutRegistry, ScreenshotClipboardIntent, LocalOcrState,
                              OcrCancellationRegistry, OcrImageRegistry, ScreenshotCancelGen,
                              ScreenshotPlatformState, OcrHttpClient>(s)));
  EXPECT_EQ(s.try_get<ScreenshotCancelGen>()->generation.load(), 0u);
  EXPECT_FALSE(s.try_get<RuntimeFlags>()->main_window_ready.load());
  EXPECT_FALSE(s.try_get<RuntimeFlags>()->shortcut_repair.load());
  EXPECT_EQ(s.try_get<LanSyncState>()->status, "stopped");
  EXPECT_FALSE(s.try_get<LanSyncState>()->device_name.empty());
  EXPECT_EQ(s.try_get<LocalOcrState>()->model_label, "PP-OCRv6 Small");
  EXPECT_TRUE(s.try_get<OcrHttpClient>()->client);
  EXPECT_FALSE(s.try_get<FrozenCaptureManager>()->options.has_value());
  EXPECT_FALSE(app->start_hidden());
  app->shutdown();
}

TEST_F(StartupTest, TakesFrozenCaptureOptionsAndTheStartHiddenFlagFromSettings) {
  struct Case {
    std::string settings;
    std::vector<std::string> args;
    bool hidden;
    bool frozen;
  } cases[] = {
      {R"({"hide_to_tray_on_startup":true})", {"--startup"}, true, false},
      {R"({"hide_to_tray_on_startup":false})", {"--startup"}, false, false},
      {R"({"hide_to_tray_on_startup":true})", {}, false, false},
      {R"({"freeze_on_screenshot":true,"language":"en_US","macos_hide_on_screenshot":true})",
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    auto app = start(c.args);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->start_hidden(), c.hidden) << c.settings;
    auto frozen = app->states().try_get<FrozenCaptureManager>();
    ASSERT_EQ(frozen->options.has_value(), c.frozen) << c.settings;
    if (c.frozen) {
      EXPECT_EQ(frozen->options->language, "en_US");
      EXPECT_TRUE(frozen->options->hide_on_screenshot);
      EXPECT_FALSE(frozen->options->recording_hud_hide_on_capture);
    }
    app->shutdown();
    app.reset();
  }
}

TEST_F(StartupTest, UnreadableSettingsFallBackToDefaults) {
  write_settings("{ not json");
  auto app = start();
  ASSERT_TRUE(app);
  // The defaults are in force and the broken file is left as it was.
  EXPECT_EQ(tova::testing::read_file(dir.path() / "home" / ".pelkaro" / "settings.json"),
            "{ not json");
  app->shutdown();
  // The failure is in the application error log, without its text.
  std::string logged;
  for (const auto& f : std::filesystem::directory_iterator(dir.path() / "state" /
                                                           "com.pelkaro.desktop" / "logs"))
    logged += tova::testing::read_file(f.path());
  EXPECT_NE(logged.find(R"("operation":"settings_load")"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not json"), std::string::npos);
}

TEST_F(StartupTest, AnUnreadableDataFolderPointerStopsStartUp) {
  // config_dir.txt exists but is a folder: start-up must not fall back to an empty store.
  std::filesystem::create_directories(dir.path() / "home" / ".pelkaro" / "config_dir.txt");
  StartOptions o;
  o.mode = RunMode::Invoke;
  auto app = Application::start(o);
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().alert.find("config_dir.txt"), std::string::npos) << app.error().alert;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".pelkaro" / "pelkaro.sqlite3"));
}
