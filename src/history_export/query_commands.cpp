#include "history_export/commands.h"

namespace tova {

void register_history_export_query_commands(CommandRegistry& registry) {}

}  // namespace tova
