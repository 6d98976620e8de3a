// The privacy management commands: detection rules, the retry of model checks, the activity, the
// record reads and lists, and the batch checks.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::privacy {

// Binds the fourteen commands.
void register_privacy_management_commands(CommandRegistry& registry);

}  // namespace tova::privacy
