// The conflict list and its resolution.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/conflicts.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace conflict_commands_detail {

CommandResult preview_command(CallContext& ctx) {
  TOVA_TRY(std::string revision, ctx.arg<std::string>("revision"));
  TOVA_TRY(const std::uint64_t storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime), revision = std::move(revision),
                           storage_revision]() -> CommandResult {
    // Held until the list is made, so no pass rewrites a state file while it is read.
    auto guard = take_request_guard(*state, *runtime, revision, storage_revision);
    if (!guard) return err(CommandError(std::move(guard).error()));
    auto previews = collect_conflict_previews(guard->data_folder, guard->config, guard->revision);
    if (!previews) return err(CommandError(std::move(previews).error()));
    return Reply(json::encode(*previews));
  });
}

CommandResult resolve_command(CallContext& ctx) {
  TOVA_TRY(std::string revision, ctx.arg<std::string>("revision"));
  TOVA_TRY(const std::uint64_t storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
  TOVA_TRY(auto selections, ctx.arg<std::vector<Resolution>>("selections"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime), revision = std::move(revision),
                           storage_revision, selections = std::move(selections)]() -> CommandResult {
    auto view = resolve_markdown_mirror_conflicts_work(*state, *runtime, revision, storage_revision, selections);
    if (!view) return err(CommandError(std::move(view).error()));
    return Reply(mirror_view_json(*view));
  });
}

}  // namespace conflict_commands_detail

void register_conflict_commands(CommandRegistry& registry) {
  using namespace conflict_commands_detail;
  registry.bind("preview_markdown_mirror_conflicts", preview_command);
  registry.bind("resolve_markdown_mirror_conflicts", resolve_command);
}

}  // namespace tova::markdown_mirror
