// The AI operation history's commands. Start-up calls register_ai_history_commands once, from
// register_command_handlers; each binds the dispatcher's entry of the same name.
#pragma once

#include <string_view>

namespace tova {
class CommandRegistry;
}

namespace tova::ai_history {

// get_ai_edit_conflicts, preview_ai_history_cleanup, cleanup_ai_operation_history,
// resolve_ai_operation_history, get_ai_operation_detail, get_ai_history_record,
// list_ai_operation_history, list_ai_cleanup_suggestions, get_ai_cleanup_record,
// get_ai_cleanup_image, keep_ai_cleanup_record.
void register_ai_history_commands(CommandRegistry& registry);

// The areas' parts of it.
void register_conflict_commands(CommandRegistry& registry);       // conflicts
void register_history_list_commands(CommandRegistry& registry);   // list, preview, cleanup
void register_resolve_commands(CommandRegistry& registry);        // resolve
void register_detail_commands(CommandRegistry& registry);         // detail, changed record
void register_cleanup_review_commands(CommandRegistry& registry);  // suggestions, review, keep

// The event sent to the main window after every successful resolve and keep.
inline constexpr std::string_view kAiWorkspaceChangedEvent = "ai-workspace-changed";

// Whether revealPrivate may count for this window: only the main window sees private records.
bool reveal_private_allowed(std::string_view webview_label, bool requested);

}  // namespace tova::ai_history
