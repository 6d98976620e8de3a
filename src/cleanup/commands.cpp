#include "cleanup/commands.h"

namespace tova {

void register_cleanup_commands(CommandRegistry& registry) {
  register_cleanup_file_commands(registry);
  register_cleanup_missing_commands(registry);
  register_clipboard_cleanup_commands(registry);
}

}  // namespace tova
