#include "records/commands.h"

#include "records/archive/commands.h"
#include "records/content_browser/commands.h"
#include "records/history/commands.h"
#include "records/record_groups/commands.h"
#include "records/record_groups/member_commands.h"
#include "records/tags_pins/pin_commands.h"
#include "records/tags_pins/catalogue_commands.h"
#include "records/tags_pins/tag_commands.h"
#include "records/tags_pins/unpin_commands.h"

namespace tova {

void register_records_commands(CommandRegistry& registry) {
  register_history_commands(registry);
  register_history_edit_commands(registry);
  register_history_delete_commands(registry);
  register_history_favorite_commands(registry);
  register_history_create_commands(registry);
  register_archive_commands(registry);
  register_archive_month_commands(registry);
  register_archive_retention_commands(registry);
  register_archive_overview_commands(registry);
  register_archive_return_commands(registry);
  register_content_browser_commands(registry);
  register_record_groups_commands(registry);
  register_group_member_commands(registry);
  register_pin_commands(registry);
  register_tag_commands(registry);
  register_tag_catalogue_commands(registry);
  register_history_unpin_commands(registry);
}

}  // namespace tova
