// The automation server's commands and start-up hooks. Each area binds its own commands; start-up
// calls register_automation_commands once, from register_command_handlers.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::automation {

// Binds every automation command and installs the hooks lower modules call.
void register_automation_commands(CommandRegistry& registry);

// The areas' parts of it.
// get_device_transfer_settings, get_device_transfer_ai_config, reset_device_transfer_ai_token,
// set_device_transfer_realtime (state/settings_commands.cpp).
void register_settings_commands(CommandRegistry& registry);
// get_device_transfer_targets, set_device_transfer_targets, get_device_transfer_input,
// ack_device_transfer_input (device/commands.cpp).
void register_device_commands(CommandRegistry& registry);
// get_device_transfer_ai_record_counts (visibility/count_command.cpp).
void register_record_count_command(CommandRegistry& registry);

}  // namespace tova::automation
