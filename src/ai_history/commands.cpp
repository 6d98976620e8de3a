/*
 * Binds the history's commands by passing one registry to each area's registration function in
 * turn.
 */
#include "ai_history/commands.h"

namespace tova::ai_history {

void register_ai_history_commands(CommandRegistry& registry) {
  register_conflict_commands(registry);
  register_history_list_commands(registry);
  register_resolve_commands(registry);
  register_detail_commands(registry);
  register_cleanup_review_commands(registry);
}

}  // namespace tova::ai_history
