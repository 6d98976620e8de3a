// The privacy model's commands: preparing, cancelling and describing the model download, trying
// the model on a built-in sample, and listing, opening and removing the retired model caches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/result.h"
#include "privacy_model/check.h"

namespace tova {
class CommandRegistry;
class ProcessLauncher;
}  // namespace tova

namespace tova::privacy_model {

inline constexpr std::string_view kInvalidProvider = "privacy_model_invalid_provider";
inline constexpr std::string_view kPrivacyModelBusy = "privacy_model_busy";
inline constexpr std::string_view kPrivacyModelUnavailable = "privacy_model_unavailable";
inline constexpr std::string_view kSampleNotDetected = "privacy_model_sample_not_detected";
inline constexpr std::string_view kSampleCategory = "private_email";

// The sentence the model is tried on: one private e-mail address at a reserved domain.
inline constexpr std::string_view kPrivacyModelSampleText =
    "Please write to me privately at jordan.ellery@example.com about the contract.";

// Binds the seven privacy model commands.
void register_privacy_model_commands(CommandRegistry& registry);

// Opens a folder in the file manager: "xdg-open" with the folder as its only argument. Blocking
// (it examines the path); an error message when the folder does not exist or the opener cannot
// be started.
Status<> open_folder_blocking(const std::string& folder);

namespace commands_internal {
// Where the commands reach the download, the model check and the process launcher; tests set
// them, an empty function (or null launcher) restores the real one.
using DownloadRunner = std::function<void(EventEmitter* app)>;
using ModelChecker = std::function<Result<ModelCheckResult>(const PrivacyManagementSettings&, std::string_view,
                                                            const CancelFlag*, const ModelCheckProgress&)>;
void set_download_runner(DownloadRunner runner);
void set_model_checker(ModelChecker checker);
void set_folder_launcher(std::shared_ptr<ProcessLauncher> launcher);
}  // namespace commands_internal

}  // namespace tova::privacy_model
