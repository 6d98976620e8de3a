// Saving the assistant's settings: the patch checks, the credential store updated first, the file
// written through an owner-only temporary file and renamed into place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// The file's text for a normalised record: two-space indentation, field order, no key, no final
// newline.
std::string render_ai_assistant_settings_file(const AiAssistantConfig& config);

// Filled by the turn registry: stops every running turn with the given reason code (2 = the
// assistant was switched off). Nothing happens without it.
using SignalAllAssistantRuns = std::function<void(int reason)>;
void set_signal_all_assistant_runs_hook(SignalAllAssistantRuns hook);
void signal_all_assistant_runs(int reason);

}  // namespace tova::ai_assistant
