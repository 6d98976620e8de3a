#include "ai_assistant/commands.h"

namespace tova::ai_assistant {

void register_settings_view_command(CommandRegistry& registry) {}

}  // namespace tova::ai_assistant
