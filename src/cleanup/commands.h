// The cleanup commands. Where each is bound:
//   query_cleanup_files, preview_cleanup_file, delete_cleanup_files      file_commands.cpp
//   clear_missing_cleanup_entries                                          missing_commands.cpp
//   get_clipboard_collection_cleanup_availability,
//   preview_clipboard_collection_cleanup,
//   execute_clipboard_collection_cleanup, delete_records_with_files        clipboard_commands.cpp
#pragma once

#include "commands/command_registry.h"

namespace tova {

void register_cleanup_commands(CommandRegistry& registry);
void register_cleanup_file_commands(CommandRegistry& registry);
void register_cleanup_missing_commands(CommandRegistry& registry);
void register_clipboard_cleanup_commands(CommandRegistry& registry);

}  // namespace tova
