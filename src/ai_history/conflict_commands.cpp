/*
 * Binds the command that looks up edit conflicts for a list of targets, taking the arguments and
 * storage state from the call before moving them to the blocking pool.
 */
#include <utility>
#include <vector>

#include "ai_history/commands.h"
#include "ai_history/conflicts.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "storage/store.h"

namespace tova::ai_history {

void register_conflict_commands(CommandRegistry& registry) {
  registry.bind("get_ai_edit_conflicts", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto targets, ctx.arg<std::vector<EditTarget>>("targets"));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    return ctx.run_blocking([state = std::move(state), targets = std::move(targets)]() -> CommandResult {
      // Passes the storage state itself, so no read guard is taken here.
      auto conflicts = load_ai_edit_conflicts(*state, targets);
      if (!conflicts) return err(CommandError(std::move(conflicts).error()));
      return Reply(json::encode(*conflicts));
    });
  });
}

}  // namespace tova::ai_history
