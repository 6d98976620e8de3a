// Reading windows from the X server as the window manager sees them (kept apart: Xlib's macros
// clash with our names).
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Whether the window whose WM_WINDOW_ROLE is `role` is mapped, looked for anywhere in the tree (a
// window manager reparents top-level windows into its frames): IsViewable, IsUnMapped or
// IsUnviewable as xwininfo says it; nothing when there is no such window or the display does not
// open.
std::optional<std::string> x_map_state_with_role(const std::string& display, const std::string& role);

// The icons a tray host shows (XEmbed clients: windows with _XEMBED_INFO that are viewable), their
// places on the root window.
struct XIconPlace {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
std::vector<XIconPlace> x_embedded_icons(const std::string& display);

}  // namespace tova::testing
