#include "clipboard_collection/commands.h"

#include "clipboard_collection/clipboard_commands.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/source_apps/commands.h"
#include "clipboard_collection/system_screenshot.h"
#include "clipboard_collection/transcript_import.h"
#include "commands/command_registry.h"

namespace tova {

void register_clipboard_collection_commands(CommandRegistry& registry) {
  // Each part of the subsystem binds its own commands here as it is built.
  register_collection_status_commands(registry);
  register_clipboard_access_commands(registry);
  register_source_application_commands(registry);
  register_transcript_import_commands(registry);
  register_system_screenshot_commands(registry);
}

}  // namespace tova
