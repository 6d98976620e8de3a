#include "ai_assistant/commands.h"

namespace tova::ai_assistant {

void register_connection_test_command(CommandRegistry& registry) {}

}  // namespace tova::ai_assistant
