// The commands of the record subsystems.
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_records_commands(CommandRegistry& registry);

}  // namespace tova
