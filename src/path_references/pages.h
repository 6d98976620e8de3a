// The two list commands of path references: the active list and the favourites, page by page.
#pragma once

namespace tova {

class CommandRegistry;

// query_active_path_references and query_favorite_path_references.
void register_path_reference_page_commands(CommandRegistry& registry);

}  // namespace tova
