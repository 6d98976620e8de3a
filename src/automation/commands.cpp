#include "automation/commands.h"

#include "automation/endpoint/server.h"
#include "automation/state/configure.h"
#include "automation/tools/install.h"

namespace tova::automation {

void register_automation_commands(CommandRegistry& registry) {
  install_endpoint_refresh_hook();
  install_automation_tools();
  // Qualified: the settings module's function of the same name is found through the argument too.
  automation::register_settings_commands(registry);
  register_configure_command(registry);
  register_device_commands(registry);
  register_record_count_command(registry);
}

}  // namespace tova::automation
