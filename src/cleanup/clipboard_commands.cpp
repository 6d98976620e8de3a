#include "cleanup/commands.h"

namespace tova {

void register_clipboard_cleanup_commands(CommandRegistry& registry) {}

}  // namespace tova
