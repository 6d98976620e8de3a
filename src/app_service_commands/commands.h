// The application services' commands: onboarding, system notifications, start at login and the
// update check. Start-up calls register_app_service_commands once from register_command_handlers;
// each area binds the dispatcher's entries of its commands, replacing the not-in-this-build answer.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::app_service_commands {

void register_app_service_commands(CommandRegistry& registry);

// The areas' parts of it.
void register_onboarding_commands(CommandRegistry& registry);    // get_onboarding, save_onboarding, note_onboarding_copy
void register_notification_commands(CommandRegistry& registry);  // send_system_notification, get/request_notification_permission, open_notification_settings
void register_startup_commands(CommandRegistry& registry);       // get_startup_status, set_startup_mode
void register_update_commands(CommandRegistry& registry);        // check_app_update

}  // namespace tova::app_service_commands
