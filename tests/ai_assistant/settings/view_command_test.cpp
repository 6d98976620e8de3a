// get_ai_assistant_settings through the command dispatcher, with a scratch configuration folder in
// force and an in-memory credential store installed: the window check before anything is read,
// the view of the loaded settings, and the load errors as the bare code texts.
#include <gtest/gtest.h>

#include "support/dispatch.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai_assistant/commands.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

namespace fs = std::filesystem;

class AssistantSettingsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(dir());
    set_credential_store(store_);
    register_settings_view_command(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    dispatcher_.reset();
    runtime_->shutdown();
    set_credential_store(nullptr);
    set_config_dir_override(std::nullopt);
  }

  fs::path dir() const { return scratch_.path() / "config"; }
  fs::path file() const { return dir() / "ai-assistant-settings.json"; }
  void put_file(const std::string& text) {
    fs::create_directories(dir());
    ::tova::testing::write_file(file(), text);
  }

  // The command as called from the web view labelled `label`.
  CommandResult call_from(const std::string& label) {
    return tova::testing::call_from_and_wait(*dispatcher_, label, "get_ai_assistant_settings", CallBody(json::Value(json::Object{})));
  }
  // The answer's compact JSON, failing the test on an error.
  std::string view_text() {
    CommandResult r = call_from("main");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? json::to_compact(r.value()) : std::string();
  }

  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

constexpr const char* kDefaultModels =
    R"("availableModels":[{"id":"deepseek-flash","provider":"deepseek","supportsThinking":true,)"
    R"("supportsVision":true,"supportsTools":true,"recommended":true},{"id":"deepseek-v4-pro",)"
    R"("provider":"deepseek","supportsThinking":true,"supportsVision":false,"supportsTools":true,)"
    R"("recommended":false}]})";

TEST_F(AssistantSettingsCommandTest, WithoutAFileTheDefaultView) {
  EXPECT_EQ(view_text(),
            std::string(R"({"enabled":false,"activeProvider":"deepseek","hasApiKey":false,"apiKeyHint":null,)"
                        R"("model":"deepseek-flash","thinkingEnabled":true,"reasoningEffort":"high",)"
                        R"("allowSettingsDiagnosis":true,"sidebarCompact":false,)") +
                kDefaultModels);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(AssistantSettingsCommandTest, ViewOfTheLoadedFileWithTheStoredKeyHinted) {
  store_->put("deepseek", "sk-0123456789abcdefWXYZ");
  put_file(R"({"sidebarCompact":true,"providers":{"deepseek":{"apiKey":"sk-legacy-file-key",
      "model":"deepseek-v4-pro","thinkingEnabled":false,"reasoningEffort":"low"}}})");
  const std::string text = view_text();
  EXPECT_EQ(text, std::string(R"({"enabled":true,"activeProvider":"deepseek","hasApiKey":true,)"
                              R"("apiKeyHint":"sk-••••WXYZ","model":"deepseek-v4-pro","thinkingEnabled":false,)"
                              R"("reasoningEffort":"low","allowSettingsDiagnosis":true,"sidebarCompact":true,)") +
                      kDefaultModels);
  EXPECT_EQ(text.find("0123456789"), std::string::npos);
  EXPECT_EQ(text.find("legacy"), std::string::npos);
}

TEST_F(AssistantSettingsCommandTest, AnotherProviderHasNoModelList) {
  put_file(R"({"activeProvider":" Kimi ","providers":{"kimi":{"apiKey":"sk-kimi-12345"}}})");
  EXPECT_EQ(view_text(), R"({"enabled":true,"activeProvider":"kimi","hasApiKey":true,"apiKeyHint":"sk-••••2345",)"
                         R"("model":"deepseek-flash","thinkingEnabled":true,"reasoningEffort":"high",)"
                         R"("allowSettingsDiagnosis":true,"sidebarCompact":false,"availableModels":[]})");
}

TEST_F(AssistantSettingsCommandTest, LoadErrorsAreTheBareCodes) {
  put_file(R"({"enabled":true} trailing)");
  CommandResult r = call_from("main");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_INVALID");
  fs::remove(file());
  fs::create_directories(file());
  r = call_from("main");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_READ_FAILED");
  // Once the bad file is gone the defaults come back.
  fs::remove(file());
  r = call_from("main");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r.value().get("enabled"), json::Value(false));
}

TEST_F(AssistantSettingsCommandTest, OtherWindowsAreRefusedBeforeAnythingIsRead) {
  store_->put("deepseek", "sk-0123456789");
  for (const char* broken : {"{", ""}) {
    if (*broken)
      put_file(broken);
    else
      fs::create_directories(file());  // a folder in the file's place
    for (const char* label : {"settings", "Main", "main ", "", "tray"}) {
      SCOPED_TRACE(label);
      store_->clear_calls();
      CommandResult r = call_from(label);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "AI_ASSISTANT_ACCESS_DENIED");
      EXPECT_TRUE(store_->calls().empty());
    }
    fs::remove_all(file());
  }
  // The same call from the main window does read.
  put_file("{}");
  store_->clear_calls();
  ASSERT_TRUE(call_from("main"));
  EXPECT_FALSE(store_->calls().empty());
}

}  // namespace
}  // namespace tova::ai_assistant
