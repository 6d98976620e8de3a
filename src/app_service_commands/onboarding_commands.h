// The onboarding commands of the main window: get_onboarding, save_onboarding and
// note_onboarding_copy. Each runs to completion on the delivering thread under
// settings_write_lock() and then onboarding_lock(), reads both onboarding files afresh and answers
// the state with its revision; save_onboarding takes back the revision it was shown.
#pragma once

#include <filesystem>
#include <string_view>

#include "app_services/onboarding.h"
#include "core/poison.h"
#include "core/result.h"

namespace tova::app_service_commands {

inline constexpr std::string_view kOnboardingChanged = "onboarding_changed";
inline constexpr std::string_view kOnboardingLockPoisoned = "poisoned lock: another task failed inside";

// Taken only by the three commands, after settings_write_lock().
PoisonMutex& onboarding_lock();

struct OnboardingState {
  std::filesystem::path config_dir;
  Preferences record;
};
// The folder in force and the merged record read from it, the default record following the
// settings' onboarding_pending; a settings failure's text comes back unchanged.
Result<OnboardingState> load_onboarding_state();

// The commands' work, locks included.
Result<OnboardingSnapshot> get_onboarding();
// Validation first, then the revision check against the stored state ("onboarding_changed"),
// then the record saved with its known tips first.
Result<OnboardingSnapshot> save_onboarding(const Preferences& preferences, std::string_view revision);
// One more copy counted (up to 3) while the onboarding is completed, tips are on and the copy tip
// is not dismissed; otherwise nothing is written.
Result<OnboardingSnapshot> note_onboarding_copy();

}  // namespace tova::app_service_commands
