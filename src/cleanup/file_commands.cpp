#include "cleanup/commands.h"

namespace tova {

void register_cleanup_file_commands(CommandRegistry& registry) {}

}  // namespace tova
