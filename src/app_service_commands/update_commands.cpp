// check_app_update: the manifest of the requested language fetched and evaluated on a blocking
// worker; the answer is the evaluation's result or one of the two bare codes.
#include <string>

#include "app_config/app_context.h"
#include "app_service_commands/commands.h"
#include "app_service_commands/update_fetch.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/json_record.h"

namespace tova::app_service_commands {

namespace update_commands_detail {

CommandResult check_app_update_command(CallContext& ctx) {
  TOVA_TRY(const UpdateLanguage language, ctx.arg<UpdateLanguage>("language"));
  UpdateService service = command_update_service();
  // A build without an update service answers at once.
  if (service.origin.empty()) return err(CommandError(std::string(kUpdateCheckUnavailable)));
  return run_blocking_or_fail(
      ctx,
      [service = std::move(service), language]() -> CommandResult {
        auto result = check_app_update_work(service, language, kVersionText);
        if (!result) return err(CommandError(std::move(result).error()));
        return Reply(json::encode(*result));
      },
      std::string(kUpdateCheckUnavailable));
}

}  // namespace update_commands_detail

void register_update_commands(CommandRegistry& registry) {
  registry.bind("check_app_update", update_commands_detail::check_app_update_command);
}

}  // namespace tova::app_service_commands
