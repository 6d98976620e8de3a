// The commands of path references, bound to the dispatcher at start-up. Each family binds its
// commands in its own file:
//   pages.cpp               query_active_path_references, query_favorite_path_references
//   favorite_deletion.cpp   set_path_reference_favorite, delete_path_reference
//   file_commands.cpp       read_path_reference_preview, check_path_reference_modified
//   import_commands.cpp     import_path_reference_files, resolve_dropped_file_paths
//   relocation_commands.cpp prepare_path_reference_relocation, relocate_path_reference
#pragma once

namespace tova {

class CommandRegistry;

void register_path_reference_commands(CommandRegistry& registry);

void register_path_reference_page_commands(CommandRegistry& registry);
void register_path_reference_favorite_deletion_commands(CommandRegistry& registry);
void register_path_reference_file_commands(CommandRegistry& registry);
void register_path_reference_import_commands(CommandRegistry& registry);
void register_path_reference_relocation_commands(CommandRegistry& registry);

}  // namespace tova
