#include "automation/commands.h"

namespace tova::automation {

void register_automation_commands(CommandRegistry& registry) {
  install_settings_loader();
  register_settings_commands(registry);
  register_device_commands(registry);
  register_record_count_command(registry);
}

}  // namespace tova::automation
