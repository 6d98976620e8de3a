// The desktop's top-level windows as the window manager lists them, and the process in front. The
// X11 implementation reads the window manager's root properties on a display connection of its
// own, opened on first use; without a display or a window manager it answers none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tova {

struct DesktopWindow {
  std::uint32_t id = 0;  // the X window id
  int pid = 0;           // its owner's process, 0 when it does not say
  double x = 0, y = 0, width = 0, height = 0;  // root-window pixels
  std::optional<double> opacity;               // 0..1 when the window declares one
  bool dock = false;                           // a dock or panel of the desktop
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Front to back; none when the desktop gives no list.
  virtual std::optional<std::vector<DesktopWindow>> front_to_back() const = 0;
  // The process of the active window; none when there is none or it does not say.
  virtual std::optional<int> active_process_id() const = 0;
};

std::shared_ptr<DesktopWindows> make_system_desktop_windows();

}  // namespace tova
