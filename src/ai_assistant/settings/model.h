// The assistant's settings record (`ai-assistant-settings.json`), its defaults, loading with
// normalisation, the active provider's entry and the view shown to the main window. API keys come
// from the credential store; the file never holds one after a save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class CredentialStore;
}

namespace tova::ai_assistant {

inline constexpr std::string_view kSettingsFileName = "ai-assistant-settings.json";
inline constexpr std::string_view kDefaultProviderId = "deepseek";
inline constexpr std::string_view kDefaultModelId = "deepseek-flash";

// Held as 0 to 3 in this order.
enum class ReasoningEffort : std::uint8_t { Low = 0, Medium = 1, High = 2, Max = 3 };
std::string_view reasoning_effort_name(ReasoningEffort effort);
// One of the four names exactly, else no value.
std::optional<ReasoningEffort> reasoning_effort_from_name(std::string_view name);

struct ProviderConfig {
  std::string api_key;                  // trimmed; empty = no key
  std::optional<std::string> base_url;  // absent = the provider's own endpoint
  std::string model = std::string(kDefaultModelId);
  bool thinking_enabled = true;
  ReasoningEffort reasoning_effort = ReasoningEffort::High;

  bool operator==(const ProviderConfig&) const = default;
};

struct AiAssistantConfig {
  std::uint32_t version = 1;
  bool enabled = false;
  std::string active_provider = std::string(kDefaultProviderId);
  bool allow_settings_diagnosis = true;
  bool sidebar_compact = false;
  // Ascending byte order of the id (std::map over std::string compares bytes).
  std::map<std::string, ProviderConfig> providers;
  // Never stored: why the credential store could not be read when the record was loaded (see
  // `key_store_problem_of`), for the view to say; none when it answered.
  std::optional<std::string> key_store_problem;

  bool operator==(const AiAssistantConfig&) const = default;
};

struct AssistantModelOption {
  std::string id;
  std::string provider;
  bool supports_thinking = false;
  bool supports_vision = false;
  bool supports_tools = false;
  bool recommended = false;
};

struct AiAssistantSettingsView {
  bool enabled = false;
  std::string active_provider;
  bool has_api_key = false;
  std::optional<std::string> api_key_hint;
  std::string model;
  bool thinking_enabled = true;
  std::string reasoning_effort;
  bool allow_settings_diagnosis = true;
  bool sidebar_compact = false;
  std::vector<AssistantModelOption> available_models;
  // "locked" (the keyring is locked) or "unavailable" (no Secret Service answered) when the saved
  // keys could not be read; left out of the JSON when they could.
  std::optional<std::string> key_store_problem;
};

// What a credential store's error text says of the keyring: "locked", else "unavailable".
std::string key_store_problem_of(std::string_view store_error);

// The JSON forms (core/json_record.h). The file's record: keys in field order, a missing key
// taking its "key missing" value (`enabled` true, `providers` the one default "deepseek" entry),
// the array form of the values in field order, a repeated field key refused, unknown keys skipped;
// a provider id given twice keeps the later entry. `apiKey` is read from older files and written
// only when non-empty, so the file writer clears every key before encoding; an absent `baseUrl`
// is left out. The view is written with `apiKeyHint` null when there is no key.
const json::Enum<ReasoningEffort>& describe(json::Tag<ReasoningEffort>);
const json::Record<ProviderConfig>& describe(json::Tag<ProviderConfig>);
const json::Record<AiAssistantConfig>& describe(json::Tag<AiAssistantConfig>);
const json::Record<AssistantModelOption>& describe(json::Tag<AssistantModelOption>);
const json::Record<AiAssistantSettingsView>& describe(json::Tag<AiAssistantSettingsView>);

// Without a file: off, "deepseek" with the default entry.
AiAssistantConfig default_ai_assistant_settings();
// The default entry used wherever a provider entry is missing.
ProviderConfig default_provider_config();

// Unicode white space trimmed, ASCII capitals lowered; empty → "deepseek".
std::string normalize_provider_id(std::string_view id);
// Trimmed; empty → "deepseek-flash" whatever the provider.
std::string normalize_model_id(std::string_view model);
// The five steps in order; never fails.
void normalize_ai_assistant_settings(AiAssistantConfig& config);
// A copy of the entry under exactly `active_provider`, else the default entry.
ProviderConfig active_provider_config(const AiAssistantConfig& config);

// Reads `config_dir`/ai-assistant-settings.json; keys from `store` (the installed store when null),
// else a legacy `apiKey` member. Errors: "AI_ASSISTANT_SETTINGS_READ_FAILED",
// "AI_ASSISTANT_SETTINGS_INVALID".
Result<AiAssistantConfig> load_ai_assistant_settings(const std::filesystem::path& config_dir,
                                                     CredentialStore* store = nullptr);
// An unreadable credential store is logged once per process; tests start the count again.
void reset_credential_store_warning_for_testing();

// null for no key; eight bullets up to 7 scalar values; else first 3 + "••••" + last 4.
std::optional<std::string> api_key_hint(std::string_view key);
AiAssistantSettingsView ai_assistant_settings_view(const AiAssistantConfig& config);
json::Value settings_view_json(const AiAssistantSettingsView& view);

}  // namespace tova::ai_assistant
