#include "automation/commands.h"

namespace tova::automation {

// Placeholder until this area lands.
void register_settings_commands(CommandRegistry&) {}

}  // namespace tova::automation
