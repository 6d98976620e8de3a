// The assistant's commands and start-up hooks. Each area binds its own commands; start-up calls
// register_ai_assistant_commands once, after the automation server's.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::ai_assistant {

// Binds every assistant command and installs the services the automation tools call.
void register_ai_assistant_commands(CommandRegistry& registry);

// The areas' parts of it.
// get_ai_assistant_settings (settings/view_command.cpp).
void register_settings_view_command(CommandRegistry& registry);
// update_ai_assistant_settings (settings/update_command.cpp).
void register_settings_update_command(CommandRegistry& registry);
// test_ai_assistant_connection (client/connection_test.cpp).
void register_connection_test_command(CommandRegistry& registry);
// cancel_ai_assistant_message (turns/cancel_command.cpp).
void register_cancel_message_command(CommandRegistry& registry);
// The conversation commands, their statistics and clearing (conversations/commands.cpp).
void register_conversation_commands(CommandRegistry& registry);
// Deleting a conversation stops its turn first, clearing them all drains the turn table first:
// the conversation commands' turn stops reach the running-turn table (commands.cpp).
void install_conversation_turn_stops();
// The guide tools and the diagnosis switch for the automation tools (app_guide/install.cpp).
void install_assistant_services();

}  // namespace tova::ai_assistant
