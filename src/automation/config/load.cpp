/*
 * Caches one configuration inside the automation state and refills it on demand. A load asks for
 * the current folder, drops what came from a different one, and reads the files only when the
 * cache is empty. The hook lives in one slot for the whole process, not in the state.
 */
#include "automation/config/load.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "automation/commands.h"
#include "automation/config/files.h"
#include "automation/config/path_equality.h"
#include "automation/state/lock.h"
#include "core/hook_slot.h"
#include "storage/config_dir.h"

namespace tova::automation {

namespace {

namespace fs = std::filesystem;

HookSlot<ClearRequestTables>& clear_request_tables_slot() {
  static HookSlot<ClearRequestTables> slot;
  return slot;
}

// What belonged to the previous configuration folder goes: its endpoint, configuration, editor
// input and targets and the request ids AI clients used there.
void reset_for_new_config_folder(AutomationState& state, AutomationFields& fields) {
  // Moving the handle out leaves fields.server null before the reference is released.
  std::shared_ptr<ServerHandle> server = std::move(fields.server);
  server.reset();
  fields.settings.reset();
  fields.device_input.reset();
  fields.device_targets.reset();
  if (fields.request_tables) {
    if (const ClearRequestTables hook = clear_request_tables_slot().get()) hook(*fields.request_tables);
  }
  // Targets sent with the earlier counter are now refused by apply_device_transfer_targets.
  state.automation_version += 1;
}

}  // namespace

Result<const Config*> load_automation_settings(AutomationState& state) {
  if (!state.fields) state.fields = std::make_shared<AutomationFields>();
  AutomationFields& fields = *state.fields;
  const fs::path dir = resolve_config_dir();
  // settings_dir is unset until a read succeeds, so the first load skips the reset.
  if (fields.settings_dir && !paths_equal(fields.settings_dir->native(), dir.native())) reset_for_new_config_folder(state, fields);
  if (!fields.settings) {
    // A failure returns here, before either assignment, so folder and settings change together.
    TOVA_TRY(Config config, read_automation_config(dir));
    fields.settings_dir = dir;
    fields.settings = std::move(config);
  }
  return &*fields.settings;
}

Result<const Config*> load_automation_settings(LockedAutomation& locked) {
  return load_automation_settings(locked.state());
}

void set_clear_request_tables_hook(ClearRequestTables hook) { clear_request_tables_slot().set(std::move(hook)); }

}  // namespace tova::automation

namespace tova {

Result<lan_sync::AutomationTransferSettings> AutomationState::load_transfer_settings() {
  // This overload takes no lock itself; the caller must already hold the state's mutex.
  TOVA_TRY(const automation::Config* config, automation::load_automation_settings(*this));
  return lan_sync::AutomationTransferSettings{config->realtime_text_enabled};
}

}  // namespace tova
