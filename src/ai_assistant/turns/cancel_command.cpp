#include <memory>
#include <string>

#include "ai_assistant/commands.h"
#include "ai_assistant/main_window.h"
#include "ai_assistant/turns/runtime_state.h"
#include "commands/command_registry.h"
#include "core/json.h"

namespace tova::ai_assistant {

void register_cancel_message_command(CommandRegistry& registry) {
  registry.bind("cancel_ai_assistant_message", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const std::shared_ptr<AiAssistantRuntimeState> runtime, ctx.state<AiAssistantRuntimeState>("runtime"));
    TOVA_TRY(const std::string conversation_id, ctx.arg<std::string>("conversationId"));
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    // Only asks the turn to stop; the turn ends (and its entry goes) in its own time.
    return json::Value(stop_assistant_turn(*runtime, conversation_id));
  });
}

}  // namespace tova::ai_assistant
