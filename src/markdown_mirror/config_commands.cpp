// The settings panel's view and save.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace config_commands_detail {

// Shared tail of both commands: a failed view becomes the command's error and a good one is turned
// into the JSON reply, so view and save answer in the same shape.
CommandResult view_reply(Result<MirrorView> view) {
  if (!view) return err(CommandError(std::move(view).error()));
  return Reply(mirror_view_json(*view));
}

CommandResult get_command(CallContext& ctx) {
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  // The worker lambda owns its copies of both handles and captures nothing of ctx.
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime)]() -> CommandResult {
    return view_reply(build_mirror_view(*state, *runtime));
  });
}

// Arguments and states are all taken before the stop request is raised, so a malformed call
// returns without disturbing a running pass.
CommandResult save_command(CallContext& ctx) {
  // Taken as raw JSON and read by the reader the file uses, so unknown or repeated keys are
  // refused here too, and the reader's text is reported against "config".
  TOVA_TRY(const json::Value raw_config, ctx.arg<json::Value>("config"));
  auto config = read_mirror_config_value(raw_config);
  if (!config) return err(CommandError(ctx.invalid_args("config", config.error())));
  TOVA_TRY(std::string revision, ctx.arg<std::string>("revision"));
  TOVA_TRY(const std::uint64_t storage_revision, ctx.arg<std::uint64_t>("storageRevision"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  TOVA_TRY(auto runtime, ctx.state<Runtime>("runtime"));
  // Raised before any lock, so a running pass stops early instead of making the save wait for it.
  runtime->stop_request().store(true);
  return ctx.run_blocking([state = std::move(state), runtime = std::move(runtime), config = std::move(config).value(),
                           revision = std::move(revision), storage_revision]() -> CommandResult {
    // On success the reply is the view returned by the save, so the caller needs no second
    // request.
    return view_reply(save_markdown_mirror_work(*state, *runtime, config, revision, storage_revision));
  });
}

}  // namespace config_commands_detail

void register_config_commands(CommandRegistry& registry) {
  using namespace config_commands_detail;
  registry.bind("get_markdown_mirror", get_command);
  registry.bind("save_markdown_mirror", save_command);
}

}  // namespace tova::markdown_mirror
