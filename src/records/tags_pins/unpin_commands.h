// The history unpin commands: unpin_history_records and undo_history_unpin.
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_history_unpin_commands(CommandRegistry& registry);

}  // namespace tova
