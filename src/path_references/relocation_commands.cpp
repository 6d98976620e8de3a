#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "path_references/commands.h"
#include "path_references/relocation.h"
#include "records/history/frame.h"
#include "storage/ai_write_context.h"

namespace tova {

void register_path_reference_relocation_commands(CommandRegistry& registry) {
  registry.bind("prepare_path_reference_relocation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto id, ctx.arg<std::string>("id"));
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [id = std::move(id), path = std::move(path)](const StorageState& state) -> Result<json::Value, std::string> {
          // The replacement is the file the person chose, never a name looked up in the folder the
          // program started in.
          TOVA_CHECK(require_absolute_path(path));
          // A reused worker thread may still hold another command's context.
          AiWriteContextGuard context(AiWriteContext{});
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            // Read under the guard: no move of the data folder can run until the guard is let go.
            auto plan = prepare_relocation(storage, state.generation().load(), id, path);
            if (!plan) return err(plan.error().display());
            return json::encode(*plan);
          });
        });
  });

  registry.bind("relocate_path_reference", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto token, ctx.arg<std::string>("token"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [token = std::move(token)](const StorageState& state) -> Result<json::Value, std::string> {
          AiWriteContextGuard context(AiWriteContext{});
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            auto item = execute_relocation(storage, state.generation().load(), token);
            if (!item) return err(item.error().display());
            return path_reference_item_json(*item);
          });
        });
  });
}

}  // namespace tova
