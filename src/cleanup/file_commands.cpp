#include <utility>
#include <vector>

#include "cleanup/commands.h"
#include "cleanup/file_operations.h"
#include "cleanup/selection.h"
#include "cleanup/write_frame.h"
#include "core/json_record.h"
#include "records/history/frame.h"

namespace tova {

void register_cleanup_file_commands(CommandRegistry& registry) {
  registry.bind("query_cleanup_files", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto query, ctx.arg<CleanupFilesQuery>("query"));
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [query = std::move(query)](Storage& storage) -> Result<json::Value, std::string> {
                                 auto page = query_cleanup_files(storage, query);
                                 if (!page) return err(page.error().display());
                                 return json::encode(*page);
                               });
  });

  registry.bind("preview_cleanup_file", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto selection, ctx.arg<CleanupSelection>("selection"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [selection = std::move(selection)](Storage& storage) -> Result<json::Value, std::string> {
          auto preview = preview_cleanup_file(storage, selection);
          if (!preview) return err(preview.error().display());
          return json::encode(*preview);
        });
  });

  registry.bind("delete_cleanup_files", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto selections, ctx.arg<std::vector<CleanupSelection>>("selections"));
    return run_cleanup_write_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [selections = std::move(selections)](const StorageWriteGuard& exclusive,
                                             Storage&) -> Result<json::Value, std::string> {
          auto outcome = delete_cleanup_files(exclusive, selections);
          if (!outcome) return err(outcome.error().display());
          return json::encode(*outcome);
        });
  });
}

}  // namespace tova
