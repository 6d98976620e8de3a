// A configuration folder of its own for each settings save, an in-memory credential store, the
// settings events emitted and the stop signals given to running turns.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_assistant/settings/save.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::ai_assistant::testing {

// Gives each settings test its own surroundings and records what a save does to them. SetUp points
// the configuration folder at a scratch path and hooks the settings event and the stop signals; a
// test then saves, and reads back the file, the events, the signals and the store's calls. The
// overrides and hooks are process-wide, so TearDown has to undo them before the next test. Events
// and signals are recorded under one mutex, because a save may run on another thread than the
// test.
struct SettingsEvent {
  json::Value payload;
  std::string target;
};

// The file the defaults give with no key stored.
inline constexpr std::string_view kDefaultSettingsFile =
    "{\n"
    "  \"version\": 1,\n"
    "  \"enabled\": false,\n"
    "  \"activeProvider\": \"deepseek\",\n"
    "  \"allowSettingsDiagnosis\": true,\n"
    "  \"sidebarCompact\": false,\n"
    "  \"providers\": {\n"
    "    \"deepseek\": {\n"
    "      \"model\": \"deepseek-flash\",\n"
    "      \"thinkingEnabled\": true,\n"
    "      \"reasoningEffort\": \"high\"\n"
    "    }\n"
    "  }\n"
    "}";

class SettingsSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set. Nothing creates the folder here, so a save meets a missing one unless
    // write_settings ran first.
    set_config_dir_override(dir());
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      // Other events are dropped, so a test can count the entries and know that each is a settings
      // change.
      if (name != "ai-assistant-settings-changed") return;
      std::lock_guard lock(mutex_);
      events_.push_back({payload, std::string(target)});
    });
    set_signal_all_assistant_runs_hook([this](int reason) {
      std::lock_guard lock(mutex_);
      signals_.push_back(reason);
    });
  }
  void TearDown() override {
    // The listener and the signal hook hold this fixture's address and must be gone before it is
    // destroyed.
    events().remove_listener(listener_);
    set_signal_all_assistant_runs_hook(nullptr);
    // SetUp does not set the write fault or the random source; clearing them here keeps a test
    // that did from affecting the next.
    set_settings_write_fault(nullptr);
    set_settings_temporary_random_source(nullptr);
    set_config_dir_override(std::nullopt);
  }

  std::filesystem::path dir() const { return scratch_.path() / "config"; }
  std::filesystem::path settings_file() const { return dir() / kSettingsFileName; }
  std::string file_text() const {
    // A missing file and an empty one both read as "", so a test that must tell them apart checks
    // for existence itself.
    return std::filesystem::exists(settings_file()) ? ::tova::testing::read_file(settings_file()) : std::string();
  }
  void write_settings(const std::string& text) const {
    std::filesystem::create_directories(dir());
    ::tova::testing::write_file(settings_file(), text);
  }
  unsigned file_mode() const {
    struct stat st {};
    if (::stat(settings_file().c_str(), &st) != 0) return 0;
    // The mask removes the file type and keeps the permission and special bits: a regular file
    // with mode 0100600 gives 0600. A result of 0 can also mean that stat failed.
    return st.st_mode & 07777;
  }
  // Every name in the folder but the settings file (temporary files left behind show here).
  std::vector<std::string> other_files() const {
    std::vector<std::string> names;
    // Iterating over a missing folder would throw, and a refused save may well leave none.
    if (!std::filesystem::exists(dir())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      if (entry.path().filename() != kSettingsFileName) names.push_back(entry.path().filename().string());
    return names;
  }
  std::vector<SettingsEvent> emitted() {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can go through it while later events are
    // added.
    return events_;
  }
  std::vector<int> signals() {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  // The calls that changed the store (reads left out).
  std::vector<MemoryCredentialStore::Call> store_changes() const {
    std::vector<MemoryCredentialStore::Call> out;
    for (const auto& call : store->calls())
      if (call.operation != MemoryCredentialStore::Operation::read) out.push_back(call);
    return out;
  }

  Result<AiAssistantSettingsView> save(const AiAssistantSettingsPatch& patch) {
    // Calls the save directly on the test's thread with this store, with no dispatcher, window
    // check or installed store involved.
    return apply_ai_assistant_settings_patch(patch, *store);
  }
  // A patch from its JSON text, which must decode.
  static AiAssistantSettingsPatch patch_of(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // A failure is recorded and an empty patch returned, because the ASSERT macros cannot be used
    // in a function that returns a value.
    if (!value) return {};
    auto patch = decode_ai_assistant_settings_patch(*value);
    EXPECT_TRUE(patch) << text << ": " << (patch ? std::string() : patch.error());
    return patch ? *patch : AiAssistantSettingsPatch{};
  }

  // Built with the fixture, before SetUp runs, so a derived SetUp can already share it with the
  // code under test.
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

 private:
  ::tova::testing::ScratchDir scratch_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<SettingsEvent> events_;
  std::vector<int> signals_;
};

}  // namespace tova::ai_assistant::testing
