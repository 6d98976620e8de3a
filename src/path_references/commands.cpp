/*
 * Hands one registry to five family binders in turn, so a single call binds the commands of all of
 * them.
 */
#include "path_references/commands.h"

namespace tova {

void register_path_reference_commands(CommandRegistry& registry) {
  register_path_reference_page_commands(registry);
  register_path_reference_favorite_deletion_commands(registry);
  register_path_reference_file_commands(registry);
  register_path_reference_import_commands(registry);
  register_path_reference_relocation_commands(registry);
}

}  // namespace tova
