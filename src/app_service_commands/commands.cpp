/*
 * Binds the onboarding, notification, startup and update commands, area by area, into the one
 * registry it is given.
 */
#include "app_service_commands/commands.h"

namespace tova::app_service_commands {

void register_app_service_commands(CommandRegistry& registry) {
  register_onboarding_commands(registry);
  register_notification_commands(registry);
  register_startup_commands(registry);
  register_update_commands(registry);
}

}  // namespace tova::app_service_commands
