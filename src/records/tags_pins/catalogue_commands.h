// The tag catalogue commands of the UI: create_tag, rename_tag, get_records_tag_ids, list_tags,
// get_tag_usage_summary and get_available_filter_tags.
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_tag_catalogue_commands(CommandRegistry& registry);

}  // namespace tova
