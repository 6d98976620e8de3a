// Placeholder until the configure command lands (owner: configure).
#include "automation/state/configure.h"

namespace tova::automation {

void register_configure_command(CommandRegistry&) {}

}  // namespace tova::automation
