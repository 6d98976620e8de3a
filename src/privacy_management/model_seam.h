// Where the scan and the batch reach the privacy model; tests put a fake model in its place.
#pragma once

#include <functional>
#include <string_view>

#include "core/result.h"
#include "privacy_model/client/worker_client.h"
#include "settings/privacy_settings.h"

namespace tova::privacy {

using PrivacyModelChecker = std::function<Result<privacy_model::ModelCheckResult>(
    const PrivacyManagementSettings&, std::string_view text, const privacy_model::CancelFlag* cancel,
    const privacy_model::ModelCheckProgress& progress)>;
using PrivacyModelReadiness = std::function<bool(std::string_view provider)>;
using PrivacyWorkerRelease = std::function<void()>;

// The model check, blocking, holding no connection or settings lock.
Result<privacy_model::ModelCheckResult> check_text_with_privacy_model(
    const PrivacyManagementSettings& settings, std::string_view text, const privacy_model::CancelFlag* cancel,
    const privacy_model::ModelCheckProgress& progress);
bool privacy_model_ready(std::string_view provider);
// Stops a worker idle for long.
void release_idle_privacy_model_worker();

namespace model_seam {
// An empty function restores the real one.
void set_model_checker(PrivacyModelChecker checker);
void set_model_readiness(PrivacyModelReadiness readiness);
void set_worker_release(PrivacyWorkerRelease release);
}  // namespace model_seam

}  // namespace tova::privacy
