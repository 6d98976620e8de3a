#include "cleanup/commands.h"

namespace tova {

void register_cleanup_missing_commands(CommandRegistry& registry) {}

}  // namespace tova
