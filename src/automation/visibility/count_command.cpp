#include "automation/visibility/count_command.h"

#include <mutex>
#include <string>

#include "automation/codes.h"
#include "automation/commands.h"
#include "automation/config/load.h"
#include "automation/main_window.h"
#include "automation/state/lock.h"
#include "automation/visibility/counts.h"
#include "commands/command_registry.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::automation {

Result<json::Value> get_device_transfer_ai_record_counts_blocking(AutomationState& automation, StorageState& storage) {
  // Lock order: the configuration lock, the automation state, the storage read lock; released in
  // reverse order when this returns.
  std::lock_guard configuration(settings_write_lock());
  TOVA_TRY(LockedAutomation locked, lock_automation_state(automation));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  const Config settings = *loaded;
  TOVA_TRY(StorageReadGuard store, read_storage_state(storage));
  auto counts = read_ai_record_counts(*store, settings);
  if (!counts) return err(storage_error_display(counts.error()));
  return serialize_ai_record_counts(*counts);
}

void register_record_count_command(CommandRegistry& registry) {
  registry.bind("get_device_transfer_ai_record_counts", [](CallContext& ctx) -> CommandResult {
    // Only the main window sees the counts; nothing is read for any other caller.
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(auto storage, ctx.state<StorageState>("storage"));
    return ctx.run_blocking([automation, storage]() -> CommandResult {
      try {
        TOVA_TRY(json::Value counts, get_device_transfer_ai_record_counts_blocking(*automation, *storage));
        return counts;
      } catch (...) {
        // A worker that delivers no result.
        return err(std::string(kTransferStateUnavailable));
      }
    });
  });
}

}  // namespace tova::automation
