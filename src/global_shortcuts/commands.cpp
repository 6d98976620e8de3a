/*
 * Binds the shortcut commands by handing one registry to the recording, status, update and mode
 * registrations in turn; it defines no command itself.
 */
#include "global_shortcuts/commands.h"

#include "global_shortcuts/modes.h"
#include "global_shortcuts/recording.h"
#include "global_shortcuts/status.h"
#include "global_shortcuts/updates.h"

namespace tova {

void register_global_shortcuts_commands(CommandRegistry& registry) {
  register_shortcut_recording_commands(registry);
  register_shortcut_status_commands(registry);
  register_shortcut_update_commands(registry);
  register_shortcut_mode_commands(registry);
}

}  // namespace tova
