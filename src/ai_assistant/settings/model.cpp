/*
 * Turns the settings record into JSON and back, brings a loaded or patched record into a
 * consistent state, and derives from it the view sent to the window. The descriptions are built
 * once, on first use, and json::decode and json::encode work from them. Loading decodes the file,
 * lays the credential store's keys over it and then normalises; saving applies a patch, normalises
 * again, writes the file and builds the view. The view carries a masked hint in place of the key.
 */
#include "ai_assistant/settings/model.h"

#include <cstddef>
#include <utility>

#include "core/text_util.h"
#include "core/json_record.h"

namespace tova::ai_assistant {

// One table serves both directions: the name and find lookups below, and the JSON form of the
// field. These spellings are stored in settings files, so renaming one makes files that hold the
// old name unreadable.
const json::Enum<ReasoningEffort>& describe(json::Tag<ReasoningEffort>) {
  static const auto& e = json::describe_enum<ReasoningEffort>({
      {"low", ReasoningEffort::Low},
      {"medium", ReasoningEffort::Medium},
      {"high", ReasoningEffort::High},
      {"max", ReasoningEffort::Max},
  });
  return e;
}

const json::Record<ProviderConfig>& describe(json::Tag<ProviderConfig>) {
  // A missing key keeps the member's start value, which is the default entry's.
  static const auto& r = json::describe_record<ProviderConfig>("ProviderConfig", [](auto& r) {
    r.field("apiKey", &ProviderConfig::api_key).omit_empty();
    r.field("baseUrl", &ProviderConfig::base_url).omit_empty();
    r.field("model", &ProviderConfig::model);
    r.field("thinkingEnabled", &ProviderConfig::thinking_enabled);
    r.field("reasoningEffort", &ProviderConfig::reasoning_effort);
  });
  return r;
}

// `key_store_problem` has no field here, which is what keeps it out of the settings file; it lives
// only in memory until the view copies it.
const json::Record<AiAssistantConfig>& describe(json::Tag<AiAssistantConfig>) {
  static const auto& r = json::describe_record<AiAssistantConfig>("AiAssistantConfig", [](auto& r) {
    r.field("version", &AiAssistantConfig::version);
    // A file without the key was written before the switch existed: the assistant is on.
    r.field("enabled", &AiAssistantConfig::enabled).when_missing(true);
    r.field("activeProvider", &AiAssistantConfig::active_provider);
    r.field("allowSettingsDiagnosis", &AiAssistantConfig::allow_settings_diagnosis);
    r.field("sidebarCompact", &AiAssistantConfig::sidebar_compact);
    // The member itself starts as an empty map, so the default has to be named here. An explicit
    // empty object still decodes to no entries, and normalising then adds the default one.
    r.field("providers", &AiAssistantConfig::providers).when_missing(default_ai_assistant_settings().providers);
  });
  return r;
}

const json::Record<AssistantModelOption>& describe(json::Tag<AssistantModelOption>) {
  static const auto& r = json::describe_record<AssistantModelOption>("AssistantModelOption", [](auto& r) {
    r.field("id", &AssistantModelOption::id);
    r.field("provider", &AssistantModelOption::provider);
    r.field("supportsThinking", &AssistantModelOption::supports_thinking);
    r.field("supportsVision", &AssistantModelOption::supports_vision);
    r.field("supportsTools", &AssistantModelOption::supports_tools);
    r.field("recommended", &AssistantModelOption::recommended);
  });
  return r;
}

const json::Record<AiAssistantSettingsView>& describe(json::Tag<AiAssistantSettingsView>) {
  static const auto& r = json::describe_record<AiAssistantSettingsView>("AiAssistantSettingsView", [](auto& r) {
    r.field("enabled", &AiAssistantSettingsView::enabled);
    r.field("activeProvider", &AiAssistantSettingsView::active_provider);
    r.field("hasApiKey", &AiAssistantSettingsView::has_api_key);
    r.field("apiKeyHint", &AiAssistantSettingsView::api_key_hint);
    r.field("model", &AiAssistantSettingsView::model);
    r.field("thinkingEnabled", &AiAssistantSettingsView::thinking_enabled);
    r.field("reasoningEffort", &AiAssistantSettingsView::reasoning_effort);
    r.field("allowSettingsDiagnosis", &AiAssistantSettingsView::allow_settings_diagnosis);
    r.field("sidebarCompact", &AiAssistantSettingsView::sidebar_compact);
    r.field("availableModels", &AiAssistantSettingsView::available_models);
    r.field("keyStoreProblem", &AiAssistantSettingsView::key_store_problem).omit_empty();
  });
  return r;
}

std::string_view reasoning_effort_name(ReasoningEffort effort) { return describe(json::Tag<ReasoningEffort>{}).name(effort); }

std::optional<ReasoningEffort> reasoning_effort_from_name(std::string_view name) {
  return describe(json::Tag<ReasoningEffort>{}).find(name);
}

ProviderConfig default_provider_config() { return ProviderConfig{}; }

AiAssistantConfig default_ai_assistant_settings() {
  AiAssistantConfig config;
  config.providers.emplace(std::string(kDefaultProviderId), default_provider_config());
  return config;
}

// For example, "  DeepSeek " becomes "deepseek". Letters outside ASCII keep their case.
std::string normalize_provider_id(std::string_view id) {
  std::string out = ascii_lower(trim_white_space(id));
  if (out.empty()) return std::string(kDefaultProviderId);
  return out;
}

// Unlike a provider id, a model id keeps its capitals.
std::string normalize_model_id(std::string_view model) {
  const std::string_view trimmed = trim_white_space(model);
  if (trimmed.empty()) return std::string(kDefaultModelId);
  return std::string(trimmed);
}

// The order matters: the active id is settled before it is looked up, the default entry is added
// before the loop so that it is cleaned too, and keys are trimmed before the last step tests for
// one.
void normalize_ai_assistant_settings(AiAssistantConfig& config) {
  config.version = 1;
  config.active_provider = normalize_provider_id(config.active_provider);
  // Only the exact id counts: an entry under "DeepSeek" is another provider's.
  if (config.providers.find(std::string(kDefaultProviderId)) == config.providers.end())
    config.providers.emplace(std::string(kDefaultProviderId), default_provider_config());
  for (auto& [id, entry] : config.providers) {
    // The trimmed view points into the very string being replaced, so a new string is built first
    // and then assigned; the base URL below is handled the same way.
    entry.api_key = std::string(trim_white_space(entry.api_key));
    entry.model = normalize_model_id(entry.model);
    if (entry.base_url) {
      const std::string_view url = trim_white_space(*entry.base_url);
      if (url.empty())
        entry.base_url.reset();
      else
        entry.base_url = std::string(url);
    }
  }
  // This step only ever switches off. A key of nothing but white space is empty by now, and an
  // active id without an entry yields the default entry, which has no key, so both end up
  // disabled.
  if (active_provider_config(config).api_key.empty()) config.enabled = false;
}

// The lookup never inserts, so a const record will do; changes made to the returned copy do not
// reach the record.
ProviderConfig active_provider_config(const AiAssistantConfig& config) {
  const auto it = config.providers.find(config.active_provider);
  if (it == config.providers.end()) return default_provider_config();
  return it->second;
}

namespace {

// Byte offsets where each Unicode scalar value of `text` begins (continuation bytes never do).
std::vector<std::size_t> hint_scalar_starts(std::string_view text) {
  // The size of the result is the number of scalar values. For "a€b", five bytes long, the starts
  // are 0, 1 and 4.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// The built-in model choices, offered only for the default provider.
std::vector<AssistantModelOption> built_in_model_options() {
  // The recommended id is the same text as `kDefaultModelId`; change the two together, or the
  // default model will no longer be among the choices.
  AssistantModelOption flash;
  flash.id = "deepseek-flash";
  flash.provider = "deepseek";
  flash.supports_thinking = true;
  flash.supports_vision = true;
  flash.supports_tools = true;
  flash.recommended = true;
  AssistantModelOption pro;
  pro.id = "deepseek-v4-pro";
  pro.provider = "deepseek";
  pro.supports_thinking = true;
  pro.supports_vision = false;
  pro.supports_tools = true;
  pro.recommended = false;
  return {std::move(flash), std::move(pro)};
}

}  // namespace

std::optional<std::string> api_key_hint(std::string_view key) {
  static constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022
  const std::string_view trimmed = trim_white_space(key);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<std::size_t> starts = hint_scalar_starts(trimmed);
  std::string hint;
  // Seven is the three leading plus four trailing values shown below, so a key of that length
  // would appear whole. The fixed eight bullets also keep its length hidden.
  if (starts.size() <= 7) {
    // A short key is never shown in part: it would be most of the key.
    for (int i = 0; i < 8; ++i) hint += kBullet;
    return hint;
  }
  // `starts[3]` is the byte where the fourth value begins, so the cut never splits a multi-byte
  // character. With at least eight values head and tail cannot overlap: "abcdefgh" gives
  // "abc••••efgh".
  hint.append(trimmed.substr(0, starts[3]));
  for (int i = 0; i < 4; ++i) hint += kBullet;
  hint.append(trimmed.substr(starts[starts.size() - 4]));
  return hint;
}

// The wording of the error decides: "the keyring is locked" gives "locked". The match is
// case-sensitive, so rewording the store's messages can change what the window reports.
std::string key_store_problem_of(std::string_view store_error) {
  return store_error.find("locked") != std::string_view::npos ? "locked" : "unavailable";
}

AiAssistantSettingsView ai_assistant_settings_view(const AiAssistantConfig& config) {
  const ProviderConfig active = active_provider_config(config);
  AiAssistantSettingsView view;
  // Trimmed again here, so a record that was not normalised still reports a blank key as none and
  // cannot show the assistant as enabled.
  view.has_api_key = !trim_white_space(active.api_key).empty();
  view.enabled = config.enabled && view.has_api_key;
  view.active_provider = config.active_provider;
  view.api_key_hint = api_key_hint(active.api_key);
  view.model = active.model;
  view.thinking_enabled = active.thinking_enabled;
  view.reasoning_effort = std::string(reasoning_effort_name(active.reasoning_effort));
  view.allow_settings_diagnosis = config.allow_settings_diagnosis;
  view.sidebar_compact = config.sidebar_compact;
  view.key_store_problem = config.key_store_problem;
  // With another active provider the list stays empty, though the model is still reported.
  if (config.active_provider == kDefaultProviderId) view.available_models = built_in_model_options();
  return view;
}

json::Value settings_view_json(const AiAssistantSettingsView& view) { return json::encode(view); }

}  // namespace tova::ai_assistant
