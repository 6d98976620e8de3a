#include "ai_assistant/commands.h"

namespace tova::ai_assistant {

void install_assistant_services() {}

}  // namespace tova::ai_assistant
