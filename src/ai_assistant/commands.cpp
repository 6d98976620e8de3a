#include "ai_assistant/commands.h"

namespace tova::ai_assistant {

void register_ai_assistant_commands(CommandRegistry& registry) {
  install_assistant_services();
  register_settings_view_command(registry);
  register_settings_update_command(registry);
  register_connection_test_command(registry);
  register_conversation_commands(registry);
}

}  // namespace tova::ai_assistant
