// Where the process has no session bus, GLib and libdbus start one of their own the first time
// anything asks for it (`dbus-launch --autolaunch`, and through it the accessibility bus of at-spi),
// and those daemons outlive the program. The window host settles the environment before GTK starts,
// so that neither it, nor the web and network processes that inherit the environment, start a bus.
// No GUI library here: the bus code of the platform library reads the same marker.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tova {

// The session bus address set where there is no bus: a transport that neither GLib nor libdbus
// knows, so a connection fails at once instead of autolaunching. Our own bus code reads it as unset.
inline constexpr const char kNoSessionBusAddress[] = "disabled:";

// Whether the environment names a session bus: DBUS_SESSION_BUS_ADDRESS set and not empty, or a
// socket at <XDG_RUNTIME_DIR>/bus (an absolute runtime folder), where GLib and libdbus look next.
inline bool session_bus_is_set(const char* bus_address, const char* runtime_dir) {
  if (bus_address && *bus_address) return true;
  if (!runtime_dir || runtime_dir[0] != '/') return false;
  struct stat st {};
  return ::stat((std::string(runtime_dir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Before GTK initialises, and only when no session bus is set: the bus address becomes the marker
// (no autolaunch in this process and its children), and GTK's accessibility bridge stays off (there
// is no bus to reach it on). A bus that is set, and choices made in the environment, are left alone.
inline void keep_off_missing_session_bus() {
  if (session_bus_is_set(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"))) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  ::setenv("GTK_A11Y", "none", 0);
}

}  // namespace tova
