// The tag commands of the record lists: set_record_tags, mutate_records_tags and delete_tag.
#pragma once

#include "commands/command_registry.h"

namespace tova {

// Binds the three commands; also installs the tag edit behind History records' record insert.
void register_tag_commands(CommandRegistry& registry);

}  // namespace tova
