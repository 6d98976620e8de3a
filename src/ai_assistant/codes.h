// The assistant's error codes; its commands answer the code text alone.
#pragma once

#include <string_view>

namespace tova::ai_assistant {

inline constexpr std::string_view kAccessDenied = "AI_ASSISTANT_ACCESS_DENIED";
inline constexpr std::string_view kStateUnavailable = "AI_ASSISTANT_STATE_UNAVAILABLE";
inline constexpr std::string_view kTurnAlreadyRunning = "AI_ASSISTANT_TURN_ALREADY_RUNNING";
inline constexpr std::string_view kSettingsReadFailed = "AI_ASSISTANT_SETTINGS_READ_FAILED";
inline constexpr std::string_view kSettingsInvalid = "AI_ASSISTANT_SETTINGS_INVALID";
inline constexpr std::string_view kSettingsSaveFailed = "AI_ASSISTANT_SETTINGS_SAVE_FAILED";
inline constexpr std::string_view kUnsupportedProvider = "AI_ASSISTANT_UNSUPPORTED_PROVIDER";
inline constexpr std::string_view kApiKeyInvalid = "AI_ASSISTANT_API_KEY_INVALID";
inline constexpr std::string_view kApiKeyMissing = "AI_ASSISTANT_API_KEY_MISSING";
inline constexpr std::string_view kModelInvalid = "AI_ASSISTANT_MODEL_INVALID";
inline constexpr std::string_view kDisabled = "AI_ASSISTANT_DISABLED";
inline constexpr std::string_view kEmptyPrompt = "AI_ASSISTANT_EMPTY_PROMPT";
inline constexpr std::string_view kPromptTooLarge = "AI_ASSISTANT_PROMPT_TOO_LARGE";
inline constexpr std::string_view kRetryUnavailable = "AI_ASSISTANT_RETRY_UNAVAILABLE";
// The probe's time limit passed before the provider answered.
inline constexpr std::string_view kProbeTimeoutText = "连接超时（20 秒），请检查网络或系统代理设置。";

}  // namespace tova::ai_assistant
