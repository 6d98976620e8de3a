// The three archive list commands: image records, paste items and path references, one page per
// call, in the history command frame.
#pragma once

#include "commands/command_registry.h"
#include "records/record_pages/archive_pages.h"

namespace tova {

// Decodes the shared arguments (month, startTimestamp, endTimestamp, search, tagIds, pinnedFirst,
// cursor, limit); a wrong kind of value fails here, before any work.
Result<ArchivePageRequest> archive_page_request(CallContext& ctx);

void register_archive_commands(CommandRegistry& registry);
// mutate_history_archive and mutate_path_ref_archive (month_commands.cpp).
void register_archive_month_commands(CommandRegistry& registry);
// The retention preview, enforcement and settings save (retention_commands.cpp).
void register_archive_retention_commands(CommandRegistry& registry);
// get_storage_stats, list_archive_months, get_history_scope_summary (overview_commands.cpp).
void register_archive_overview_commands(CommandRegistry& registry);
// move_archived_history_to_active (return_commands.cpp).
void register_archive_return_commands(CommandRegistry& registry);

}  // namespace tova
