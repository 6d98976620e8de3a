/*
 * Passes one registry to the five family registration functions, so a single call binds all the
 * content browser's commands.
 */
#include "records/content_browser/commands.h"

namespace tova {

void register_content_browser_commands(CommandRegistry& registry) {
  register_content_query_commands(registry);
  register_content_lookup_commands(registry);
  register_content_favorite_commands(registry);
  register_content_archive_commands(registry);
  register_content_related_commands(registry);
}

}  // namespace tova
