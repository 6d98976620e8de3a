// The data directory commands get_config_dir, preview_config_dir and set_config_dir.
#pragma once

namespace tova {

class CommandRegistry;

// Binds the three commands. They take the StorageState registered in the application state.
void register_storage_commands(CommandRegistry& registry);

}  // namespace tova
