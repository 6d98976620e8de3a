// "Sync now": a forced pass under the caller's guard values, answered with the view after it.
#include <cstdint>
#include <string>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/guarded_command.h"

namespace tova::markdown_mirror {

namespace sync_commands_detail {

CommandResult sync_command(CallContext& ctx) {
  return run_guarded_command(ctx, [](const StorageState& state, Runtime& runtime, const std::string& revision,
                                     std::uint64_t storage_revision) {
    return sync_markdown_mirror_work(state, runtime, revision, storage_revision);
  });
}

}  // namespace sync_commands_detail

void register_sync_commands(CommandRegistry& registry) {
  registry.bind("sync_markdown_mirror", sync_commands_detail::sync_command);
}

}  // namespace tova::markdown_mirror
