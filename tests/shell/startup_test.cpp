// Start-up in process: the managed state it registers and what it takes from the settings.
#include <gtest/gtest.h>

#include "support/ended_process.h"
#include "frozen_capture/manager.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/status/lan_status.h"
#include "frozen_capture/selector_windows.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "ai_assistant/settings/save.h"
#include "ai_assistant/turns/runtime_state.h"
#include "app_diagnostics/app_diagnostics.h"
#include "automation/state/automation_state.h"
#include "automation/state/configure.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "global_shortcuts/registry.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/service.h"
#include "privacy_model/client/worker_client.h"
#include "privacy_model/download.h"
#include "screenshot_recording/hud_state.h"
#include "scroll_capture/session.h"
#include "shell/application.h"
#include "shell/exit_sequence.h"
#include "settings/settings.h"
#include "records/history/capture_sources.h"
#include "global_shortcuts/runtime_flags.h"
#include "shell/exit_guard.h"
#include "markdown_mirror/stop_flags.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/http_client.h"
#include "clipboard_collection/screenshot_state.h"
#include "lan_sync/lan_state.h"
#include "global_shortcuts/registry.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/service.h"
#include "commands/shell_utils.h"
#include "storage/config_dir.h"
#include "shell/runtime_lock.h"
#include "storage/store.h"
#include "history_export/export.h"
#include "support/scoped_env.h"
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
                              CaptureSources, LanSyncState, LocalChangeFlag, AutomationState, lan_sync::LiveTextSendState,
                              AiAssistantRuntimeState, lan_sync::DropFileState, lan_sync::DiscoveryState,
                              ScrollCaptureManager, frozen::FrozenCaptureManager, frozen::FrozenSelectorWindows, RecordingHudState,
                              ShortcutRegistry, ScreenshotClipboardIntent, LocalOcrState,
                              OcrCancellationRegistry, OcrImageRegistry, ScreenshotCancelGen,
                              ScreenshotPlatformState, OcrHttpClient>(s)));
  // The record writers raise the very flag the LAN session looks at.
  EXPECT_EQ(s.try_get<LocalChangeFlag>(), s.try_get<LanSyncState>()->local_change);
  // Live text reaches the automation's state through its own face of it.
  EXPECT_EQ(s.try_get<lan_sync::LiveTextSendState>().get(),
            static_cast<lan_sync::LiveTextSendState*>(s.try_get<AutomationState>().get()));
  EXPECT_EQ(s.try_get<ScreenshotCancelGen>()->generation.load(), 0u);
  EXPECT_FALSE(s.try_get<RuntimeFlags>()->main_window_ready.load());
  EXPECT_FALSE(s.try_get<RuntimeFlags>()->shortcut_repair.load());
  {
    const lan_sync::LanSyncStatus lan = lan_sync::lan_sync_status_snapshot(*s.try_get<LanSyncState>()->status);
    EXPECT_EQ(lan.state, "stopped");
    EXPECT_FALSE(lan.device_name.empty());
  }
  EXPECT_EQ(local_ocr_status(*s.try_get<LocalOcrState>()->status),
            (LocalOcrStatus{LocalOcrPhase::Cold, "PP-OCRv6 Small", std::nullopt}));
  EXPECT_TRUE(s.try_get<OcrHttpClient>()->client);
  EXPECT_FALSE(s.try_get<frozen::FrozenCaptureManager>()->inner()->preferences.has_value());
  EXPECT_FALSE(app->start_hidden());
  app->shutdown();
}

// The assistant's running turns are reached by the stops the started application wires up: the
// access change and the switch-off signal them, the exit interrupts and removes them.
TEST_F(StartupTest, TheAssistantsStopsReachItsRunningTurns) {
  auto app = start();
  ASSERT_TRUE(app);
  auto state = app->states().try_get<AiAssistantRuntimeState>();
  ASSERT_TRUE(state);
  auto access = ai_assistant::register_assistant_turn(*state, "c-access");
  ASSERT_TRUE(access.ok());
  automation::cancel_assistant_runs(automation::AssistantCancelReason::AccessChanged);
  EXPECT_EQ(access.value().reason(), ai_assistant::TurnStopReason::AccessChanged);
  ai_assistant::unregister_assistant_turn(*state, "c-access");

  auto disabled = ai_assistant::register_assistant_turn(*state, "c-disabled");
  ASSERT_TRUE(disabled.ok());
  ai_assistant::signal_all_assistant_runs(ai_assistant::kStopReasonDisabled);
  EXPECT_EQ(disabled.value().reason(), ai_assistant::TurnStopReason::AssistantDisabled);
  ai_assistant::unregister_assistant_turn(*state, "c-disabled");

  auto running = ai_assistant::register_assistant_turn(*state, "c-running");
  auto stopped = ai_assistant::register_assistant_turn(*state, "c-stopped");
  ASSERT_TRUE(running.ok() && stopped.ok());
  EXPECT_TRUE(ai_assistant::stop_assistant_turn(*state, "c-stopped"));
  app->shutdown();
  EXPECT_EQ(running.value().reason(), ai_assistant::TurnStopReason::Interrupted);
  EXPECT_EQ(stopped.value().reason(), ai_assistant::TurnStopReason::UserStopped);
  EXPECT_TRUE(running.value().closed());
  EXPECT_TRUE(stopped.value().closed());
  EXPECT_FALSE(ai_assistant::stop_assistant_turn(*state, "c-running"));
  // The ended application's stops are gone: a later start that fails early runs none of them.
  EXPECT_FALSE(exit_hooks().cancel_all_assistant_runs);
  EXPECT_FALSE(exit_hooks().stop_automation_endpoint);
}

// The privacy model's worker and download are reached by the started application: a change of
// the privacy settings stops the worker, the exit cancels the download and stops the worker.
TEST_F(StartupTest, PrivacySettingsChangesAndTheExitStopThePrivacyModel) {
  auto app = start();
  ASSERT_TRUE(app);
  auto settings = current_settings();
  ASSERT_TRUE(settings.ok()) << settings.error();
  AppSettings changed = settings.value();
  update_settings_cache(changed);
  const auto before = privacy_model::current_worker_generation();
  update_settings_cache(changed);
  EXPECT_EQ(privacy_model::current_worker_generation(), before);
  changed.privacy_management.model_enabled = !changed.privacy_management.model_enabled;
  update_settings_cache(changed);
  EXPECT_EQ(privacy_model::current_worker_generation(), before + 1);

  privacy_model::MODEL_DOWNLOAD_CANCEL.store(false);
  app->shutdown();
  EXPECT_TRUE(privacy_model::MODEL_DOWNLOAD_CANCEL.load());
  EXPECT_EQ(privacy_model::current_worker_generation(), before + 2);
  privacy_model::MODEL_DOWNLOAD_CANCEL.store(false);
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
    auto frozen = app->states().try_get<frozen::FrozenCaptureManager>();
    const auto& prefs = frozen->inner()->preferences;
    ASSERT_EQ(prefs.has_value(), c.frozen) << c.settings;
    if (c.frozen) {
      EXPECT_EQ(prefs->language, "en_US");
      EXPECT_TRUE(prefs->hide_main);
      EXPECT_FALSE(prefs->hide_hud);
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

// Per-user folders follow one rule (HOME when absolute, else the account's home): none falls back
// to a shared folder such as /tmp.
TEST_F(StartupTest, PerUserFoldersNeverFallBackToASharedFolder) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  ASSERT_EQ(getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const std::filesystem::path account_home = found->pw_dir;
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(lock_folder(), account_home / ".local/share/com.pelkaro.desktop") << (home ? home : "unset");
    EXPECT_EQ(log_folder(), account_home / ".local/state/com.pelkaro.desktop/logs");
    EXPECT_EQ(default_config_dir(), account_home / ".pelkaro");
  }
}

TEST_F(StartupTest, ALockFolderOfOthersOrThroughALinkIsRefused) {
  const auto folder = dir.path() / "data" / "com.pelkaro.desktop";
  std::filesystem::create_directories(folder);
  // A link planted as the lock file: opening it must not truncate the file it points at.
  const auto victim = dir.path() / "victim.txt";
  tova::testing::write_file(victim, "precious");
  std::filesystem::create_symlink(victim, folder / "runtime.lock");
  StartOptions o;
  o.mode = RunMode::Invoke;
  auto linked = Application::start(o);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().alert.find("runtime.lock"), std::string::npos) << linked.error().alert;
  EXPECT_EQ(tova::testing::read_file(victim), "precious");
  std::filesystem::remove(folder / "runtime.lock");

  // A lock folder others can write, even our own, is refused, and nothing is created in it.
  ::chmod(folder.c_str(), 0777);
  auto shared = Application::start(o);
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().alert.find("运行锁目录不属于当前用户或可被其他用户写入"), std::string::npos)
      << shared.error().alert;
  EXPECT_FALSE(std::filesystem::exists(folder / "runtime.lock"));
  ::chmod(folder.c_str(), 0700);
  auto app = start();
  EXPECT_TRUE(app);
}

// A data folder that others can write and that is not ours is refused before anything is made
// there; one we cannot write is reported with its real cause.
TEST_F(StartupTest, UnusableDataFoldersAreReportedWithTheirCause) {
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  } else {
    // Not root: a folder of another user is at hand in /tmp itself.
    std::filesystem::remove(shared);
    std::filesystem::create_directory_symlink("/tmp", shared);
  }
  tova::testing::write_file(dir.path() / "home" / ".pelkaro" / "config_dir.txt", shared.string());
  StartOptions o;
  o.mode = RunMode::Invoke;
  auto refused = Application::start(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().alert.find("the folder belongs to another user and others can write to it"),
            std::string::npos)
      << refused.error().alert;
  EXPECT_FALSE(std::filesystem::exists(shared / "pelkaro.sqlite3"));

  if (geteuid() != 0) {
    const auto closed = dir.path() / "closed";
    std::filesystem::create_directories(closed);
    ::chmod(closed.c_str(), 0500);
    tova::testing::write_file(dir.path() / "home" / ".pelkaro" / "config_dir.txt", closed.string());
    auto unwritable = Application::start(o);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_NE(unwritable.error().alert.find("Permission denied (os error 13)"), std::string::npos)
        << unwritable.error().alert;
    ::chmod(closed.c_str(), 0700);
  }
}

// A move killed between its two renames left the data folder only in its hidden holding folder,
// and a staging copy beside it: start-up puts the data back before it reads the settings.
TEST_F(StartupTest, StartUpRepairsAnInterruptedDataFolderMove) {
  const auto home = dir.path() / "home";
  tova::testing::write_file(home / "..pelkaro.replaced-1768464309042" / "settings.json", R"({"theme":"dark"})");
  tova::testing::write_file(home / "..pelkaro.relocating-1768464309042" / "pelkaro.sqlite3", "partial copy");
  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_EQ(current_settings()->theme, "dark");
  EXPECT_FALSE(std::filesystem::exists(home / "..pelkaro.replaced-1768464309042"));
  EXPECT_FALSE(std::filesystem::exists(home / "..pelkaro.relocating-1768464309042"));
  app->shutdown();
}

// What killed processes left outside the data folder: an AI client's staged image copy and a
// history export's temporary archive named in the export ledger. The next start removes them;
// this process's own staged copy stays.
TEST_F(StartupTest, StartUpRemovesStagedImagesAndExportTemporariesOfEndedProcesses) {
  const tova::testing::ScopedEnvVar cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const long child = tova::testing::ended_process_id();
  const std::string dead = std::to_string(child);

  const auto staging = dir.path() / "cache" / "com.pelkaro.desktop" / "ai-tmp";
  std::filesystem::create_directories(staging);
  std::filesystem::permissions(dir.path() / "cache" / "com.pelkaro.desktop", std::filesystem::perms::owner_all);
  std::filesystem::permissions(staging, std::filesystem::perms::owner_all);
  const auto left_copy = staging / ("tovaline-ai-" + dead + "-abc123.png");
  const auto own_copy = staging / ("tovaline-ai-" + std::to_string(::getpid()) + "-abc123.png");
  tova::testing::write_file(left_copy, "partial png");
  tova::testing::write_file(own_copy, "png in use");

  const auto out = std::filesystem::canonical(dir.path()) / "exports";
  const auto left_archive = out / (".tovaline-export-" + dead + "-AbC123.tmp");
  tova::testing::write_file(left_archive, "partial zip");
  const auto ledger = dir.path() / "state" / "com.pelkaro.desktop" / "export-ledger";
  std::filesystem::create_directories(ledger);
  std::filesystem::permissions(ledger, std::filesystem::perms::owner_all);
  tova::testing::write_file(ledger / (dead + "-0.json"),
                            json::encode_text(ExportLedgerRecord{child, out.string(), left_archive.filename().string()}));

  auto app = start();
  ASSERT_TRUE(app);
  EXPECT_FALSE(std::filesystem::exists(left_copy));
  EXPECT_TRUE(std::filesystem::exists(own_copy));
  EXPECT_FALSE(std::filesystem::exists(left_archive));
  EXPECT_TRUE(std::filesystem::is_empty(ledger));
  app->shutdown();
}
