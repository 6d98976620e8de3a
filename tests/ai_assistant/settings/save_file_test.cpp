// The bytes of ai-assistant-settings.json as a save writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ai_assistant/settings/save.h"
#include "save_fixture.h"

namespace tova::ai_assistant {
namespace {

using testing::kDefaultSettingsFile;

// Compares the text made by render_ai_assistant_settings_file with whole expected strings, without
// touching the disk or a credential store. The helper here fills in a provider's model, base URL
// and key and leaves thinking and effort at their defaults, which the tests then change where
// needed. Keys are put into the configurations on purpose, to show that the renderer drops them.
ProviderConfig provider(std::string model, std::optional<std::string> base_url = std::nullopt, std::string key = {}) {
  ProviderConfig p;
  p.model = std::move(model);
  p.base_url = std::move(base_url);
  p.api_key = std::move(key);
  return p;
}

TEST(SettingsFileTextTest, TheDefaultsGiveTheFourteenLineFile) {
  const std::string text = render_ai_assistant_settings_file(default_ai_assistant_settings());
  EXPECT_EQ(text, kDefaultSettingsFile);
  // Fourteen lines have thirteen line breaks, since the text ends at the closing brace with no
  // newline after it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  EXPECT_EQ(text.back(), '}');
}

TEST(SettingsFileTextTest, ProvidersInByteOrderBaseUrlOnlyWhenPresentAndNoKey) {
  AiAssistantConfig config;
  // All three switches are the opposite of their defaults, so a renderer that wrote fixed values
  // would fail.
  config.enabled = true;
  config.allow_settings_diagnosis = false;
  config.sidebar_compact = true;
  config.providers.emplace("openai", provider("gpt-x", std::string("https://proxy.example/v1"), "sk-openai-secret"));
  config.providers.emplace("deepseek", provider("deepseek-v4-pro", std::nullopt, "sk-deepseek-secret"));
  // Added last but expected first: in byte order 'Z' (0x5A) sorts before 'd' (0x64), where an
  // order that ignores case would put it at the end. The quotes in the model check the escaping.
  config.providers.emplace("Zed", provider("z \"quoted\" model"));
  config.providers["deepseek"].thinking_enabled = false;
  config.providers["deepseek"].reasoning_effort = ReasoningEffort::Max;
  config.providers["Zed"].reasoning_effort = ReasoningEffort::Low;
  config.providers["openai"].reasoning_effort = ReasoningEffort::Medium;

  // Comparing the whole text also shows that an absent base URL leaves no line at all, not a null,
  // and that the active provider, not set above, comes out as "deepseek".
  EXPECT_EQ(render_ai_assistant_settings_file(config),
            "{\n"
            "  \"version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"activeProvider\": \"deepseek\",\n"
            "  \"allowSettingsDiagnosis\": false,\n"
            "  \"sidebarCompact\": true,\n"
            "  \"providers\": {\n"
            "    \"Zed\": {\n"
            "      \"model\": \"z \\\"quoted\\\" model\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"low\"\n"
            "    },\n"
            "    \"deepseek\": {\n"
            "      \"model\": \"deepseek-v4-pro\",\n"
            "      \"thinkingEnabled\": false,\n"
            "      \"reasoningEffort\": \"max\"\n"
            "    },\n"
            "    \"openai\": {\n"
            "      \"baseUrl\": \"https://proxy.example/v1\",\n"
            "      \"model\": \"gpt-x\",\n"
            "      \"thinkingEnabled\": true,\n"
            "      \"reasoningEffort\": \"medium\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(SettingsFileTextTest, TheVersionIsAlwaysOneAndNoKeyReachesTheText) {
  AiAssistantConfig config = default_ai_assistant_settings();
  // The version in memory is ignored: 7 goes in and 1 is still written.
  config.version = 7;
  config.providers["deepseek"].api_key = "sk-never-in-the-file";
  const std::string text = render_ai_assistant_settings_file(config);
  EXPECT_EQ(text, kDefaultSettingsFile);
  // The equality above already implies these two searches; they keep the key out on their own
  // terms should the expected text ever change.
  EXPECT_EQ(text.find("apiKey"), std::string::npos);
  EXPECT_EQ(text.find("sk-never"), std::string::npos);
}

}  // namespace
}  // namespace tova::ai_assistant
