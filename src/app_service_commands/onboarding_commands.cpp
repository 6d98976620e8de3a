#include "app_service_commands/onboarding_commands.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "app_service_commands/commands.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova::app_service_commands {

namespace {

constexpr std::uint8_t kCopyTipAt = 3;

// Runs `work` under both locks, in their fixed order, released in reverse. The settings lock is a
// plain mutex and cannot be left poisoned; the onboarding lock is marked so by a holder that fails.
template <typename Work>
Result<OnboardingSnapshot> under_onboarding_locks(Work work) {
  std::lock_guard settings(settings_write_lock());
  PoisonMutex& mutex = onboarding_lock();
  PoisonLock lock(mutex);
  if (mutex.poisoned()) return err(std::string(kOnboardingLockPoisoned));
  return work();
}

CommandResult reply_of(Result<OnboardingSnapshot> snapshot) {
  if (!snapshot) return err(CommandError(std::move(snapshot).error()));
  return Reply(json::encode(*snapshot));
}

}  // namespace

PoisonMutex& onboarding_lock() {
  static PoisonMutex* const mutex = new PoisonMutex();  // never destroyed: commands may run at exit
  return *mutex;
}

Result<OnboardingState> load_onboarding_state() {
  TOVA_TRY(const AppSettings settings, current_settings());
  std::filesystem::path dir = resolve_config_dir();
  TOVA_TRY(Preferences record, read_onboarding_files(dir, settings.onboarding_pending));
  return OnboardingState{std::move(dir), std::move(record)};
}

Result<OnboardingSnapshot> get_onboarding() {
  return under_onboarding_locks([]() -> Result<OnboardingSnapshot> {
    TOVA_TRY(OnboardingState state, load_onboarding_state());
    return onboarding_snapshot(onboarding_file_path(state.config_dir), std::move(state.record));
  });
}

Result<OnboardingSnapshot> save_onboarding(const Preferences& preferences, std::string_view revision) {
  return under_onboarding_locks([&]() -> Result<OnboardingSnapshot> {
    TOVA_TRY(const AppSettings settings, current_settings());
    const std::filesystem::path dir = resolve_config_dir();
    // Before any onboarding file is read: an invalid record is refused whatever the revision.
    TOVA_CHECK(validate_onboarding_preferences(preferences));
    TOVA_TRY(const Preferences current, read_onboarding_files(dir, settings.onboarding_pending));
    const std::filesystem::path path = onboarding_file_path(dir);
    TOVA_TRY(const std::string current_revision, onboarding_revision(path, current));
    if (current_revision != revision) return err(std::string(kOnboardingChanged));
    // In the order the files give it back, so the answer equals what the next read yields.
    Preferences saved = with_known_tips_first(preferences);
    TOVA_CHECK(write_onboarding_files(dir, current.dismissed_tips, saved));
    return onboarding_snapshot(path, std::move(saved));
  });
}

Result<OnboardingSnapshot> note_onboarding_copy() {
  return under_onboarding_locks([]() -> Result<OnboardingSnapshot> {
    TOVA_TRY(OnboardingState state, load_onboarding_state());
    Preferences& record = state.record;
    const bool copy_dismissed =
        std::find(record.dismissed_tips.begin(), record.dismissed_tips.end(), "copy") != record.dismissed_tips.end();
    if (record.completed && record.tips_enabled && !copy_dismissed && record.copy_count < kCopyTipAt) {
      Preferences counted = record;
      ++counted.copy_count;
      // The same dismissed tips as read: only onboarding.json is rewritten.
      TOVA_CHECK(write_onboarding_files(state.config_dir, record.dismissed_tips, counted));
      record = std::move(counted);
    }
    return onboarding_snapshot(onboarding_file_path(state.config_dir), std::move(record));
  });
}

void register_onboarding_commands(CommandRegistry& registry) {
  registry.bind("get_onboarding", [](CallContext&) -> CommandResult { return reply_of(get_onboarding()); });
  registry.bind("save_onboarding", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const Preferences preferences, ctx.arg<Preferences>("preferences"));
    TOVA_TRY(const std::string revision, ctx.arg<std::string>("revision"));
    return reply_of(save_onboarding(preferences, revision));
  });
  registry.bind("note_onboarding_copy", [](CallContext&) -> CommandResult { return reply_of(note_onboarding_copy()); });
}

}  // namespace tova::app_service_commands
