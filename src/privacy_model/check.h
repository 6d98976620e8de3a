// The one door through which the application has a text examined by the local privacy model:
// the request and settings are checked, the installation verified (by digest only when a file
// changed since the last verification), and the text handed to the worker.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "privacy_model/client/worker_client.h"
#include "settings/privacy_settings.h"

namespace tova::privacy_model {

// Error codes are texts ("privacy_model_disabled", "privacy_model_not_ready", ...).
Result<ModelCheckResult> run_privacy_model_check(const PrivacyManagementSettings& settings, std::string_view text,
                                                 const CancelFlag* cancel, const ModelCheckProgress& progress);

namespace check_internal {
// What a test gives the check instead of the running program.
struct CheckSources {
  // The application's executable: its folder holds the pins and the runtime library, and it is
  // started as the worker. None: as if the running executable could not be determined.
  std::optional<std::filesystem::path> executable;
  // Called right before the digests are verified, which happens only when the memo misses.
  std::function<void()> before_verification;
};
Result<ModelCheckResult> run_privacy_model_check(const PrivacyManagementSettings& settings, std::string_view text,
                                                 const CancelFlag* cancel, const ModelCheckProgress& progress,
                                                 const CheckSources& sources);
}  // namespace check_internal

}  // namespace tova::privacy_model
