// Saving the assistant's settings: what a save writes, stores, signals and emits, and that every
// refusal and failure leaves the file, the store and the main window as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "ai_assistant/codes.h"
#include "ai_assistant/settings/save.h"
#include "save_fixture.h"
#include "settings/settings.h"

namespace tova::ai_assistant {
namespace {

using Operation = MemoryCredentialStore::Operation;
using testing::kDefaultSettingsFile;

class SettingsUpdateTest : public testing::SettingsSaveTest {
 protected:
  // The default file with the switch as given.
  static std::string default_file_with(bool enabled) {
    std::string text(kDefaultSettingsFile);
    if (enabled) text.replace(text.find("\"enabled\": false"), 16, "\"enabled\": true");
    return text;
  }
  // A switched-on assistant whose key is in the store.
  void start_switched_on(const std::string& key = "sk-original-key-1") {
    write_settings(default_file_with(true));
    store->put("deepseek", key);
  }
  void expect_one_event_with(const AiAssistantSettingsView& view) {
    const auto events = emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].payload, settings_view_json(view));
  }
};

TEST_F(SettingsUpdateTest, AnEmptyPatchOnAFreshFolderWritesTheDefaultsAndStopsTurns) {
  auto view = save({});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(file_text(), kDefaultSettingsFile);
  EXPECT_EQ(file_mode(), 0600u);
  EXPECT_TRUE(other_files().empty());
  EXPECT_EQ(json::to_compact(settings_view_json(*view)),
            R"({"enabled":false,"activeProvider":"deepseek","hasApiKey":false,"apiKeyHint":null,)"
            R"("model":"deepseek-flash","thinkingEnabled":true,"reasoningEffort":"high",)"
            R"("allowSettingsDiagnosis":true,"sidebarCompact":false,"availableModels":[)"
            R"({"id":"deepseek-flash","provider":"deepseek","supportsThinking":true,"supportsVision":true,)"
            R"("supportsTools":true,"recommended":true},)"
            R"({"id":"deepseek-v4-pro","provider":"deepseek","supportsThinking":true,"supportsVision":false,)"
            R"("supportsTools":true,"recommended":false}]})");
  expect_one_event_with(*view);
  EXPECT_EQ(signals(), std::vector<int>{2});
  // No key: the entry of the provider is deleted (a missing entry deletes fine).
  EXPECT_EQ(store_changes(), (std::vector<MemoryCredentialStore::Call>{{Operation::remove, "deepseek"}}));
}

TEST_F(SettingsUpdateTest, TheKeyGoesToTheStoreAndNeverToTheFileOrTheView) {
  auto on = save(patch_of(R"({"apiKey":"  sk-abcdefgh1234  ","enabled":true})"));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"deepseek", "sk-abcdefgh1234"}}));
  EXPECT_EQ(file_text(), default_file_with(true));
  EXPECT_EQ(file_mode(), 0600u);
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(on->has_api_key);
  EXPECT_EQ(on->api_key_hint, "sk-••••1234");
  expect_one_event_with(*on);
  EXPECT_EQ(json::to_compact(emitted()[0].payload).find("abcdefgh"), std::string::npos);
  EXPECT_TRUE(signals().empty());  // on: no turn is stopped

  // The provider's other values; the key stays where it is.
  auto tuned = save(patch_of(R"({"model":"  my-model  ","thinkingEnabled":false,"reasoningEffort":"low",)"
                             R"("allowSettingsDiagnosis":false,"sidebarCompact":true})"));
  ASSERT_TRUE(tuned) << tuned.error();
  EXPECT_EQ(store->item("deepseek"), "sk-abcdefgh1234");
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"activeProvider\": \"deepseek\",\n"
            "  \"allowSettingsDiagnosis\": false,\n"
            "  \"sidebarCompact\": true,\n"
            "  \"providers\": {\n"
            "    \"deepseek\": {\n"
            "      \"model\": \"my-model\",\n"
            "      \"thinkingEnabled\": false,\n"
            "      \"reasoningEffort\": \"low\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(tuned->model, "my-model");
  EXPECT_TRUE(signals().empty());

  // A key of spaces removes it and saves the assistant off, which stops the running turns.
  auto removed = save(patch_of(R"({"apiKey":"   "})"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(store->items().empty());
  EXPECT_FALSE(removed->enabled);
  EXPECT_FALSE(removed->has_api_key);
  EXPECT_EQ(removed->api_key_hint, std::nullopt);
  EXPECT_NE(file_text().find("\"enabled\": false"), std::string::npos);
  EXPECT_EQ(signals(), std::vector<int>{2});
  ASSERT_EQ(emitted().size(), 3u);
  EXPECT_EQ(emitted()[2].payload, settings_view_json(*removed));
}

TEST_F(SettingsUpdateTest, SwitchingOffKeepsTheKeyAndStopsTurns) {
  start_switched_on();
  auto off = save(patch_of(R"({"enabled":false})"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->has_api_key);
  EXPECT_EQ(store->item("deepseek"), "sk-original-key-1");
  EXPECT_EQ(file_text(), default_file_with(false));
  EXPECT_EQ(signals(), std::vector<int>{2});
}

TEST_F(SettingsUpdateTest, AKeyFromAnOlderFileMovesIntoTheStore) {
  write_settings(R"({"version":1,"enabled":true,"activeProvider":"deepseek","providers":{)"
                 R"("openai":{"apiKey":"openai-legacy-key","baseUrl":"   ","model":"gpt-x"},)"
                 R"("deepseek":{"apiKey":"legacy-key-0123456789","model":"deepseek-flash"}}})");
  auto view = save({});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"deepseek", "legacy-key-0123456789"},
                                                                {"openai", "openai-legacy-key"}}));
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"activeProvider\": \"deepseek\",\n"
            "  \"allowSettingsDiagnosis\": true,\n"
            "  \"sidebarCompact\": false,\n"
            "  \"providers\": {\n"
            "    \"deepseek\": {\n"
            "      \"model\": \"deepseek-flash\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"high\"\n"
            "    },\n"
            "    \"openai\": {\n"
            "      \"model\": \"gpt-x\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"high\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_TRUE(view->has_api_key);
  EXPECT_TRUE(view->enabled);
  EXPECT_TRUE(signals().empty());
}

TEST_F(SettingsUpdateTest, AnotherActiveProviderFromTheFileKeepsItsEntryAndBaseUrl) {
  store->put("openai", "sk-openai-12345");
  write_settings(R"({"enabled":true,"activeProvider":"openai","providers":{)"
                 R"("openai":{"baseUrl":" https://proxy.example/v1 ","model":"gpt-x"},"Mistral":{"model":"  "}}})");
  auto view = save(patch_of(R"({"model":"gpt-y","reasoningEffort":"medium"})"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->active_provider, "openai");
  EXPECT_TRUE(view->enabled);
  EXPECT_TRUE(view->available_models.empty());
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"activeProvider\": \"openai\",\n"
            "  \"allowSettingsDiagnosis\": true,\n"
            "  \"sidebarCompact\": false,\n"
            "  \"providers\": {\n"
            "    \"Mistral\": {\n"
            "      \"model\": \"deepseek-flash\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"high\"\n"
            "    },\n"
            "    \"deepseek\": {\n"
            "      \"model\": \"deepseek-flash\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"high\"\n"
            "    },\n"
            "    \"openai\": {\n"
            "      \"baseUrl\": \"https://proxy.example/v1\",\n"
            "      \"model\": \"gpt-y\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"medium\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"openai", "sk-openai-12345"}}));
  EXPECT_TRUE(signals().empty());
}

TEST_F(SettingsUpdateTest, ValuesAtTheirLimitsAreAccepted) {
  const std::string key512(512, 'k');
  const std::string model128(128, 'm');
  struct Case {
    std::string patch;
    std::string key;    // the stored key afterwards
    std::string model;  // the saved model afterwards
  } cases[] = {
      {R"({"apiKey":"  )" + key512 + R"(  ","enabled":true})", key512, "deepseek-flash"},
      {R"({"model":")" + model128 + "\"}", "", model128},
      {R"({"model":"not-in-the-offered-list"})", "", "not-in-the-offered-list"},
      {R"({"activeProvider":"  DeepSeek\t","model":"x"})", "", "x"},
      {R"({"activeProvider":""})", "", "deepseek-flash"},
      {R"({"apiKey":"ключ-abc-Ωmega-9"})", "ключ-abc-Ωmega-9", "deepseek-flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    std::filesystem::remove_all(dir());
    store = std::make_shared<MemoryCredentialStore>();
    auto view = save(patch_of(c.patch));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(store->item("deepseek").value_or(""), c.key);
    EXPECT_EQ(view->model, c.model);
    EXPECT_EQ(view->active_provider, "deepseek");
    EXPECT_NE(file_text().find("\"model\": \"" + c.model + "\""), std::string::npos) << file_text();
    EXPECT_NE(file_text().find("\"activeProvider\": \"deepseek\""), std::string::npos);
  }
}

// Every refusal, in the order the checks run: the code, and nothing changed.
TEST_F(SettingsUpdateTest, RefusalsComeInOrderAndChangeNothing) {
  const std::string on_file = default_file_with(true);
  const std::string off_file = default_file_with(false);
  struct Case {
    std::string file;  // the settings file before the call
    bool key_stored;
    std::string patch;
    std::string_view code;
  } cases[] = {
      {on_file, true, R"({"activeProvider":"openai","apiKey":"bad\u0001key","model":""})", kUnsupportedProvider},
      {on_file, true, R"({"activeProvider":" OpenAI "})", kUnsupportedProvider},
      {on_file, true, R"({"activeProvider":"deep seek"})", kUnsupportedProvider},
      {on_file, true, R"({"apiKey":")" + std::string(513, 'k') + R"(","model":""})", kApiKeyInvalid},
      {on_file, true, R"({"apiKey":"sk-with\ttab"})", kApiKeyInvalid},
      {on_file, true, R"({"apiKey":"sk-with\u007fdel"})", kApiKeyInvalid},
      {on_file, true, R"({"apiKey":"sk-with\u0085next-line"})", kApiKeyInvalid},
      {on_file, true, R"({"apiKey":"sk-\u009f"})", kApiKeyInvalid},
      {on_file, true, R"({"apiKey":"sk-\u0000"})", kApiKeyInvalid},
      {on_file, true, R"({"model":"   ","apiKey":"","enabled":true})", kModelInvalid},
      {on_file, true, R"({"model":")" + std::string(129, 'm') + "\"}", kModelInvalid},
      {on_file, true, R"({"model":")" + [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "é";
         return s;
       }() + "\"}", kModelInvalid},
      {on_file, true, R"({"model":"m\u0080"})", kModelInvalid},
      {on_file, true, R"({"enabled":true,"apiKey":"   "})", kApiKeyMissing},
      {off_file, false, R"({"enabled":true,"sidebarCompact":true})", kApiKeyMissing},
      {"", false, R"({"enabled":true})", kApiKeyMissing},
      {"{not json", false, R"({"sidebarCompact":true})", kSettingsInvalid},
      {R"({"enabled":true,"enabled":false})", true, "{}", kSettingsInvalid},
      {on_file + " x", true, R"({"activeProvider":"openai"})", kSettingsInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch + " on " + c.file);
    std::filesystem::remove_all(dir());
    if (!c.file.empty()) write_settings(c.file);
    store = std::make_shared<MemoryCredentialStore>();
    if (c.key_stored) store->put("deepseek", "sk-original-key-1");
    const auto before = store->items();
    const std::size_t events_before = emitted().size();

    auto refused = save(patch_of(c.patch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.code);
    EXPECT_EQ(file_text(), c.file);
    EXPECT_EQ(store->items(), before);
    EXPECT_TRUE(store_changes().empty());
    EXPECT_TRUE(other_files().empty());
    EXPECT_EQ(emitted().size(), events_before);
    EXPECT_TRUE(signals().empty());
  }
}

TEST_F(SettingsUpdateTest, AnUnreadableFileIsAReadFailureAndStaysAsItWas) {
  std::filesystem::create_directories(settings_file() / "inside");
  store->put("deepseek", "sk-original-key-1");
  auto refused = save(patch_of(R"({"apiKey":"sk-new-key-2"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSettingsReadFailed);
  EXPECT_TRUE(std::filesystem::is_directory(settings_file() / "inside"));
  EXPECT_EQ(store->item("deepseek"), "sk-original-key-1");
  EXPECT_TRUE(store_changes().empty());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SettingsUpdateTest, AStoreThatCannotBeAskedFailsBeforeAnythingChanges) {
  // The switch too: the key behind a locked keyring is out of reach, not missing, so switching on
  // names the keyring rather than asking for a key.
  for (const char* patch : {R"({"apiKey":"sk-new-key-2"})", "{}", R"({"apiKey":""})", R"({"enabled":true})",
                            R"({"enabled":false})", R"({"enabled":true,"apiKey":" "})"}) {
    SCOPED_TRACE(patch);
    std::filesystem::remove_all(dir());
    store = std::make_shared<MemoryCredentialStore>();
    start_switched_on();
    store->set_failure(Operation::read);
    auto refused = save(patch_of(patch));
    ASSERT_FALSE(refused);
    // The code, then the store's own reason, by which the window says what to fix.
    EXPECT_EQ(refused.error(), std::string(kSettingsSaveFailed) + ": " + std::string(MemoryCredentialStore::kDefaultFailure));
    // Neither the key nor the switch is lost for a store that could not answer.
    EXPECT_EQ(store->item("deepseek"), "sk-original-key-1");
    EXPECT_TRUE(store_changes().empty());
    EXPECT_EQ(file_text(), default_file_with(true));
    EXPECT_TRUE(other_files().empty());
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(signals().empty());
  }
}

TEST_F(SettingsUpdateTest, AFailedStoreOrDeleteLeavesTheFileUnwritten) {
  struct Case {
    Operation failing;
    const char* patch;
  } cases[] = {{Operation::store, R"({"apiKey":"sk-new-key-2"})"}, {Operation::remove, R"({"apiKey":" "})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    std::filesystem::remove_all(dir());
    store = std::make_shared<MemoryCredentialStore>();
    start_switched_on();
    store->set_failure(c.failing);
    auto refused = save(patch_of(c.patch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(kSettingsSaveFailed) + ": " + std::string(MemoryCredentialStore::kDefaultFailure));
    EXPECT_EQ(store->item("deepseek"), "sk-original-key-1");
    EXPECT_EQ(file_text(), default_file_with(true));
    EXPECT_TRUE(other_files().empty());
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(signals().empty());
  }
}

TEST_F(SettingsUpdateTest, EntriesStoredBeforeAStoreFailureStayStored) {
  // Providers are brought in line in byte order: "deepseek" before "openai".
  write_settings(R"({"enabled":true,"providers":{"deepseek":{},"openai":{"apiKey":"openai-legacy-key"}}})");
  store->put("deepseek", "sk-original-key-1");
  store->set_failure(Operation::store, std::string("locked"), std::string("openai"));
  const std::string before = file_text();
  auto refused = save(patch_of(R"({"apiKey":"sk-new-key-2"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kSettingsSaveFailed) + ": locked");
  EXPECT_EQ(store->item("deepseek"), "sk-new-key-2");
  EXPECT_EQ(store->item("openai"), std::nullopt);
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SettingsUpdateTest, AFailedFileWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  for (const char* step : {"create", "permissions", "write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(dir());
    store = std::make_shared<MemoryCredentialStore>();
    start_switched_on();
    set_settings_write_fault([step](std::string_view at) { return at == step; });
    auto refused = save(patch_of(R"({"apiKey":"sk-replacement-key","sidebarCompact":true})"));
    set_settings_write_fault(nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSettingsSaveFailed);
    EXPECT_EQ(file_text(), default_file_with(true));
    EXPECT_TRUE(other_files().empty());
    // The store was brought in line before the file: that key stays.
    EXPECT_EQ(store->item("deepseek"), "sk-replacement-key");
    EXPECT_TRUE(emitted().empty());
    EXPECT_TRUE(signals().empty());
  }
}

TEST_F(SettingsUpdateTest, TheTemporaryFileIsOwnerOnlyAndHoldsTheWholeTextBeforeTheRename) {
  write_settings(default_file_with(false));
  ASSERT_EQ(::chmod(settings_file().c_str(), 0644), 0);
  std::string expected = default_file_with(false);
  expected.replace(expected.find("\"sidebarCompact\": false"), 23, "\"sidebarCompact\": true");
  const mode_t earlier = ::umask(0);
  std::vector<std::string> seen;
  set_settings_write_fault([&](std::string_view step) {
    if (step != "rename") return false;
    for (const std::string& name : other_files()) {
      const std::filesystem::path path = dir() / name;
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(::tova::testing::read_file(path), expected);
      seen.push_back(name);
    }
    return false;
  });
  auto view = save(patch_of(R"({"sidebarCompact":true})"));
  ::umask(earlier);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << seen[0];
  EXPECT_EQ(file_mode(), 0600u);
  EXPECT_TRUE(other_files().empty());
}

TEST_F(SettingsUpdateTest, ATakenTemporaryNameIsDrawnAgainAndAFailingSourceFails) {
  std::filesystem::create_directories(dir());
  ::tova::testing::write_file(dir() / ".tmpAAAAAA", "another writer's");
  int draws = 0;
  // Zero bytes spell "AAAAAA", ones "BBBBBB".
  set_settings_temporary_random_source([&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(draws++ == 0 ? 0 : 1));
    return true;
  });
  auto view = save({});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(::tova::testing::read_file(dir() / ".tmpAAAAAA"), "another writer's");
  EXPECT_EQ(other_files(), std::vector<std::string>{".tmpAAAAAA"});
  EXPECT_EQ(file_text(), kDefaultSettingsFile);

  std::filesystem::remove(dir() / ".tmpAAAAAA");
  set_settings_temporary_random_source([](std::span<std::uint8_t>) { return false; });
  auto failed = save(patch_of(R"({"sidebarCompact":true})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSettingsSaveFailed);
  EXPECT_EQ(file_text(), kDefaultSettingsFile);
  EXPECT_TRUE(other_files().empty());
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(SettingsUpdateTest, AConfigurationFolderThatCannotBeMadeFailsBeforeTheStore) {
  // The folder in force is a link to nowhere: nothing to read, and no folder can be made there.
  set_config_dir_override(std::nullopt);
  const std::filesystem::path link = dir().parent_path() / "dangling";
  std::filesystem::create_directory_symlink(dir().parent_path() / "gone" / "config", link);
  set_config_dir_override(link);
  store->put("deepseek", "sk-original-key-1");
  auto refused = save(patch_of(R"({"apiKey":"sk-new-key-2"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSettingsSaveFailed);
  EXPECT_EQ(store->item("deepseek"), "sk-original-key-1");
  EXPECT_TRUE(store_changes().empty());
  EXPECT_FALSE(std::filesystem::exists(dir().parent_path() / "gone"));
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SettingsUpdateTest, AnUpdateWaitsForTheConfigurationLock) {
  std::unique_lock held(settings_write_lock());
  auto pending = std::async(std::launch::async, [&] { return save(patch_of(R"({"sidebarCompact":true})")); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  held.unlock();
  auto view = pending.get();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->sidebar_compact);
}

}  // namespace
}  // namespace tova::ai_assistant
