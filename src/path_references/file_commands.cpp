/*
 * Binds two commands that look at a reference by its id and change nothing. The preview is built
 * inside the history command frame, while the modification check first waits for a permit of the
 * process-wide gate, because it may hash a whole file.
 */
#include <string>
#include <utility>

#include "app_services/error_classification.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "path_references/commands.h"
#include "path_references/modification_check.h"
#include "path_references/preview.h"
#include "records/history/frame.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova {

void register_path_reference_file_commands(CommandRegistry& registry) {
  registry.bind("read_path_reference_preview", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto id, ctx.arg<std::string>("id"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [id = std::move(id)](Storage& storage) -> Result<json::Value, std::string> {
                                 // Reads only, but never under a context a reused thread kept.
                                 AiWriteContextGuard context{AiWriteContext{}};
                                 auto preview = build_path_reference_preview(storage, id);
                                 if (!preview) return err(preview.error().display());
                                 return json::encode(*preview);
                               });
  });

  registry.bind("check_path_reference_modified", [](CallContext& ctx) -> CommandResult {
    // The gate holds two permits, so a third check queues until one of the running ones ends.
    return run_modification_check(ctx, modification_check_gate(),
                                  [](Storage& storage, const std::string& id) {
                                    // An id without a row gives an empty state, not an error;
                                    // errors are left for storage lookups that fail.
                                    return detect_path_reference_modification(storage, id);
                                  });
  });
}

}  // namespace tova
