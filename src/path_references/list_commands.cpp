/*
 * Binds a subset of the families: pages, favourites and deletion, without file, import or
 * relocation commands.
 */
#include "path_references/commands.h"
#include "path_references/pages.h"

namespace tova {

void register_path_reference_list_commands(CommandRegistry& registry) {
  register_path_reference_page_commands(registry);
  register_path_reference_favorite_deletion_commands(registry);
}

}  // namespace tova
