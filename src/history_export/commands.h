// The history export commands. Where each is bound:
//   get_history_export_availability, preview_history_export, collect_history_export   query_commands.cpp
//   export_history_zip                                                                   zip_command.cpp
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_history_export_commands(CommandRegistry& registry);
void register_history_export_query_commands(CommandRegistry& registry);
void register_history_export_zip_command(CommandRegistry& registry);

}  // namespace tova
