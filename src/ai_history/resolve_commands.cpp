// resolve_ai_operation_history: confirm or undo AI changes on the blocking pool; after every
// success, also one that settled nothing, the LAN session is woken and the main window told.

#include <memory>
#include <string>
#include <vector>

#include "ai_history/commands.h"
#include "ai_history/resolve.h"
#include "automation/audit/audit.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace {

CommandResult resolve_history_command(CallContext& ctx) {
  ResolveRequest request;
  TOVA_TRY(auto operation_ids, ctx.opt_arg<std::vector<std::string>>("operationIds"));
  TOVA_TRY(auto change_ids, ctx.opt_arg<std::vector<std::string>>("changeIds"));
  TOVA_TRY(request.action, ctx.arg<std::string>("action"));
  if (operation_ids) request.operation_ids = std::move(*operation_ids);
  if (change_ids) request.change_ids = std::move(*change_ids);
  TOVA_TRY(auto storage, ctx.state<StorageState>("state"));
  std::shared_ptr<LocalChangeFlag> lan = ctx.states().try_get<LocalChangeFlag>();
  return run_blocking_or_fail(
      ctx,
      [storage, request = std::move(request), lan]() -> CommandResult {
        auto guard = read_storage_state(*storage);
        if (!guard) return err(CommandError(guard.error()));
        auto outcome = resolve_ai_changes(**guard, request);
        if (!outcome) return err(CommandError(outcome.error().display()));
        mark_lan_local_change(lan);
        // The change is committed; a window that cannot be told re-reads on its next event.
        (void)automation::emit_to_main_window(kAiWorkspaceChangedEvent);
        return Reply(json::encode(*outcome));
      },
      "AI 操作记录的确认或撤销任务异常结束");
}

}  // namespace

void register_resolve_commands(CommandRegistry& registry) {
  registry.bind("resolve_ai_operation_history", resolve_history_command);
}

}  // namespace tova::ai_history
