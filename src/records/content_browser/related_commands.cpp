#include "records/content_browser/commands.h"

namespace tova {

void register_content_related_commands(CommandRegistry&) {}

}  // namespace tova
