/*
 * Binds the history export commands by running both registration functions in turn.
 */
#include "history_export/commands.h"

namespace tova {

void register_history_export_commands(CommandRegistry& registry) {
  register_history_export_query_commands(registry);
  register_history_export_zip_command(registry);
}

}  // namespace tova
