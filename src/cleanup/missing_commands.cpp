/*
 * Binds the command that clears chosen missing entries. The selections are parsed before the write
 * frame is entered, so a malformed list is refused without taking the storage guard.
 */
#include <utility>
#include <vector>

#include "cleanup/clear_missing.h"
#include "cleanup/commands.h"
#include "cleanup/selection.h"
#include "cleanup/write_frame.h"
#include "core/json_record.h"

namespace tova {

void register_cleanup_missing_commands(CommandRegistry& registry) {
  registry.bind("clear_missing_cleanup_entries", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto selections, ctx.arg<std::vector<CleanupSelection>>("selections"));
    return run_cleanup_write_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [selections = std::move(selections)](const StorageWriteGuard& exclusive,
                                             Storage&) -> Result<json::Value, std::string> {
          // Passes the guard on as proof of exclusive access; a failure is flattened to display
          // text because the frame carries string errors.
          auto outcome = clear_missing_cleanup_entries(exclusive, selections);
          if (!outcome) return err(outcome.error().display());
          return json::encode(*outcome);
        });
  });
}

}  // namespace tova
