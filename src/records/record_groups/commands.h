// The storage commands of record groups.
#pragma once

#include "commands/command_registry.h"

namespace tova {

// query_record_groups, query_image_groups, mutate_record_group, mutate_image_group
void register_record_groups_commands(CommandRegistry& registry);

}  // namespace tova
