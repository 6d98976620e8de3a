// The active window's process as the window manager tells it: the root's _NET_ACTIVE_WINDOW, then
// that window's _NET_WM_PID, read through the desktop windows' own connection.
#include <memory>

#include "platform/desktop_windows.h"
#include "platform/frontmost_process.h"

namespace tova {

std::uint64_t frontmost_process_id() {
  // Kept for the whole process and never closed: at exit the X server may already be gone, and
  // closing a dead connection ends the process through the toolkit's error handler.
  static const auto* const desktop = new std::shared_ptr<DesktopWindows>(make_system_desktop_windows());
  const auto pid = (*desktop)->active_process_id();
  return pid && *pid > 0 ? static_cast<std::uint64_t>(*pid) : 0;
}

}  // namespace tova
