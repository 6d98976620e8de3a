// "Sync now": a forced pass under the caller's guard values, answered with the view after it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace sync_commands_detail {

CommandResult sync_command(CallContext& ctx) {
  TOVA_TRY(std::string revision, ctx.arg<std::string>("revision"));
  TOVA_TRY(const std::uint64_t storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime), revision = std::move(revision),
                           storage_revision]() -> CommandResult {
    auto view = sync_markdown_mirror_work(*state, *runtime, revision, storage_revision);
    if (!view) return err(CommandError(std::move(view).error()));
    return Reply(mirror_view_json(*view));
  });
}

}  // namespace sync_commands_detail

void register_sync_commands(CommandRegistry& registry) {
  registry.bind("sync_markdown_mirror", sync_commands_detail::sync_command);
}

}  // namespace tova::markdown_mirror
