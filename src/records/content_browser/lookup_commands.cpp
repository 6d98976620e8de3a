#include "records/content_browser/commands.h"

namespace tova {

void register_content_lookup_commands(CommandRegistry&) {}

}  // namespace tova
