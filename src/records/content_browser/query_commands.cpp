#include "records/content_browser/commands.h"

namespace tova {

void register_content_query_commands(CommandRegistry&) {}

}  // namespace tova
