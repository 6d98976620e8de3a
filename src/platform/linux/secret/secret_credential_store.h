// The Secret Service store's session bus: which address it talks to, and which listed items are
// the assistant's. Kept apart so that both can be checked without a bus.
#pragma once

#include <map>
#include <string>

#include "core/result.h"

namespace tova {

// The session bus address from the two environment values (null or empty when unset):
// DBUS_SESSION_BUS_ADDRESS as given, else "unix:path=<runtime dir>/bus" when that socket exists.
// The window host's no-bus marker (kNoSessionBusAddress) counts as unset.
// Never a bus to be started: an "autolaunch:" address and a missing bus are errors that start with
// "no session bus".
Result<std::string> pick_session_bus_address(const char* bus_address, const char* runtime_dir);

// Whether an item the Secret Service lists is one of the assistant's keys, from the attributes it
// shows: its schema name in the clear, gnome-keyring's hash of it while a keyring was never
// unlocked, or neither (`unknown`, which only a locked item can be: its key may be there).
enum class AssistantSchemaMatch { ours, foreign, unknown };
AssistantSchemaMatch assistant_schema_match(const std::map<std::string, std::string>& attributes);

}  // namespace tova
