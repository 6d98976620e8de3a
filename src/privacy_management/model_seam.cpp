/*
 * Sends the model check, the readiness question and the idle worker release either to a
 * replacement function, when one is set, or to the privacy model itself. The replacements are
 * shared by all threads under one mutex, and every call looks them up afresh, so a change takes
 * effect from the next call.
 */
#include "privacy_management/model_seam.h"

#include <mutex>
#include <utility>

#include "privacy_model/check.h"
#include "privacy_model/status.h"

namespace tova::privacy {
namespace {

struct Seams {
  PrivacyModelChecker checker;
  PrivacyModelReadiness readiness;
  PrivacyWorkerRelease release;
};
std::mutex g_seam_mutex;
Seams g_seams;  // guarded by g_seam_mutex

// Returns a copy so that the lock is released before the function runs. A long check then blocks
// no setter, and the copy stays callable if the replacement is swapped meanwhile.
Seams current_seams() {
  std::lock_guard lock(g_seam_mutex);
  return g_seams;
}

}  // namespace

Result<privacy_model::ModelCheckResult> check_text_with_privacy_model(
    const PrivacyManagementSettings& settings, std::string_view text, const privacy_model::CancelFlag* cancel,
    const privacy_model::ModelCheckProgress& progress) {
  if (auto checker = current_seams().checker) return checker(settings, text, cancel, progress);
  return privacy_model::run_privacy_model_check(settings, text, cancel, progress);
}

bool privacy_model_ready(std::string_view provider) {
  if (auto readiness = current_seams().readiness) return readiness(provider);
  return privacy_model::privacy_model_is_ready(provider);
}

void release_idle_privacy_model_worker() {
  if (auto release = current_seams().release) return release();
  privacy_model::release_idle_privacy_worker();
}

namespace model_seam {
void set_model_checker(PrivacyModelChecker checker) {
  std::lock_guard lock(g_seam_mutex);
  g_seams.checker = std::move(checker);
}
void set_model_readiness(PrivacyModelReadiness readiness) {
  std::lock_guard lock(g_seam_mutex);
  g_seams.readiness = std::move(readiness);
}
void set_worker_release(PrivacyWorkerRelease release) {
  std::lock_guard lock(g_seam_mutex);
  g_seams.release = std::move(release);
}
}  // namespace model_seam

}  // namespace tova::privacy
