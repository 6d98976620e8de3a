// The settings record without the file: the id and model rules, the normalisation's steps and
// their order, the active entry, the key hint and the view as the main window receives it.
#include "ai_assistant/settings/model.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace tova::ai_assistant {
namespace {

// Each bullet takes three bytes in UTF-8, so this is a text of 24 bytes. It has to match the hint
// byte for byte.
const std::string kEightBullets = "••••••••";

// Trimming and lowering follow different character sets: white space is recognised across Unicode,
// while letters change only from A to Z.
TEST(AssistantSettingsIdsTest, ProviderIdTrimsUnicodeWhiteSpaceAndLowersAsciiOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some literals are split after a hex escape because C++ takes as many hex digits as follow:
  // "\x84" "BC" written as one would be read as \x84BC. In that case the Ä in front stays a
  // capital while BC becomes bc.
  for (const Case& c : {
           Case{"deepseek", "deepseek"},
           Case{"  DeepSeek  ", "deepseek"},
           Case{"\t\r\nOpenAI\x0B\x0C", "openai"},
           // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE, NEXT LINE, LINE SEPARATOR, OGHAM SPACE MARK
           Case{"\xC2\xA0\xE2\x80\x80Kimi\xE3\x80\x80\xC2\x85", "kimi"},
           Case{"\xE2\x80\xA8qwen\xE1\x9A\x80", "qwen"},
           Case{"\xE2\x80\x8A" "Groq\xE2\x80\xAF\xE2\x81\x9F\xE2\x80\xA9", "groq"},
           // Inner white space stays; only ASCII capitals change.
           Case{" My Provider ", "my provider"},
           Case{"\xC3\x84" "BC", "\xC3\x84" "bc"},
           // ZERO WIDTH SPACE is not white space.
           Case{"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
           Case{"", "deepseek"},
           Case{"   ", "deepseek"},
           Case{"\xE3\x80\x80\xC2\xA0", "deepseek"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_provider_id(c.in), c.out);
  }
}

TEST(AssistantSettingsIdsTest, ModelIdIsTrimmedAndBlankBecomesTheDefault) {
  EXPECT_EQ(normalize_model_id("deepseek-v4-pro"), "deepseek-v4-pro");
  // Unlike a provider id, a model id keeps its capitals, so "gpt-Thing" is only trimmed.
  EXPECT_EQ(normalize_model_id("  gpt-Thing \n"), "gpt-Thing");
  EXPECT_EQ(normalize_model_id("\xE3\x80\x80m o\xE3\x80\x80"), "m o");
  EXPECT_EQ(normalize_model_id(""), "deepseek-flash");
  EXPECT_EQ(normalize_model_id(" \t\xC2\xA0 "), "deepseek-flash");
}

TEST(AssistantSettingsIdsTest, ReasoningEffortNamesBothWays) {
  // One table serves both directions, so a name that can be written can also be read back as the
  // same value.
  const std::pair<ReasoningEffort, const char*> names[] = {{ReasoningEffort::Low, "low"},
                                                           {ReasoningEffort::Medium, "medium"},
                                                           {ReasoningEffort::High, "high"},
                                                           {ReasoningEffort::Max, "max"}};
  for (const auto& [effort, name] : names) {
    EXPECT_EQ(reasoning_effort_name(effort), name);
    EXPECT_EQ(reasoning_effort_from_name(name), effort);
  }
  // The names are matched exactly, without trimming or lowering, and anything else gives no value.
  // The file reader refuses such names as well.
  for (const char* other : {"High", " high", "minimal", "none", ""}) EXPECT_FALSE(reasoning_effort_from_name(other)) << other;
}

TEST(AssistantSettingsDefaultsTest, DefaultsAreOffWithOneDefaultDeepseekEntry) {
  const AiAssistantConfig config = default_ai_assistant_settings();
  EXPECT_EQ(config.version, 1u);
  // Off here, although a file without "enabled" is read as on. The two defaults are separate, and
  // changing one does not change the other.
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.active_provider, "deepseek");
  EXPECT_TRUE(config.allow_settings_diagnosis);
  EXPECT_FALSE(config.sidebar_compact);
  // An ASSERT, because at() below throws when the entry is missing.
  ASSERT_EQ(config.providers.size(), 1u);
  const ProviderConfig& entry = config.providers.at("deepseek");
  EXPECT_EQ(entry, default_provider_config());
  EXPECT_EQ(entry.api_key, "");
  EXPECT_FALSE(entry.base_url);
  EXPECT_EQ(entry.model, "deepseek-flash");
  EXPECT_TRUE(entry.thinking_enabled);
  EXPECT_EQ(entry.reasoning_effort, ReasoningEffort::High);
}

// The fields are set by hand with outer spaces, blank texts and a capital id, so that each step
// has something to change. No file or store takes part.
TEST(AssistantSettingsNormaliseTest, EveryStepOnOneRecord) {
  AiAssistantConfig config;
  config.version = 7;
  config.enabled = true;
  config.active_provider = " \xE3\x80\x80OpenAI ";
  ProviderConfig openai;
  openai.api_key = "\t sk-open \xC2\xA0";
  openai.model = "   ";
  openai.base_url = "  https://example.test/v1  ";
  config.providers["openai"] = openai;
  ProviderConfig capital;
  capital.base_url = " \xE3\x80\x80 ";
  capital.model = " m ";
  // This id differs from "deepseek" only in its capitals. It must neither be lowered nor stop the
  // default entry from being inserted.
  config.providers["DeepSeek"] = capital;

  normalize_ai_assistant_settings(config);

  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.active_provider, "openai");
  // The active entry has a key, so the switch stays on.
  EXPECT_TRUE(config.enabled);
  // The exact id "deepseek" was missing: inserted; the other ids are left as they were.
  ASSERT_EQ(config.providers.size(), 3u);
  EXPECT_EQ(config.providers.at("deepseek"), default_provider_config());
  const ProviderConfig& o = config.providers.at("openai");
  // The tab, the spaces and the NO-BREAK SPACE around the key go, as keys are trimmed by the same
  // wide set of white space as ids.
  EXPECT_EQ(o.api_key, "sk-open");
  EXPECT_EQ(o.model, "deepseek-flash");
  EXPECT_EQ(o.base_url, std::optional<std::string>("https://example.test/v1"));
  const ProviderConfig& d = config.providers.at("DeepSeek");
  // An address of nothing but white space becomes no value, not an empty text.
  EXPECT_FALSE(d.base_url);
  EXPECT_EQ(d.model, "m");
}

TEST(AssistantSettingsNormaliseTest, SwitchIsForcedOffOnlyWhenTheActiveEntryHasNoKey) {
  struct Case {
    const char* name;
    const char* active;
    std::optional<std::string> deepseek_key;  // no value: no entry at all
    std::optional<std::string> other_key;     // under "openai"
    bool enabled_after;
  };
  // The step numbers give the order that normalisation has to keep. If the key were checked before
  // trimming, a key of spaces would leave the switch on; if it were checked before the id is
  // lowered, "  DEEPSEEK " would find no entry and turn it off.
  for (const Case& c : {
           Case{"key present", "deepseek", std::string("sk-1"), std::nullopt, true},
           // Trimming (step 4) comes before the check (step 5).
           Case{"key of white space", "deepseek", std::string(" \xE3\x80\x80 "), std::nullopt, false},
           Case{"no entry, inserted without key", "deepseek", std::nullopt, std::string("sk-o"), false},
           // The id is normalised (step 2) before the active entry is looked up.
           Case{"active id in capitals", "  DEEPSEEK ", std::string("sk-1"), std::nullopt, true},
           Case{"active id without an entry", "kimi", std::string("sk-1"), std::string("sk-o"), false},
           Case{"another provider's key", "openai", std::nullopt, std::string("sk-o"), true},
           Case{"empty active id means deepseek", "", std::string("sk-1"), std::nullopt, true},
       }) {
    SCOPED_TRACE(c.name);
    AiAssistantConfig config;
    config.enabled = true;
    config.active_provider = c.active;
    // operator[] creates the entry on first use. A case without a value skips it, so normalisation
    // meets a record that truly lacks that entry.
    if (c.deepseek_key) config.providers["deepseek"].api_key = *c.deepseek_key;
    if (c.other_key) config.providers["openai"].api_key = *c.other_key;
    normalize_ai_assistant_settings(config);
    EXPECT_EQ(config.enabled, c.enabled_after);
    // Normalisation never turns the switch on.
    AiAssistantConfig off = config;
    // Starts from the record already normalised, so in the cases that have a key the switch could
    // be on and must still stay off.
    off.enabled = false;
    normalize_ai_assistant_settings(off);
    EXPECT_FALSE(off.enabled);
  }
}

// Normalised values have to be a fixed point: " X " becomes "x" in the first pass and then matches
// the entry "x". A second pass over a loaded record must find nothing left to do.
TEST(AssistantSettingsNormaliseTest, NormalisingTwiceChangesNothing) {
  AiAssistantConfig config;
  config.active_provider = " X ";
  config.providers["x"].api_key = " k ";
  config.providers["x"].base_url = " u ";
  normalize_ai_assistant_settings(config);
  const AiAssistantConfig once = config;
  normalize_ai_assistant_settings(config);
  EXPECT_EQ(config, once);
}

TEST(AssistantSettingsActiveEntryTest, ExactIdCopyElseTheDefaultEntry) {
  AiAssistantConfig config = default_ai_assistant_settings();
  // Gives the stored deepseek entry a model other than the default, so that the fallback checks
  // below can tell the two apart.
  config.providers["deepseek"].model = "deepseek-v4-pro";
  config.providers["openai"].api_key = "sk-o";
  EXPECT_EQ(active_provider_config(config).model, "deepseek-v4-pro");
  config.active_provider = "openai";
  EXPECT_EQ(active_provider_config(config).api_key, "sk-o");
  // No lookup by a normalised id: the record is taken as it is.
  config.active_provider = "OpenAI";
  // The fallback is a fresh default entry and not the record's own deepseek entry, whose model was
  // changed above. Callers have to normalise the record first if the id may contain capitals.
  EXPECT_EQ(active_provider_config(config), default_provider_config());
  config.active_provider = "kimi";
  EXPECT_EQ(active_provider_config(config), default_provider_config());
  // A copy: changing it leaves the record alone.
  config.active_provider = "openai";
  ProviderConfig copy = active_provider_config(config);
  copy.api_key = "changed";
  EXPECT_EQ(config.providers.at("openai").api_key, "sk-o");
}

// The key is trimmed and its characters counted. None left gives no hint; up to seven give eight
// bullets, whatever the count, so the length does not show; from eight on, the first three and
// last four stand around four bullets. "abcdefgh" becomes abc••••efgh, with only the d hidden.
TEST(AssistantSettingsHintTest, MasksByScalarValues) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> hint;
  };
  // 3 + 33 + 4 = 40 characters. The hint shows the same four bullets as for a key of eight.
  const std::string forty = "sk-" + std::string(33, 'x') + "WXYZ";
  ASSERT_EQ(forty.size(), 40u);
  // The emoji case has nine characters: two emoji, abcdef and one emoji. The first three are two
  // emoji and a, the last four are def and the final emoji, so b and c are hidden. Cutting by
  // bytes instead would split the four-byte characters and give invalid UTF-8.
  for (const Case& c : {
           Case{"empty", "", std::nullopt},
           Case{"white space only", " \t\xE3\x80\x80", std::nullopt},
           Case{"one", "a", kEightBullets},
           Case{"five", "abcde", kEightBullets},
           Case{"seven", "abcdefg", kEightBullets},
           Case{"eight", "abcdefgh", std::string("abc••••efgh")},
           Case{"forty", forty, std::string("sk-••••WXYZ")},
           Case{"surrounding spaces not counted", "  abcdefg \xC2\xA0", kEightBullets},
           Case{"surrounding spaces not shown", " abcdefghij ", std::string("abc••••ghij")},
           // Seven characters of three bytes each (21 bytes) are still seven.
           Case{"seven CJK", "密钥密钥密钥密", kEightBullets},
           Case{"eight CJK", "一二三四五六七八", std::string("一二三••••五六七八")},
           // Four-byte characters at both ends are kept whole.
           Case{"emoji ends", "\xF0\x9F\x94\x91\xF0\x9F\x94\x92" "abcdef\xF0\x9F\x94\x93",
                std::string("\xF0\x9F\x94\x91\xF0\x9F\x94\x92" "a••••def\xF0\x9F\x94\x93")},
           Case{"mixed widths", "\xC3\xA9t\xC3\xA9" "12345\xC3\xA0", std::string("\xC3\xA9t\xC3\xA9••••345\xC3\xA0")},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_key_hint(c.key), c.hint);
  }
}

TEST(AssistantSettingsViewTest, DefaultsGiveTheWholeViewInItsKeyOrder) {
  const json::Value v = settings_view_json(ai_assistant_settings_view(default_ai_assistant_settings()));
  // Compared as text, so the order of the keys counts as well as the values. A missing key hint is
  // written as null, whereas keyStoreProblem is left out altogether.
  EXPECT_EQ(json::to_compact(v),
            R"({"enabled":false,"activeProvider":"deepseek","hasApiKey":false,"apiKeyHint":null,)"
            R"("model":"deepseek-flash","thinkingEnabled":true,"reasoningEffort":"high",)"
            R"("allowSettingsDiagnosis":true,"sidebarCompact":false,"availableModels":[)"
            R"({"id":"deepseek-flash","provider":"deepseek","supportsThinking":true,"supportsVision":true,)"
            R"("supportsTools":true,"recommended":true},)"
            R"({"id":"deepseek-v4-pro","provider":"deepseek","supportsThinking":true,"supportsVision":false,)"
            R"("supportsTools":true,"recommended":false}]})");
}

TEST(AssistantSettingsViewTest, ActiveEntryFillsTheViewAndNeverItsKey) {
  AiAssistantConfig config = default_ai_assistant_settings();
  config.enabled = true;
  config.allow_settings_diagnosis = false;
  config.sidebar_compact = true;
  ProviderConfig& entry = config.providers["deepseek"];
  entry.api_key = "sk-secret-value-1234";
  entry.model = "deepseek-v4-pro";
  entry.thinking_enabled = false;
  entry.reasoning_effort = ReasoningEffort::Max;
  entry.base_url = "https://example.test/";
  const json::Value v = settings_view_json(ai_assistant_settings_view(config));
  const std::string text = json::to_compact(v);
  // Searches for more than "sk-", because the hint rightly begins with those three characters. The
  // address is also kept out of the view.
  EXPECT_EQ(text.find("sk-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("example.test"), std::string::npos) << text;
  EXPECT_EQ(*v.get("enabled"), json::Value(true));
  EXPECT_EQ(*v.get("hasApiKey"), json::Value(true));
  // First three and last four characters of the key, so its ending 1234 is meant to be seen.
  EXPECT_EQ(*v.get("apiKeyHint"), json::Value("sk-••••1234"));
  EXPECT_EQ(*v.get("model"), json::Value("deepseek-v4-pro"));
  EXPECT_EQ(*v.get("thinkingEnabled"), json::Value(false));
  EXPECT_EQ(*v.get("reasoningEffort"), json::Value("max"));
  EXPECT_EQ(*v.get("allowSettingsDiagnosis"), json::Value(false));
  EXPECT_EQ(*v.get("sidebarCompact"), json::Value(true));
  EXPECT_EQ(v.get("availableModels")->as_array().size(), 2u);
}

// The view checks the key itself and does not rely on a normalised record: "switched on without
// key" still has enabled true in the record but shows false.
TEST(AssistantSettingsViewTest, SwitchNeedsAKeyAndModelsOnlyForExactlyDeepseek) {
  struct Case {
    const char* name;
    const char* active;
    const char* key;  // of the entry under `active`
    bool enabled;
    bool expect_enabled;
    std::size_t models;
  };
  for (const Case& c : {
           Case{"deepseek with key", "deepseek", "sk-12345678", true, true, 2},
           Case{"switched on without key", "deepseek", "", true, false, 2},
           Case{"key of spaces", "deepseek", "   ", true, false, 2},
           Case{"switched off with key", "deepseek", "sk-12345678", false, false, 2},
           Case{"another provider", "openai", "sk-12345678", true, true, 0},
           Case{"not normalised id", "DeepSeek", "sk-12345678", true, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    AiAssistantConfig config = default_ai_assistant_settings();
    config.enabled = c.enabled;
    config.active_provider = c.active;
    // Creates the entry for "openai" and "DeepSeek", and fills the existing one for "deepseek". A
    // key of three spaces counts as no key here too.
    config.providers[c.active].api_key = c.key;
    const AiAssistantSettingsView view = ai_assistant_settings_view(config);
    EXPECT_EQ(view.enabled, c.expect_enabled);
    // The id is shown as it stands in the record. "DeepSeek" is not lowered, finds its own entry
    // and gets no models, since the list is tied to the exact id "deepseek".
    EXPECT_EQ(view.active_provider, c.active);
    EXPECT_EQ(view.available_models.size(), c.models);
    const json::Value v = settings_view_json(view);
    // With no models the JSON still has the member, as an empty array, so the receiver need not
    // handle its absence.
    EXPECT_EQ(v.get("availableModels")->as_array().size(), c.models);
  }
}

TEST(AssistantSettingsViewTest, ActiveIdWithoutEntryShowsTheDefaultEntry) {
  AiAssistantConfig config = default_ai_assistant_settings();
  config.providers["deepseek"].api_key = "sk-12345678";
  config.providers["deepseek"].model = "deepseek-v4-pro";
  config.enabled = true;
  config.active_provider = "kimi";
  const AiAssistantSettingsView view = ai_assistant_settings_view(config);
  EXPECT_FALSE(view.enabled);
  EXPECT_FALSE(view.has_api_key);
  EXPECT_FALSE(view.api_key_hint);
  // The deepseek entry was given another model above, so this value shows that the view falls back
  // to the default entry and does not borrow the settings or the key of another provider.
  EXPECT_EQ(view.model, "deepseek-flash");
  EXPECT_EQ(view.reasoning_effort, "high");
  EXPECT_TRUE(view.available_models.empty());
}

}  // namespace
}  // namespace tova::ai_assistant
