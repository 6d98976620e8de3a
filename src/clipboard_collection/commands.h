// The clipboard collection's commands: the pasteboard reads and writes, the collection's status and
// switch, the source applications and the transcript import.
#pragma once

namespace tova {

class CommandRegistry;

void register_clipboard_collection_commands(CommandRegistry& registry);

}  // namespace tova
