// The content browser's commands, bound to the dispatcher at start-up. Each family binds its
// commands in its own file:
//   query_commands.cpp     query_content_records
//   lookup_commands.cpp    get_content_records, get_content_record, get_content_group_records,
//                          query_content_groups, mutate_content_group
//   favorite_commands.cpp  set_content_favorite
//   archive_commands.cpp   set_content_archive, undo_content_archive
//   related_commands.cpp   query_related_records, get_content_preferences, save_content_preferences
// The archive-month commands (mutate_history_archive, mutate_path_ref_archive) are the archive's:
// records/archive/month_commands.cpp.
#pragma once

namespace tova {

class CommandRegistry;

void register_content_browser_commands(CommandRegistry& registry);

void register_content_query_commands(CommandRegistry& registry);
void register_content_lookup_commands(CommandRegistry& registry);
void register_content_favorite_commands(CommandRegistry& registry);
void register_content_archive_commands(CommandRegistry& registry);
void register_content_related_commands(CommandRegistry& registry);

}  // namespace tova
