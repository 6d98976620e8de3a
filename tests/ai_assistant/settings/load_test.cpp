// Loading ai-assistant-settings.json from a scratch configuration folder with an in-memory
// credential store: the missing and the unreadable file, what the reader refuses, the object and
// array forms with their missing-key values, repeated keys at both levels, where each key comes
// from, an unreadable store, and that loading never writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_assistant/settings/model.h"
#include "app_diagnostics/app_diagnostics.h"
#include "platform/memory_credential_store.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;

// GoogleTest builds a new fixture for each test, so the folder and the stored keys of one test
// never reach the next. Neither dir() nor file() is created here: a test that skips put_file loads
// from a folder that does not exist.
class AssistantSettingsLoadTest : public ::testing::Test {
 protected:
  // A folder below the scratch path rather than the scratch path itself, so that a test can see
  // whether a load has created it.
  fs::path dir() const { return scratch_.path() / "config"; }
  fs::path file() const { return dir() / "ai-assistant-settings.json"; }
  void put_file(const std::string& text) {
    fs::create_directories(dir());
    write_file(file(), text);
  }
  // The store is passed by address, so a test can add keys or switch on failures between two
  // loads, and afterwards read from store_.calls() what the loader asked.
  Result<AiAssistantConfig> load() { return load_ai_assistant_settings(dir(), &store_); }
  // The loaded record of `text`, failing the test on an error.
  AiAssistantConfig loaded(const std::string& text) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    // After a failed load the caller goes on with an empty record and the failure is already
    // noted.
    put_file(text);
    auto r = load();
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : AiAssistantConfig{};
  }

  ScratchDir scratch_;
  MemoryCredentialStore store_;
};

TEST_F(AssistantSettingsLoadTest, MissingFileGivesTheDefaultsAndWritesNothing) {
  auto r = load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, default_ai_assistant_settings());
  // This has to come before the folder is made below. It shows that a load which finds nothing
  // leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir()));
  // The folder exists but the file does not: the same.
  fs::create_directories(dir());
  r = load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, default_ai_assistant_settings());
  EXPECT_FALSE(fs::exists(file()));
}

// The stored text has two spaces at each end and comes back without them, so keys from the store
// pass through the same trimming as keys from the file.
TEST_F(AssistantSettingsLoadTest, MissingFileTakesTheDefaultEntrysKeyFromTheStore) {
  store_.put("deepseek", "  sk-from-store  ");
  auto r = load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->providers.at("deepseek").api_key, "sk-from-store");
  // Without a file the assistant stays off, key or not.
  EXPECT_FALSE(r->enabled);
}

// Something that exists under the file's name but cannot be read as a file must not pass for a
// missing file: the caller would then get the defaults and take them for the user's settings.
TEST_F(AssistantSettingsLoadTest, UnreadableFileIsAReadFailure) {
  // A folder in the file's place.
  fs::create_directories(file());
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_READ_FAILED");
  // The folder is empty, so remove can delete it. The name has to be free, since mkfifo fails on a
  // path that exists.
  fs::remove(file());
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so a
  // loader that waited would hang the test instead of failing it.
  r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_READ_FAILED");
}

// The parent is a regular file, so the path below it cannot be resolved at all. That is a
// different case from a missing folder, which gives the defaults.
TEST_F(AssistantSettingsLoadTest, ConfigurationPathThatIsAFileIsAReadFailure) {
  fs::create_directories(scratch_.path());
  write_file(dir(), "not a folder");
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_READ_FAILED");
}

// Syntax errors, wrong types, numbers out of range and repeated keys all end in the same error
// code. An empty file belongs here too: it exists, so it does not count as missing.
TEST_F(AssistantSettingsLoadTest, RefusedTextsAreInvalid) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Some neighbours differ by one detail. 4294967296 is 2^32, one more than 32 bits hold, while
  // 4294967295 is accepted in a later test. 1.0 is refused although its value is whole. The
  // record's array form has six places and a provider's has five, so seven and six values are too
  // many. Bad UTF-8 is refused even inside "note", a member that is otherwise ignored.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"white space only", " \n\t "},
      {"not JSON", "enabled = true"},
      {"cut short", R"({"enabled":true)"},
      {"text after the value", R"({"enabled":true} x)"},
      {"second value", "{}{}"},
      {"second value after white space", "{} \n []"},
      {"trailing comma", R"({"enabled":true,})"},
      {"comment", "// settings\n{}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"null", "null"},
      {"number", "1"},
      {"text", R"("deepseek")"},
      {"repeated enabled", R"({"enabled":true,"enabled":false})"},
      {"repeated enabled, same value", R"({"enabled":true,"activeProvider":"deepseek","enabled":true})"},
      {"repeated providers", R"({"providers":{},"providers":{}})"},
      {"repeated version", R"({"version":1,"version":1})"},
      {"repeated key in a provider", R"({"providers":{"deepseek":{"model":"a","model":"b"}}})"},
      {"repeated key in the later of two entries",
       R"({"providers":{"deepseek":{},"deepseek":{"thinkingEnabled":true,"thinkingEnabled":false}}})"},
      {"version negative", R"({"version":-1})"},
      {"version above 32 bits", R"({"version":4294967296})"},
      {"version far above 64 bits", R"({"version":123456789012345678901234567890})"},
      {"version fraction", R"({"version":1.5})"},
      {"version as float", R"({"version":1.0})"},
      {"version as text", R"({"version":"1"})"},
      {"version null", R"({"version":null})"},
      {"enabled as number", R"({"enabled":1})"},
      {"enabled as text", R"({"enabled":"true"})"},
      {"enabled null", R"({"enabled":null})"},
      {"activeProvider null", R"({"activeProvider":null})"},
      {"activeProvider number", R"({"activeProvider":5})"},
      {"allowSettingsDiagnosis text", R"({"allowSettingsDiagnosis":"yes"})"},
      {"sidebarCompact number", R"({"sidebarCompact":0})"},
      {"providers array", R"({"providers":[]})"},
      {"providers null", R"({"providers":null})"},
      {"provider entry number", R"({"providers":{"deepseek":5}})"},
      {"provider entry null", R"({"providers":{"deepseek":null}})"},
      {"apiKey number", R"({"providers":{"deepseek":{"apiKey":5}}})"},
      {"apiKey null", R"({"providers":{"deepseek":{"apiKey":null}}})"},
      {"baseUrl number", R"({"providers":{"deepseek":{"baseUrl":5}}})"},
      {"model null", R"({"providers":{"deepseek":{"model":null}}})"},
      {"thinkingEnabled text", R"({"providers":{"deepseek":{"thinkingEnabled":"true"}}})"},
      {"reasoningEffort unknown", R"({"providers":{"deepseek":{"reasoningEffort":"extreme"}}})"},
      {"reasoningEffort capital", R"({"providers":{"deepseek":{"reasoningEffort":"High"}}})"},
      {"reasoningEffort none", R"({"providers":{"deepseek":{"reasoningEffort":"none"}}})"},
      {"reasoningEffort null", R"({"providers":{"deepseek":{"reasoningEffort":null}}})"},
      {"reasoningEffort number", R"({"providers":{"deepseek":{"reasoningEffort":2}}})"},
      {"array form too long", R"([1,true,"deepseek",true,false,{},7])"},
      {"array form wrong type", R"(["1"])"},
      {"array form providers array", R"([1,true,"deepseek",true,false,[]])"},
      {"provider array too long", R"({"providers":{"deepseek":["k",null,"m",true,"high",1]}})"},
      {"provider array wrong type", R"({"providers":{"deepseek":["k",null,"m","yes"]}})"},
      {"invalid UTF-8 in a text", "{\"activeProvider\":\"deep\xFFseek\"}"},
      {"invalid UTF-8 in a key", "{\"en\xC3\x28\":true}"},
      {"overlong UTF-8", "{\"activeProvider\":\"\xC0\xAF\"}"},
      {"UTF-8 surrogate bytes", "{\"activeProvider\":\"\xED\xA0\x80\"}"},
      {"invalid UTF-8 in an ignored member", "{\"note\":\"\xFE\"}"},
      {"lone surrogate escape", R"({"activeProvider":"\ud800"})"},
      {"control character in a text", "{\"activeProvider\":\"a\x01\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same file, so the text read back at the end of the round is this
    // case's own.
    put_file(c.text);
    auto r = load();
    // Stops the whole test at the first text that is wrongly accepted, as there would be no error
    // to read. The trace above names the case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_INVALID");
    // Refused without a change to the file.
    EXPECT_EQ(read_file(file()), c.text);
  }
}

// Two rules meet here. A missing "enabled" is read as true, then normalisation forces the switch
// off because the active entry has no key. The result for {} therefore equals the defaults, where
// the switch is off from the start.
TEST_F(AssistantSettingsLoadTest, EmptyObjectIsSwitchedOnByItsKeyDefaultThenOffForNoKey) {
  const AiAssistantConfig config = loaded("{}");
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config, default_ai_assistant_settings());
  // With a stored key the default entry has it, and the missing key's `enabled` true stands.
  store_.put("deepseek", "sk-12345678");
  // The same text as before; only the store has changed. The switch can stay on only if the stored
  // key is filled in before normalisation checks for one.
  const AiAssistantConfig keyed = loaded("{}");
  EXPECT_TRUE(keyed.enabled);
  EXPECT_EQ(keyed.providers.at("deepseek").api_key, "sk-12345678");
}

// A file with a key but no "enabled" counts as switched on, and the spaces around the key are
// dropped. An explicit false stays false, since having a key never turns the switch on.
TEST_F(AssistantSettingsLoadTest, FileKeyWithoutEnabledLoadsSwitchedOn) {
  const AiAssistantConfig config = loaded(R"({"providers":{"deepseek":{"apiKey":"  sk-file-key  "}}})");
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.providers.at("deepseek").api_key, "sk-file-key");
  EXPECT_FALSE(loaded(R"({"enabled":false,"providers":{"deepseek":{"apiKey":"sk-file-key"}}})").enabled);
}

// The keys stand in another order than the array form uses, and "note" appears twice. The refusal
// of repeated keys covers known names only, so an unknown one may repeat and may hold nested
// values.
TEST_F(AssistantSettingsLoadTest, EveryFieldReadInAnyOrderUnknownKeysIgnored) {
  const AiAssistantConfig config = loaded(R"( 
    {
      "providers": {
        "openai": {"reasoningEffort": "low", "model": "gpt-x", "thinkingEnabled": false,
                   "baseUrl": "https://example.test/v1", "apiKey": "sk-o", "extra": [1, {"a": 2}]},
        "deepseek": {"model": "deepseek-v4-pro", "reasoningEffort": "max", "baseUrl": null}
      },
      "sidebarCompact": true,
      "note": "kept out", "note": "twice is fine for an unknown key",
      "allowSettingsDiagnosis": false,
      "activeProvider": "openai",
      "enabled": true,
      "version": 4294967295
    }
  )");
  // The file holds the largest version that is accepted. Whatever number was read, the loaded
  // record carries 1.
  EXPECT_EQ(config.version, 1u);
  // The switch depends on the active entry alone: openai has a key, so the missing key of deepseek
  // does not matter.
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.active_provider, "openai");
  EXPECT_FALSE(config.allow_settings_diagnosis);
  EXPECT_TRUE(config.sidebar_compact);
  ASSERT_EQ(config.providers.size(), 2u);
  const ProviderConfig& o = config.providers.at("openai");
  EXPECT_EQ(o.api_key, "sk-o");
  EXPECT_EQ(o.base_url, std::optional<std::string>("https://example.test/v1"));
  EXPECT_EQ(o.model, "gpt-x");
  EXPECT_FALSE(o.thinking_enabled);
  EXPECT_EQ(o.reasoning_effort, ReasoningEffort::Low);
  // This entry leaves out apiKey and thinkingEnabled, which become empty and true. Its baseUrl is
  // null, which is allowed for this member and means no value, whereas null for apiKey or model is
  // refused.
  const ProviderConfig& d = config.providers.at("deepseek");
  EXPECT_EQ(d.api_key, "");
  EXPECT_FALSE(d.base_url);
  EXPECT_EQ(d.model, "deepseek-v4-pro");
  EXPECT_TRUE(d.thinking_enabled);
  EXPECT_EQ(d.reasoning_effort, ReasoningEffort::Max);
}

TEST_F(AssistantSettingsLoadTest, EachReasoningEffortName) {
  for (const auto& [name, effort] : std::vector<std::pair<std::string, ReasoningEffort>>{
           {"low", ReasoningEffort::Low},
           {"medium", ReasoningEffort::Medium},
           {"high", ReasoningEffort::High},
           {"max", ReasoningEffort::Max}}) {
    SCOPED_TRACE(name);
    // The first raw string ends with the opening quote of the value and the second begins with its
    // closing quote, so "low" gives {"providers":{"deepseek":{"reasoningEffort":"low"}}}.
    const AiAssistantConfig config =
        loaded(R"({"providers":{"deepseek":{"reasoningEffort":")" + name + R"("}}})");
    EXPECT_EQ(config.providers.at("deepseek").reasoning_effort, effort);
  }
}

TEST_F(AssistantSettingsLoadTest, NormalisedOnLoadButTheFileStaysAsItWas) {
  const std::string text = R"({"version":7,"activeProvider":"  DeepSeek  ","providers":{
      "deepseek":{"apiKey":"  sk-abcdefgh  ","model":"   ","baseUrl":"   "},
      "kimi":{"model":" \u3000 ","baseUrl":" https://example.test/ "}}})";
  const AiAssistantConfig config = loaded(text);
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.active_provider, "deepseek");
  // "enabled" is missing and so read as true. It stays on because the key still has text after
  // trimming and the active id, once lowered, finds the entry "deepseek".
  EXPECT_TRUE(config.enabled);
  const ProviderConfig& d = config.providers.at("deepseek");
  EXPECT_EQ(d.api_key, "sk-abcdefgh");
  // Blank texts are treated differently by field: a blank model becomes the default model, a blank
  // baseUrl becomes no value.
  EXPECT_EQ(d.model, "deepseek-flash");
  EXPECT_FALSE(d.base_url);
  const ProviderConfig& k = config.providers.at("kimi");
  // kimi is not the active provider, yet its fields are normalised as well. Of its address only
  // the outer spaces go; the final slash stays.
  EXPECT_EQ(k.model, "deepseek-flash");
  EXPECT_EQ(k.base_url, std::optional<std::string>("https://example.test/"));
  // Compares the file's bytes with the text as written. The cleaned values exist in the returned
  // record alone.
  EXPECT_EQ(read_file(file()), text);
}

// An empty id, or one made only of white space, stands for "deepseek". Any other id is trimmed and
// its ASCII capitals are lowered, so " \tOpenAI\n" becomes "openai".
TEST_F(AssistantSettingsLoadTest, ActiveProviderTextRules) {
  EXPECT_EQ(loaded(R"({"activeProvider":""})").active_provider, "deepseek");
  EXPECT_EQ(loaded(R"({"activeProvider":"\u3000\u00a0"})").active_provider, "deepseek");
  EXPECT_EQ(loaded(R"({"activeProvider":" \tOpenAI\n"})").active_provider, "openai");
  // An id with no entry: the default entry, so no key and off; the deepseek entry is still there.
  const AiAssistantConfig config =
      loaded(R"({"activeProvider":"openai","providers":{"deepseek":{"apiKey":"sk-12345678"}}})");
  EXPECT_EQ(config.active_provider, "openai");
  EXPECT_FALSE(config.enabled);
  // Only "deepseek" is inserted when it is missing. An active id without an entry gets none, and
  // looking it up must not create one either.
  EXPECT_EQ(config.providers.count("openai"), 0u);
  EXPECT_TRUE(ai_assistant_settings_view(config).available_models.empty());
}

TEST_F(AssistantSettingsLoadTest, VersionWithinThirtyTwoBitsIsAcceptedAndBecomesOne) {
  // 0 and 4294967295 are the two ends of the range. "-0" is accepted as zero although it has a
  // sign, while -1 is among the refused texts.
  for (const char* version : {"0", "1", "7", "4294967295", "-0"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(loaded(std::string(R"({"version":)") + version + "}").version, 1u);
  }
}

TEST_F(AssistantSettingsLoadTest, ProvidersWithoutDeepseekGetTheDefaultEntryOtherIdsKept) {
  // Three entries result from two in the file: "DeepSeek" and "x y" are kept, and "deepseek" is
  // inserted. Lowering applies to activeProvider and not to the ids of the entries.
  const AiAssistantConfig config =
      loaded(R"({"activeProvider":"DeepSeek","providers":{"DeepSeek":{"apiKey":"sk-capital"},"x y":{}}})");
  // "DeepSeek" is another id than "deepseek": kept as it is, and the active id goes to "deepseek".
  ASSERT_EQ(config.providers.size(), 3u);
  EXPECT_EQ(config.providers.at("DeepSeek").api_key, "sk-capital");
  EXPECT_EQ(config.providers.at("deepseek"), default_provider_config());
  EXPECT_EQ(config.providers.count("x y"), 1u);
  EXPECT_EQ(config.active_provider, "deepseek");
  // The only key belongs to "DeepSeek", while the active id is now "deepseek", whose inserted
  // entry has none.
  EXPECT_FALSE(config.enabled);
}

// Provider ids may repeat inside "providers", unlike the known member names of the record or of
// one entry, where a repetition makes the file invalid.
TEST_F(AssistantSettingsLoadTest, LaterEntryOfARepeatedProviderIdWinsWhole) {
  const AiAssistantConfig config = loaded(R"({"providers":{
      "deepseek":{"apiKey":"sk-first-key","model":"first","thinkingEnabled":false},
      "openai":{},
      "deepseek":{"model":"second"}}})");
  const ProviderConfig& d = config.providers.at("deepseek");
  EXPECT_EQ(d.model, "second");
  // Not merged: the earlier entry's members are gone with it.
  EXPECT_TRUE(d.thinking_enabled);
  // The first entry had a key. If the two were merged it would survive, and the switch would be
  // on.
  EXPECT_EQ(d.api_key, "");
  EXPECT_FALSE(config.enabled);
  // A broken earlier entry does not matter once a later one replaces it.
  EXPECT_EQ(loaded(R"({"providers":{"deepseek":5,"deepseek":{"model":"ok"}}})").providers.at("deepseek").model, "ok");
}

// The places are version, enabled, activeProvider, allowSettingsDiagnosis, sidebarCompact and
// providers. Those of a provider are apiKey, baseUrl, model, thinkingEnabled and reasoningEffort.
// Moving a field in either list changes the meaning of files written in this form.
TEST_F(AssistantSettingsLoadTest, ArrayFormInFieldOrderWithMissingTrailingValues) {
  {
    SCOPED_TRACE("all six");
    const AiAssistantConfig config =
        loaded(R"([9,true,"Kimi",false,true,{"kimi":["sk-kimi-key",null,"k2",false,"medium"]}])");
    // The values are cleaned as in the object form: version 9 becomes 1, and "Kimi" is lowered to
    // match the entry "kimi".
    EXPECT_EQ(config.version, 1u);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.active_provider, "kimi");
    EXPECT_FALSE(config.allow_settings_diagnosis);
    EXPECT_TRUE(config.sidebar_compact);
    const ProviderConfig& k = config.providers.at("kimi");
    EXPECT_EQ(k.api_key, "sk-kimi-key");
    EXPECT_FALSE(k.base_url);
    EXPECT_EQ(k.model, "k2");
    EXPECT_FALSE(k.thinking_enabled);
    EXPECT_EQ(k.reasoning_effort, ReasoningEffort::Medium);
    // The default "deepseek" entry is added here too, although the file names only kimi.
    EXPECT_EQ(config.providers.count("deepseek"), 1u);
  }
  {
    SCOPED_TRACE("empty array");
    // All six values are missing, so this equals {}: enabled is read as true and then forced off
    // for want of a key.
    EXPECT_EQ(loaded("[]"), default_ai_assistant_settings());
  }
  {
    SCOPED_TRACE("three values, the rest by the missing-key column");
    const AiAssistantConfig config = loaded(R"([1,false,"openai"])");
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.active_provider, "openai");
    EXPECT_TRUE(config.allow_settings_diagnosis);
    EXPECT_FALSE(config.sidebar_compact);
    // The one entry is the default "deepseek". The active "openai" has no entry, just as in the
    // object form.
    EXPECT_EQ(config.providers.size(), 1u);
  }
  {
    SCOPED_TRACE("short provider arrays");
    const AiAssistantConfig config =
        loaded(R"({"providers":{"deepseek":["sk-short-array"],"openai":["",  "https://example.test"]}})");
    // Only the first place is filled, so the other four take the values of a missing key. The
    // object form of the record can hold providers in array form, so the two may be mixed.
    const ProviderConfig& d = config.providers.at("deepseek");
    EXPECT_EQ(d.api_key, "sk-short-array");
    EXPECT_EQ(d.model, "deepseek-flash");
    EXPECT_TRUE(d.thinking_enabled);
    EXPECT_EQ(d.reasoning_effort, ReasoningEffort::High);
    EXPECT_EQ(config.providers.at("openai").base_url, std::optional<std::string>("https://example.test"));
  }
  {
    SCOPED_TRACE("missing enabled means true");
    // This block comes last because all blocks share one store. With the key stored earlier, the
    // empty array would load switched on and no longer equal the defaults.
    store_.put("deepseek", "sk-12345678");
    EXPECT_TRUE(loaded("[1]").enabled);
    // The missing providers are the default entry, which takes the stored key.
    EXPECT_EQ(loaded("[1]").providers.at("deepseek").api_key, "sk-12345678");
  }
}

// The escapes spell "DeepSeek", which is lowered only after decoding. White space before and after
// the JSON value is accepted, unlike any other text after it.
TEST_F(AssistantSettingsLoadTest, TextsWithEscapesAndWhiteSpaceAroundTheValue) {
  const AiAssistantConfig config =
      loaded("\r\n\t {\"activeProvider\":\"\\u0044eep\\u0053eek\",\"providers\":{\"deepseek\":{\"model\":\"m\\u00e9\\ud83d\\udd11\"}}} \n\t");
  EXPECT_EQ(config.active_provider, "deepseek");
  EXPECT_EQ(config.providers.at("deepseek").model, "m\xC3\xA9\xF0\x9F\x94\x91");
}

// Where each entry's key comes from: the store's item, else the file's older member, else none.
TEST_F(AssistantSettingsLoadTest, StoreItemBeforeFileMemberForEveryEntry) {
  // Four entries cover the combinations: deepseek has a key in both places, openai in the file
  // only, kimi in the store only and groq in neither.
  store_.put("deepseek", "sk-store-deepseek");
  store_.put("kimi", "  sk-store-kimi  ");
  store_.put("mistral", "sk-store-not-in-file");
  const AiAssistantConfig config = loaded(R"({"providers":{
      "deepseek":{"apiKey":"sk-file-deepseek"},
      "openai":{"apiKey":"sk-file-openai"},
      "kimi":{},
      "groq":{}}})");
  EXPECT_EQ(config.providers.at("deepseek").api_key, "sk-store-deepseek");
  EXPECT_EQ(config.providers.at("openai").api_key, "sk-file-openai");
  EXPECT_EQ(config.providers.at("kimi").api_key, "sk-store-kimi");
  EXPECT_EQ(config.providers.at("groq").api_key, "");
  // A stored item makes no entry of its own.
  EXPECT_EQ(config.providers.count("mistral"), 0u);
  // The active entry is deepseek by default, and its stored key keeps the switch on.
  EXPECT_TRUE(config.enabled);
  // The store is asked by the exact id of each entry.
  std::vector<std::string> asked;
  // A load may only read from the store. A key found in the file is not moved into it, so a write
  // or delete among the calls would fail here.
  for (const auto& call : store_.calls()) {
    EXPECT_EQ(call.operation, MemoryCredentialStore::Operation::read);
    asked.push_back(call.provider);
  }
  // One read for each entry, in the order of the ids and not of the file. "mistral" is not asked
  // for, because no entry has that id.
  EXPECT_EQ(asked, (std::vector<std::string>{"deepseek", "groq", "kimi", "openai"}));
}

// Keys are fetched for entries that exist. "openai" is active but has no entry, so its stored key
// is not used, and the active entry falls back to the default one without a key.
TEST_F(AssistantSettingsLoadTest, ActiveIdWithoutEntryGetsNoStoredKey) {
  store_.put("openai", "sk-store-openai");
  const AiAssistantConfig config = loaded(R"({"activeProvider":"openai"})");
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(active_provider_config(config).api_key, "");
}

TEST_F(AssistantSettingsLoadTest, UnreadableStoreFallsBackToTheFileAndWarnsOnceWithoutSecrets) {
  // The warning is held back after its first use in the process, so an earlier test could already
  // have spent it. Without the reset the count of one line below would depend on the order of the
  // tests.
  reset_credential_store_warning_for_testing();
  store_.put("deepseek", "sk-store-secret-1");
  // Without a provider id the failure applies to the reads of all entries.
  store_.set_failure(MemoryCredentialStore::Operation::read);
  const std::string text = R"({"providers":{"deepseek":{"apiKey":"sk-file-secret-2"},"kimi":{}}})";
  ::testing::internal::CaptureStderr();
  // Written out instead of calling loaded(), because both results are needed and the file has to
  // stay the same between the two loads.
  put_file(text);
  auto first = load();
  auto second = load();
  // The capture ends before the first ASSERT, so a failed load cannot leave the test with stderr
  // still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->providers.at("deepseek").api_key, "sk-file-secret-2");
  EXPECT_EQ(first->providers.at("kimi").api_key, "");
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(*first, *second);
  // Two loads with two unreadable entries each: one line.
  EXPECT_NE(log.find("credential store cannot be read"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The stored key and the file's key both start with "sk-", so one search shows that neither was
  // logged.
  EXPECT_EQ(log.find("sk-"), std::string::npos) << log;

  // Without a file key the entry has none, and the assistant is off.
  ::testing::internal::CaptureStderr();
  // The store still fails and the warning has not been reset, so this third load has to stay
  // silent.
  const AiAssistantConfig bare = loaded("{}");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bare.providers.at("deepseek").api_key, "");
  EXPECT_FALSE(bare.enabled);
}

// The saved key seems gone while the keyring cannot be read: the view says why, and the
// application's error log has it once per run.
TEST_F(AssistantSettingsLoadTest, AnUnreadableStoreIsNamedInTheViewAndLoggedOnceInTheErrorLog) {
  ScratchDir logs;
  auto diagnostics = AppDiagnostics::create(true, 14);
  ASSERT_TRUE(initialize_app_diagnostics_writer(*diagnostics, logs.path()).ok());
  // Makes this object the place where the loader's events go, for the whole process. The writer is
  // started first, so that an event finds it ready.
  publish_app_diagnostic_sink(diagnostics);
  reset_credential_store_warning_for_testing();
  store_.put("deepseek", "sk-store-secret-1");
  put_file(R"({"enabled":true})");

  // `failure` is the text the store fails with, and no value means that it answers. `problem` is
  // the word expected in the view, where no value means that the member is absent.
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::optional<std::string> problem;
  };
  // The word follows from the failure: a locked keyring gives "locked", a missing session bus
  // "unavailable". The answering case stands last to show that the problem goes away once the
  // store can be read again.
  const Case cases[] = {
      {"locked", std::string("credential store: reading a key: the keyring is locked"), std::string("locked")},
      {"no service", std::string("no session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket"),
       std::string("unavailable")},
      {"answering", std::nullopt, std::nullopt},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure set in one round lasts into the next, so the answering case has to clear it by
    // passing no value.
    if (c.failure) store_.set_failure(MemoryCredentialStore::Operation::read, *c.failure);
    else store_.set_failure(MemoryCredentialStore::Operation::read, std::nullopt);
    auto config = load();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->key_store_problem, c.problem);
    const json::Value view = settings_view_json(ai_assistant_settings_view(*config));
    const json::Value* shown = view.get("keyStoreProblem");
    if (c.problem) {
      ASSERT_NE(shown, nullptr);
      EXPECT_EQ(shown->as_string(), *c.problem);
      // The key is still in the store and the file says enabled, but an entry whose key cannot be
      // read counts as having none.
      EXPECT_FALSE(view.get("hasApiKey")->as_bool());
    } else {
      EXPECT_EQ(shown, nullptr) << "left out while the store answers";
      EXPECT_TRUE(view.get("hasApiKey")->as_bool());
    }
  }
  (void)::testing::internal::GetCapturedStderr();

  // Events go through a queue, so the test polls until it is empty. The limit is 2500 waits of 2
  // ms, about 5 seconds, after which the checks below run anyway.
  for (int i = 0; i < 2500 && diagnostics->counters().queued.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto read = fetch_app_diagnostic_events(*diagnostics);
  ASSERT_TRUE(read) << read.error();
  // The two failures have different texts and still share one event, because the limit is once per
  // run and not once per reason.
  ASSERT_EQ(read->events.size(), 1u) << "two unreadable loads, one event";
  EXPECT_EQ(read->events[0].operation, AppDiagnosticOperation::SettingsLoad);
  EXPECT_EQ(read->events[0].error_kind, AppDiagnosticErrorKind::ResourceUnavailable);
  EXPECT_TRUE(shutdown_app_diagnostics_writer(*diagnostics));
  // Takes the object away as the process-wide sink, so that loads in later tests do not report to
  // a writer that has been shut down.
  publish_app_diagnostic_sink(nullptr);
}

TEST_F(AssistantSettingsLoadTest, StoreFailingForOneProviderOnlyAffectsThatEntry) {
  reset_credential_store_warning_for_testing();
  store_.put("deepseek", "sk-store-deepseek");
  store_.put("kimi", "sk-store-kimi");
  // The last argument limits the failure to reads for "kimi". The others answer as usual.
  store_.set_failure(MemoryCredentialStore::Operation::read, std::string("locked"), std::string("kimi"));
  ::testing::internal::CaptureStderr();
  const AiAssistantConfig config =
      loaded(R"({"providers":{"deepseek":{"apiKey":"sk-file-deepseek"},"kimi":{"apiKey":"sk-file-kimi"}}})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The stored key still wins over the file's for deepseek. Falling back is decided for each
  // entry, not for the whole load.
  EXPECT_EQ(config.providers.at("deepseek").api_key, "sk-store-deepseek");
  EXPECT_EQ(config.providers.at("kimi").api_key, "sk-file-kimi");
  EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
}

TEST_F(AssistantSettingsLoadTest, InvalidFileIsReportedBeforeTheStoreIsAsked) {
  put_file(R"({"enabled":true,"enabled":true})");
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AI_ASSISTANT_SETTINGS_INVALID");
  // The text is well-formed JSON and refused only for its repeated key, so that check, too, has to
  // finish before any key is fetched.
  EXPECT_TRUE(store_.calls().empty());
  // Removing the file brings the defaults back.
  fs::remove(file());
  // The earlier refusal leaves nothing behind in the loader: with the file gone, the same call
  // gives the defaults.
  r = load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, default_ai_assistant_settings());
}

}  // namespace
}  // namespace tova::ai_assistant
