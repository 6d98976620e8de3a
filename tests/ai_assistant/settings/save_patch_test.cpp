// The `patch` argument of update_ai_assistant_settings as it is decoded.
#include <gtest/gtest.h>

#include <string>

#include "ai_assistant/settings/save.h"
#include "core/json.h"

namespace tova::ai_assistant {
namespace {

Result<AiAssistantSettingsPatch> decode_text(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return err(std::string("unparsable"));
  return decode_ai_assistant_settings_patch(*value);
}

TEST(SettingsPatchTest, EveryListedMemberIsReadAndAbsentOrNullMeansNotGiven) {
  auto full = decode_text(R"({"enabled":true,"activeProvider":" DeepSeek ","apiKey":" k ","model":"m",)"
                          R"("thinkingEnabled":false,"reasoningEffort":"max","allowSettingsDiagnosis":false,)"
                          R"("sidebarCompact":true,"unlisted":[1,{"x":2}],"baseUrl":"https://ignored.example"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->enabled, true);
  EXPECT_EQ(full->active_provider, " DeepSeek ");
  EXPECT_EQ(full->api_key, " k ");  // trimmed by the checks, not here
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->thinking_enabled, false);
  EXPECT_EQ(full->reasoning_effort, ReasoningEffort::Max);
  EXPECT_EQ(full->allow_settings_diagnosis, false);
  EXPECT_EQ(full->sidebar_compact, true);

  for (const char* text :
       {"{}", R"({"enabled":null,"activeProvider":null,"apiKey":null,"model":null,"thinkingEnabled":null,)"
              R"("reasoningEffort":null,"allowSettingsDiagnosis":null,"sidebarCompact":null})"}) {
    SCOPED_TRACE(text);
    auto none = decode_text(text);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->enabled || none->active_provider || none->api_key || none->model || none->thinking_enabled ||
                 none->reasoning_effort || none->allow_settings_diagnosis || none->sidebar_compact);
  }
  // An unlisted key given twice is still only ignored.
  auto unlisted = decode_text(R"({"unlisted":1,"unlisted":2,"sidebarCompact":false})");
  ASSERT_TRUE(unlisted) << unlisted.error();
  EXPECT_EQ(unlisted->sidebar_compact, false);
  for (const char* effort : {"low", "medium", "high"}) {
    auto one = decode_text(std::string(R"({"reasoningEffort":")") + effort + "\"}");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(reasoning_effort_name(*one->reasoning_effort), effort);
  }
}

TEST(SettingsPatchTest, WrongTypesRepeatsAndOtherEffortsAreRefusedWithoutQuotingTheValue) {
  const std::string secret = "sk-secret-in-the-wrong-place";
  const std::string cases[] = {
      "\"" + secret + "\"",
      "[\"" + secret + "\"]",
      "12",
      "null",
      R"({"enabled":")" + secret + "\"}",
      R"({"apiKey":12345678})",
      R"({"apiKey":[")" + secret + "\"]}",
      R"({"model":false})",
      R"({"activeProvider":{"id":"deepseek"}})",
      R"({"thinkingEnabled":"true"})",
      R"({"sidebarCompact":1})",
      R"({"allowSettingsDiagnosis":")" + secret + "\"}",
      R"({"reasoningEffort":")" + secret + "\"}",
      R"({"reasoningEffort":"High"})",
      R"({"reasoningEffort":2})",
      R"({"apiKey":"a","apiKey":")" + secret + "\"}",
      R"({"enabled":false,"model":"m","enabled":false})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto refused = decode_text(text);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(refused.error().find(secret), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("12345678"), std::string::npos) << refused.error();
  }
  auto repeated = decode_text(R"({"apiKey":"a","apiKey":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `apiKey`");
}

}  // namespace
}  // namespace tova::ai_assistant
