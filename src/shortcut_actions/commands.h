// The two clipboard shortcut actions, bound to the dispatcher at start-up:
//   path_reference_action.cpp  handle_path_reference_shortcut
//   text_paste_action.cpp      handle_text_paste_shortcut
#pragma once

namespace tova {

class CommandRegistry;

void register_shortcut_action_commands(CommandRegistry& registry);

void register_path_reference_shortcut_command(CommandRegistry& registry);
void register_text_paste_shortcut_command(CommandRegistry& registry);

}  // namespace tova
