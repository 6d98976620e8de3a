// The paste snippet commands, bound to the dispatcher at start-up. Each family binds its commands
// in its own file:
//   pages.cpp          query_active_paste_snippets, query_favorite_paste_snippets, set_paste_favorite
//   text_snippets.cpp  save_text_snippet, read_text_snippet, delete_paste_snippet
//   text_edit.cpp      get_paste_text_snapshot, mutate_paste_text
#pragma once

namespace tova {

class CommandRegistry;

void register_paste_snippet_commands(CommandRegistry& registry);

void register_paste_page_commands(CommandRegistry& registry);
void register_text_snippet_commands(CommandRegistry& registry);
void register_paste_text_edit_commands(CommandRegistry& registry);

}  // namespace tova
