#include "automation/commands.h"

namespace tova::automation {

// Placeholder until this area lands.
void install_settings_loader() {}

}  // namespace tova::automation
