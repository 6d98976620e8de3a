// The conflict list and its resolution.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/conflicts.h"
#include "markdown_mirror/guarded_command.h"

namespace tova::markdown_mirror {

namespace conflict_commands_detail {

// Read-only: lists the conflicts with the tokens that resolve_command expects back.
CommandResult preview_command(CallContext& ctx) {
  return run_guarded_command(ctx, [](const StorageState& state, Runtime& runtime, const std::string& revision,
                                     std::uint64_t storage_revision) -> Result<std::vector<ConflictPreview>> {
    // Held until the list is made, so no pass rewrites a state file while it is read.
    TOVA_TRY(auto guard, take_request_guard(state, runtime, revision, storage_revision));
    // The guard's revision goes into each token. The resolution recomputes the token from the
    // configuration then in force, so a settings change in between makes the old token fail.
    return collect_conflict_previews(guard.data_folder, guard.config, guard.revision);
  });
}

// Selections are decoded before the guarded part, so a malformed list fails before any lock is
// tried. Their number, 1 to 50, is checked later by resolve_mirror_conflicts.
CommandResult resolve_command(CallContext& ctx) {
  TOVA_TRY(auto selections, ctx.arg<std::vector<Resolution>>("selections"));
  return run_guarded_command(ctx, [selections = std::move(selections)](const StorageState& state, Runtime& runtime,
                                                                       const std::string& revision,
                                                                       std::uint64_t storage_revision) {
    // No request guard is taken here: the work function takes its own locks and must release them
    // before its forced pass, which takes the pass lock itself.
    return resolve_markdown_mirror_conflicts_work(state, runtime, revision, storage_revision, selections);
  });
}

}  // namespace conflict_commands_detail

void register_conflict_commands(CommandRegistry& registry) {
  using namespace conflict_commands_detail;
  registry.bind("preview_markdown_mirror_conflicts", preview_command);
  registry.bind("resolve_markdown_mirror_conflicts", resolve_command);
}

}  // namespace tova::markdown_mirror
