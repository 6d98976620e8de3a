// configure_device_transfer_ai: the arguments decoded in their order, the main-window check, and the
// blocking body on the blocking pool.
#include "automation/main_window.h"
#include "automation/state/configure.h"
#include "automation/state/settings_commands.h"
#include "commands/command_registry.h"

namespace tova::automation {

namespace {

// Each argument by its own type's description; the first refusal names its argument.
Result<ConfigureRequest> decode_configure_request(CallContext& ctx) {
  ConfigureRequest request;
  TOVA_TRY(request.enabled, ctx.arg<bool>("enabled"));
  TOVA_TRY(request.allowed_folders, ctx.arg<std::vector<std::string>>("allowedFolders"));
  TOVA_TRY(request.restrict_file_access, ctx.opt_arg<bool>("restrictFileAccess"));
  TOVA_TRY(request.port, ctx.opt_arg<std::uint32_t>("port"));
  TOVA_TRY(request.permissions, ctx.opt_arg<Permissions>("permissions"));
  TOVA_TRY(request.record_filter, ctx.opt_arg<RecordFilter>("recordFilter"));
  TOVA_TRY(request.record_query_limits, ctx.opt_arg<RecordQueryLimits>("recordQueryLimits"));
  return request;
}

}  // namespace

void register_configure_command(CommandRegistry& registry) {
  registry.bind("configure_device_transfer_ai", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ConfigureRequest request, decode_configure_request(ctx));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    const AppHandle app{&ctx.states(), ctx.runtime()};
    return run_settings_task(ctx, [app, request = std::move(request)] { return configure_ai_access(app, request); });
  });
}

}  // namespace tova::automation
