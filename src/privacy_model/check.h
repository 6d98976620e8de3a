// The one door through which the application has a text examined by the local privacy model:
// the request and settings are checked, the installation verified (by digest only when a file
// changed since the last verification), and the text handed to the worker.
#pragma once
#include <string_view>

#include "core/result.h"
#include "privacy_model/client/worker_client.h"
#include "settings/privacy_settings.h"

namespace tova::privacy_model {

// Error codes are texts ("privacy_model_disabled", "privacy_model_not_ready", ...).
Result<ModelCheckResult> run_privacy_model_check(const PrivacyManagementSettings& settings, std::string_view text,
                                                 const CancelFlag* cancel, const ModelCheckProgress& progress);

}  // namespace tova::privacy_model
