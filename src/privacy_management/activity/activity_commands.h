// The command that reports the running privacy checks.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::privacy {

// Binds privacy_management_activity.
void register_privacy_activity_commands(CommandRegistry& registry);

}  // namespace tova::privacy
