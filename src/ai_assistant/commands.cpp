#include "ai_assistant/commands.h"

#include <string_view>
#include <utility>

#include "ai_assistant/conversations/turn_hooks.h"
#include "ai_assistant/turns/runtime_state.h"
#include "ai_assistant/turns/send.h"
#include "commands/managed_state.h"

namespace tova::ai_assistant {

void install_conversation_turn_stops() {
  ConversationTurnHooks hooks;
  hooks.stop_turn = [](StateRegistry& states, std::string_view conversation_id) {
    if (auto state = states.try_get<AiAssistantRuntimeState>()) stop_assistant_turn(*state, conversation_id);
  };
  hooks.cancel_all = [](StateRegistry& states) { cancel_all_assistant_runs(states); };
  set_conversation_turn_hooks(std::move(hooks));
}

void register_ai_assistant_commands(CommandRegistry& registry) {
  install_assistant_services();
  install_conversation_turn_stops();
  register_settings_view_command(registry);
  register_settings_update_command(registry);
  register_connection_test_command(registry);
  register_cancel_message_command(registry);
  register_conversation_commands(registry);
  register_send_message_command(registry);
}

}  // namespace tova::ai_assistant
