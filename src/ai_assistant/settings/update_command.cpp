#include "ai_assistant/commands.h"

namespace tova::ai_assistant {

void register_settings_update_command(CommandRegistry& registry) {}

}  // namespace tova::ai_assistant
