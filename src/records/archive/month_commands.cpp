#include "records/archive/commands.h"

namespace tova {

void register_archive_month_commands(CommandRegistry&) {}

}  // namespace tova
