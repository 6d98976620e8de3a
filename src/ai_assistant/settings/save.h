// Saving the assistant's settings: the patch checks, the credential store updated first, the file
// written through an owner-only temporary file and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai_assistant/settings/model.h"
#include "core/result.h"

namespace tova {
class CredentialStore;
}

namespace tova::ai_assistant {

// The optional members of `update_ai_assistant_settings`'s `patch`.
struct AiAssistantSettingsPatch {
  std::optional<bool> enabled;
  std::optional<std::string> active_provider;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<bool> thinking_enabled;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> allow_settings_diagnosis;
  std::optional<bool> sidebar_compact;
};

const json::Record<AiAssistantSettingsPatch>& describe(json::Tag<AiAssistantSettingsPatch>);

// The `patch` argument: an object whose listed members are optional (null = not given), unknown
// members ignored, a listed member given twice refused. The failure text names the member and the
// expected type but never quotes the value, which may be a key.
Result<AiAssistantSettingsPatch> decode_ai_assistant_settings_patch(const json::Value& value);

// The file's text for a normalised record: two-space indentation, field order, no key, no final
// newline.
std::string render_ai_assistant_settings_file(const AiAssistantConfig& config);

// Filled by the turn registry: stops every running turn with the given reason code (2 = the
// assistant was switched off). Nothing happens without it.
using SignalAllAssistantRuns = std::function<void(int reason)>;
void set_signal_all_assistant_runs_hook(SignalAllAssistantRuns hook);
void signal_all_assistant_runs(int reason);
inline constexpr int kStopReasonDisabled = 2;

// The update after the window check: under settings_write_lock() it loads the record from the
// configuration folder in force, applies and checks the patch, updates the credential store, writes
// the file, signals the running turns when the assistant ends up off, and emits
// "ai-assistant-settings-changed" to the main window with the view it answers. Every failure is a
// code; a refusal changes nothing and emits nothing.
Result<AiAssistantSettingsView> apply_ai_assistant_settings_patch(const AiAssistantSettingsPatch& patch,
                                                                   CredentialStore& store);
// The same with the installed store (credential_store()).
Result<AiAssistantSettingsView> apply_ai_assistant_settings_patch(const AiAssistantSettingsPatch& patch);

// Test seams. The entropy of the temporary file's six letters (fill_os_random when empty), and a
// step of the file write made to fail: the hook is asked before "create", "permissions", "write",
// "sync" and "rename" and fails the step when it answers true.
using SettingsRandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_settings_temporary_random_source(SettingsRandomSource source);
using SettingsWriteFault = std::function<bool(std::string_view step)>;
void set_settings_write_fault(SettingsWriteFault fault);

}  // namespace tova::ai_assistant
