// The global-shortcut commands: recording, status and repair, key updates, modes and switches.
#pragma once

namespace tova {

class CommandRegistry;

void register_global_shortcuts_commands(CommandRegistry& registry);

}  // namespace tova
