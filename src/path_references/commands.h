// The commands of path references, bound to the dispatcher at start-up.
#pragma once

namespace tova {

class CommandRegistry;

void register_path_reference_commands(CommandRegistry& registry);

// By family, each in its own file.
void register_path_reference_list_commands(CommandRegistry& registry);      // pages, favourite, deletion
void register_path_reference_file_commands(CommandRegistry& registry);      // preview, modification check
void register_path_reference_import_commands(CommandRegistry& registry);    // import, dropped files
void register_path_reference_relocation_commands(CommandRegistry& registry);  // preparation, relocation
// The favourite and the deletion, which the list family registers.
void register_path_reference_favorite_deletion_commands(CommandRegistry& registry);

}  // namespace tova
