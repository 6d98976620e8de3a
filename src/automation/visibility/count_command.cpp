#include "automation/commands.h"

namespace tova::automation {

// Placeholder until this area lands.
void register_record_count_command(CommandRegistry&) {}

}  // namespace tova::automation
