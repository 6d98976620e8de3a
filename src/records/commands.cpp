#include "records/commands.h"

#include "records/archive/commands.h"
#include "records/history/commands.h"

namespace tova {

void register_records_commands(CommandRegistry& registry) {
  register_history_commands(registry);
  register_history_edit_commands(registry);
  register_history_delete_commands(registry);
  register_history_favorite_commands(registry);
  register_history_create_commands(registry);
  register_archive_commands(registry);
}

}  // namespace tova
