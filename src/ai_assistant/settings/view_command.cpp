#include "ai_assistant/commands.h"
#include "ai_assistant/main_window.h"
#include "ai_assistant/settings/model.h"
#include "commands/command_registry.h"
#include "storage/config_dir.h"

namespace tova::ai_assistant {

void register_settings_view_command(CommandRegistry& registry) {
  registry.bind("get_ai_assistant_settings", [](CallContext& ctx) -> CommandResult {
    // Refused before the file or the credential store is touched.
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    TOVA_TRY(const AiAssistantConfig config, load_ai_assistant_settings(resolve_config_dir()));
    return settings_view_json(ai_assistant_settings_view(config));
  });
}

}  // namespace tova::ai_assistant
