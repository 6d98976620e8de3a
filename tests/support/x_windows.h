// Reading windows from the X server as the window manager sees them (kept apart: Xlib's macros
// clash with our names).
#pragma once

#include <optional>
#include <string>

namespace tova::testing {

struct XWindowFacts {
  int width = 0;
  int height = 0;
  int depth = 0;
  bool mapped = false;
  bool has_icon = false;  // _NET_WM_ICON, or an icon pixmap in WM_HINTS without a window manager
  int min_width = 0;      // WM_NORMAL_HINTS
  int min_height = 0;
  int x = 0;  // on the root window
  int y = 0;
  int input_rectangles = -1;  // of the input shape: 0 lets every pointer event through
  unsigned long id = 0;
};

// The top-level window whose WM_WINDOW_ROLE is `role`, on $DISPLAY; nothing when none is.
std::optional<XWindowFacts> x_window_with_role(const std::string& role);

// Gives the keyboard focus to the mapped top-level window whose WM_WINDOW_ROLE is `role` on the
// display named (":N"), as a window manager does for a new dialog (there is none under Xvfb); the
// error when there is no such window.
std::string focus_window_with_role(const std::string& display, const std::string& role);

// Whether a client owns the selection `name` on the display named (":N"): "WM_S0" once a window
// manager runs on screen 0, "_NET_SYSTEM_TRAY_S0" once a tray host does.
bool x_selection_owned(const std::string& display, const std::string& name);

}  // namespace tova::testing
