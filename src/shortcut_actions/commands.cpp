#include "shortcut_actions/commands.h"

namespace tova {

void register_shortcut_action_commands(CommandRegistry& registry) {
  register_path_reference_shortcut_command(registry);
  register_text_paste_shortcut_command(registry);
}

}  // namespace tova
