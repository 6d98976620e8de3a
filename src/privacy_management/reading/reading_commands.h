// Binds the privacy record commands, the private-record list, the timeline and the overview.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::privacy {

void register_privacy_reading_commands(CommandRegistry& registry);

}  // namespace tova::privacy
