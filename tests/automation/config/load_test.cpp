/*
 * Runs the settings loader against real files in a scratch folder. The fixture points the config
 * folder override at a() or b(), writes the main settings file there and loads under the state
 * lock; the tests then look at the returned Config and at the state left behind. A good read is
 * cached together with its folder, a failed one caches nothing, and a change of folder resets the
 * state and raises automation_version. The folder override, the clear hook and HOME outlast a
 * single test, so they have to be put back.
 */
#include "automation/config/load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/config/files.h"
#include "automation/state/lock.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::automation::settings_load_test {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

class LoadAutomationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_folder(a()); }
  // The override and the hook are set through free functions and would outlive the fixture. A hook
  // left in place would still refer to locals of a finished test.
  void TearDown() override {
    set_config_dir_override(std::nullopt);
    set_clear_request_tables_hook({});
  }

  fs::path a() const { return scratch_.path() / "a"; }
  fs::path b() const { return scratch_.path() / "b"; }
  static void use_folder(const fs::path& dir) { set_config_dir_override(dir); }
  // SetUp only points at a folder without creating it, so the directories are made here before the
  // write.
  static void put_main(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    write_file(dir / "device-transfer-settings.json", text);
  }
  // Takes and releases the state lock within the call, so the tests can look at state_ afterwards,
  // and must not hold the lock themselves when calling it.
  Result<Config> load() {
    auto locked = lock_automation_state(state_);
    EXPECT_TRUE(locked);
    auto config = load_automation_settings(*locked);
    if (!config) return err(config.error());
    // The first star opens the Result and the second reaches the Config, which is copied out while
    // the lock is still held.
    return **config;
  }

  ScratchDir scratch_;
  AutomationState state_;
};

TEST_F(LoadAutomationSettingsTest, CachesTheFirstGoodReadOfTheFolder) {
  put_main(a(), R"({"version":1,"port":2000})");
  auto first = load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->port, 2000);

  put_main(a(), R"({"version":1,"port":3000})");
  EXPECT_EQ(load()->port, 2000);  // the cache, not the file
  // The first load of a folder is not a change of folder, so the version stays at 0.
  EXPECT_EQ(state_.automation_version, 0u);
  EXPECT_EQ(state_.fields->settings_dir, a());
}

TEST_F(LoadAutomationSettingsTest, AFailedReadCachesNothingAndIsTriedAgain) {
  // The file lacks the required version key. The loader reports its one settings code, not the
  // decoder's message.
  put_main(a(), R"({"port":2000})");
  EXPECT_EQ(load().error(), "TRANSFER_SETTINGS_READ_FAILED");
  EXPECT_FALSE(state_.fields->settings);
  // The folder is left unset too, so the next load reads the file again.
  EXPECT_FALSE(state_.fields->settings_dir);

  put_main(a(), R"({"version":1,"port":2000})");
  EXPECT_EQ(load()->port, 2000);
}

TEST_F(LoadAutomationSettingsTest, TheSameFolderSpelledDifferentlyKeepsTheCache) {
  put_main(a(), R"({"version":1,"port":2000})");
  ASSERT_TRUE(load());
  // Trailing slashes, a doubled slash and a "." step are folded before folders are compared, so
  // none of these spellings triggers a reset.
  for (const std::string spelling : {a().string() + "/", a().string() + "//", (a().parent_path() / "./a").string(),
                                     (a().parent_path().string() + "//a")}) {
    SCOPED_TRACE(spelling);
    use_folder(spelling);
    EXPECT_TRUE(load());
    EXPECT_EQ(state_.automation_version, 0u);
  }
  // Letter case counts, and ".." is not resolved (the disk is not asked).
  for (const std::string other : {(a().parent_path() / "A").string(), (a() / ".." / "a").string()}) {
    SCOPED_TRACE(other);
    // Taken anew on each pass, because going back to a() may itself raise the version. The result
    // of the load in between is ignored, since only the count matters here.
    const std::uint64_t before = state_.automation_version;
    use_folder(other);
    (void)load();
    EXPECT_EQ(state_.automation_version, before + 1);
    use_folder(a());
    ASSERT_TRUE(load());
  }
}

// A stand-in for a handle whose type the tests never see: only its deleter runs.
template <typename T>
std::shared_ptr<T> opaque(std::function<void()> on_destroy) {
  // Gives the pointer a non-null address that is never read through. The custom deleter must not
  // free it, as it is a static.
  static int token = 0;
  return std::shared_ptr<T>(reinterpret_cast<T*>(&token), [on_destroy](T*) { on_destroy(); });
}

TEST_F(LoadAutomationSettingsTest, AnotherFolderResetsTheStateInOrderAndLoadsItsFiles) {
  put_main(a(), R"({"version":1,"port":2000})");
  put_main(b(), R"({"version":1,"port":3000})");
  ASSERT_TRUE(load());

  std::vector<std::string> steps;
  {
    // The block ends the lock before load() takes it again below.
    auto locked = lock_automation_state(state_);
    ASSERT_TRUE(locked);
    AutomationFields& fields = locked->fields();
    // The deleter looks at settings at the moment the handle is dropped, so the recorded text
    // tells which of the two went first.
    fields.server = opaque<ServerHandle>([&] {
      steps.push_back(fields.settings ? "server stopped before the settings went" : "server stopped late");
    });
    fields.request_tables = opaque<RequestTables>([] {});
    fields.device_input = DeviceTransferInput{};
    fields.device_targets = DeviceTargets{};
    fields.last_error = "kept";
  }
  // Runs inside load(), which already holds the lock, so it reads state_ directly. Finding the
  // version still at 0 shows that it is raised only after the tables are emptied.
  set_clear_request_tables_hook([&](RequestTables&) {
    const AutomationFields& f = *state_.fields;
    steps.push_back(!f.settings && !f.device_input && !f.device_targets && state_.automation_version == 0
                        ? "tables emptied after the rest, before the version"
                        : "tables emptied out of order");
  });

  use_folder(b());
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->port, 3000);
  // Comparing the whole vector also proves that each step happened exactly once.
  EXPECT_EQ(steps, (std::vector<std::string>{"server stopped before the settings went",
                                             "tables emptied after the rest, before the version"}));
  const AutomationFields& fields = *state_.fields;
  EXPECT_FALSE(fields.server);
  EXPECT_FALSE(fields.device_input);
  EXPECT_FALSE(fields.device_targets);
  EXPECT_TRUE(fields.request_tables);  // emptied by its owner, not dropped
  EXPECT_EQ(fields.last_error, "kept");
  EXPECT_EQ(fields.settings_dir, b());
  EXPECT_EQ(state_.automation_version, 1u);

  // A broken new folder: reset again on each try (the cache came from the old folder), nothing cached.
  put_main(a(), "{");
  use_folder(a());
  EXPECT_EQ(load().error(), "TRANSFER_SETTINGS_READ_FAILED");
  EXPECT_EQ(state_.automation_version, 2u);
  EXPECT_FALSE(state_.fields->settings);
  EXPECT_EQ(state_.fields->settings_dir, b());
}

TEST_F(LoadAutomationSettingsTest, AChangedPointerFileTakesEffectAtTheNextLoad) {
  const char* home_before = std::getenv("HOME");
  // Copied because setenv may change what the getenv pointer refers to. Afterwards home_before
  // only tells whether HOME was set at all.
  const std::string saved_home = home_before ? home_before : "";
  ::setenv("HOME", scratch_.path().c_str(), 1);
  // Drops the override from SetUp, so the folder is found through HOME.
  set_config_dir_override(std::nullopt);
  const fs::path home_dir = scratch_.path() / ".pelkaro";
  put_main(home_dir, R"({"version":1,"port":2000})");
  put_main(b(), R"({"version":1,"port":3000})");
  EXPECT_EQ(load()->port, 2000);

  // The pointer file ends in a line feed, which must not become part of the folder path.
  write_file(home_dir / "config_dir.txt", b().string() + "\n");
  // The result is kept and HOME restored before the assertion, because a failed ASSERT returns at
  // once and would leave the changed HOME to later tests.
  auto moved = load();
  if (home_before) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->port, 3000);
  EXPECT_EQ(state_.automation_version, 1u);
}

TEST_F(LoadAutomationSettingsTest, LiveTextReadsTheRealtimeSwitchThroughTheLoader) {
  put_main(a(), R"({"version":1,"realtimeTextEnabled":false})");
  // Live text locks the state itself and hands it over without the automation's record.
  PoisonLock lock(state_.mutex);
  auto settings = state_.load_transfer_settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->realtime_text_enabled);
  ASSERT_TRUE(state_.fields);
  EXPECT_EQ(state_.fields->settings_dir, a());

  // The file in a() is valid, so the error below shows that the new folder b() was read, without
  // falling back to a() or to the cache.
  put_main(a(), R"({"version":1,"realtimeTextEnabled":true})");
  use_folder(b());
  put_main(b(), "[]");
  EXPECT_EQ(state_.load_transfer_settings().error(), "TRANSFER_SETTINGS_READ_FAILED");
}

}  // namespace
}  // namespace tova::automation::settings_load_test
