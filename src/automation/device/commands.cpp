#include "automation/commands.h"

namespace tova::automation {

// Placeholder until this area lands.
void register_device_commands(CommandRegistry&) {}

}  // namespace tova::automation
