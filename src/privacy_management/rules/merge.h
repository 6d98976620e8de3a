// The privacy model's answer turned into a detection, with the rules beside it when the settings
// combine them.
#pragma once

#include <string_view>

#include "core/result.h"
#include "privacy_management/rules/detection.h"
#include "privacy_model/client/worker_client.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {

// Error texts are codes.
Result<PrivacyDetection> merge_model_and_rules(const PrivacyManagementSettings& settings,
                                               const CompiledPrivacyRules& rules, std::string_view text,
                                               const privacy_model::ModelCheckResult& model);
PrivacyMatchDetails stored_match_details(const PrivacyDetection& detection);

}  // namespace tova::privacy
