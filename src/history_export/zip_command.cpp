#include "history_export/commands.h"

namespace tova {

void register_history_export_zip_command(CommandRegistry& registry) {}

}  // namespace tova
