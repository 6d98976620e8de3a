#include "records/content_browser/commands.h"

namespace tova {

void register_content_favorite_commands(CommandRegistry&) {}

}  // namespace tova
