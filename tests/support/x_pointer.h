// The pointer as the user moves it and the popups the X server shows (menus, tooltips), through
// XTest and plain Xlib (kept apart from the tests: Xlib's macros clash with our names).
#pragma once

#include <optional>
#include <utility>

#include <string>
#include <vector>

namespace tova::testing {

// Moves the pointer to (x, y) of the screen on `display` (":N"). "" or what went wrong.
std::string move_pointer(const std::string& display, int x, int y);

// Where the pointer is on the screen of `display`; none when the display does not open.
std::optional<std::pair<int, int>> pointer_at(const std::string& display);

// Presses and releases `button` (1 left, 3 right) at (x, y), after moving there. "" or what went wrong.
std::string click_at(const std::string& display, int x, int y, int button);

// Presses (`down`) or releases `button` where the pointer is, for a drag made of steps. "" or what went wrong.
std::string button_event(const std::string& display, int button, bool down);

// A window the X server shows over the others without a window manager's frame: a menu or a tooltip.
struct XPopup {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The last part of its _NET_WM_WINDOW_TYPE ("POPUP_MENU", "TOOLTIP", "DROPDOWN_MENU", ...); "" without one.
  std::string type;
};

// The mapped override-redirect top-level windows of `display`, bottom to top.
std::vector<XPopup> mapped_popups(const std::string& display);

// Every mapped top-level window of `display`, bottom to top, one a line (its role or name, whether
// it is override-redirect, its place and size): for a message when a pointer test finds the screen
// not as it expected.
std::string describe_mapped_windows(const std::string& display);

}  // namespace tova::testing
