// The automation server's error codes; commands answer the code text alone.
#pragma once

#include <string_view>

namespace tova::automation {

// The views point at string literals, which live as long as the program, so a view may be kept;
// the settings file code copies one into a std::string to return it as an error.
inline constexpr std::string_view kTransferStateUnavailable = "TRANSFER_STATE_UNAVAILABLE";
// An absent main settings file is not this error: read_automation_config then answers the
// defaults, unless an AI settings file exists beside the gap.
inline constexpr std::string_view kTransferSettingsReadFailed = "TRANSFER_SETTINGS_READ_FAILED";
// Can also come from a read, since read_automation_config rewrites an earlier layout at once and
// passes on that write's failure.
inline constexpr std::string_view kTransferSettingsSaveFailed = "TRANSFER_SETTINGS_SAVE_FAILED";
inline constexpr std::string_view kTransferAiRecordFilterInvalid = "TRANSFER_AI_RECORD_FILTER_INVALID";
inline constexpr std::string_view kTransferAiQueryLimitInvalid = "TRANSFER_AI_QUERY_LIMIT_INVALID";
inline constexpr std::string_view kTransferAccessDenied = "TRANSFER_ACCESS_DENIED";
inline constexpr std::string_view kTransferAiDisabled = "TRANSFER_AI_DISABLED";
inline constexpr std::string_view kTransferRandomFailed = "TRANSFER_RANDOM_FAILED";
inline constexpr std::string_view kTransferInputChanged = "TRANSFER_INPUT_CHANGED";
inline constexpr std::string_view kTransferAiPortUnavailable = "TRANSFER_AI_PORT_UNAVAILABLE";
inline constexpr std::string_view kTransferAiStartFailed = "TRANSFER_AI_START_FAILED";
inline constexpr std::string_view kTransferAiPortInvalid = "TRANSFER_AI_PORT_INVALID";
inline constexpr std::string_view kTransferTooManyFolders = "TRANSFER_TOO_MANY_FOLDERS";
inline constexpr std::string_view kTransferFolderUnavailable = "TRANSFER_FOLDER_UNAVAILABLE";
inline constexpr std::string_view kAiActivityUnavailable = "AI_ACTIVITY_UNAVAILABLE";

}  // namespace tova::automation
