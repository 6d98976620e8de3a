// The image history commands, each group bound in the file of its part.
#pragma once

#include "commands/command_registry.h"

namespace tova {

// get_history_record, get_record_note, save_record_note (commands.cpp)
void register_history_commands(CommandRegistry& registry);
// update_history_record, get_ocr_text_edit_snapshot, save_ocr_text_revision (edit_commands.cpp)
void register_history_edit_commands(CommandRegistry& registry);
// delete_history_records, undo_history_delete, delete_history_version (delete_commands.cpp)
void register_history_delete_commands(CommandRegistry& registry);
// set_history_favorite, query_pinned_favorite_history, query_favorite_history, query_active_history,
// query_history_display_indices, reorder_favorite_history_pins (favorite_commands.cpp)
void register_history_favorite_commands(CommandRegistry& registry);
// create_history_record (create_commands.cpp)
void register_history_create_commands(CommandRegistry& registry);

}  // namespace tova
