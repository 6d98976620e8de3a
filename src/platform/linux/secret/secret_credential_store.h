// The Secret Service store's session bus: which address it talks to. Kept apart so that the choice
// can be checked without a bus.
#pragma once

#include <string>

#include "core/result.h"

namespace tova {

// The session bus address from the two environment values (null or empty when unset):
// DBUS_SESSION_BUS_ADDRESS as given, else "unix:path=<runtime dir>/bus" when that socket exists.
// The window host's no-bus marker (kNoSessionBusAddress) counts as unset.
// Never a bus to be started: an "autolaunch:" address and a missing bus are errors that start with
// "no session bus".
Result<std::string> pick_session_bus_address(const char* bus_address, const char* runtime_dir);

}  // namespace tova
