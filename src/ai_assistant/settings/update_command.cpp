#include <string>
#include <utility>

#include "ai_assistant/codes.h"
#include "ai_assistant/commands.h"
#include "ai_assistant/main_window.h"
#include "ai_assistant/settings/model.h"
#include "ai_assistant/settings/save.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"

namespace tova::ai_assistant {

void register_settings_update_command(CommandRegistry& registry) {
  registry.bind("update_ai_assistant_settings", [](CallContext& ctx) -> CommandResult {
    // Decoded here rather than by ctx.arg: the decoder's own texts quote the value, and a patch
    // may hold a key.
    TOVA_TRY(const json::Value* value, ctx.member("patch", /*required=*/true));
    auto patch = decode_ai_assistant_settings_patch(*value);
    if (!patch) return err(ctx.invalid_args("patch", patch.error()));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    // A body that throws, or a pool that drops it unrun (shut down), answers the state code.
    return run_blocking_or_fail(
        ctx,
        [patch = std::move(patch).value()]() -> CommandResult {
          TOVA_TRY(const AiAssistantSettingsView view, apply_ai_assistant_settings_patch(patch));
          return settings_view_json(view);
        },
        std::string(kStateUnavailable));
  });
}

}  // namespace tova::ai_assistant
