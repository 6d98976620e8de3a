// The pin commands: set_record_pin, query_record_pins, reorder_record_pins,
// set_history_favorite_pin and set_record_selection_pins.
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_pin_commands(CommandRegistry& registry);

}  // namespace tova
