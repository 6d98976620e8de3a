#include "path_references/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "records/history/frame.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/path_ref_pages.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

Result<json::Value, std::string> page_answer(Result<HistoryPage, std::string> page) {
  if (!page) return err(std::move(page).error());
  return serialize_history_page(*page);
}

}  // namespace

void register_path_reference_page_commands(CommandRegistry& registry) {
  registry.bind("query_active_path_references", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ActivePathReferencePageArgs args, read_active_page_args(ctx));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // The default write context: none left on a reused worker thread applies here.
          AiWriteContextGuard write_context{AiWriteContext{}};
          return page_answer(query_active_path_reference_page(state, args, path_reference_items_loader()));
        });
  });

  registry.bind("query_favorite_path_references", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(FavoritePathReferencePageArgs args, read_favorite_page_args(ctx));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          AiWriteContextGuard write_context{AiWriteContext{}};
          return page_answer(query_favorite_path_reference_page(state, args, path_reference_items_loader()));
        });
  });
}

}  // namespace tova
