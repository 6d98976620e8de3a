#include "app_service_commands/commands.h"

namespace tova::app_service_commands {

void register_onboarding_commands(CommandRegistry&) {}

}  // namespace tova::app_service_commands
