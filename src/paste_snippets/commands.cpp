/*
 * Passes one registry to each command family in turn, so one call binds them all.
 */
#include "paste_snippets/commands.h"

namespace tova {

void register_paste_snippet_commands(CommandRegistry& registry) {
  register_paste_page_commands(registry);
  register_text_snippet_commands(registry);
  register_paste_text_edit_commands(registry);
}

}  // namespace tova
