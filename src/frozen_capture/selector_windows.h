// Everything window-shaped the frozen capture commands need: the selector windows (one per frozen
// display), their input state and focus, and the main window. The GUI module implements it; tests
// use a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/display_capture.h"

namespace tova::frozen {

class FrozenCaptureSession;

// What the commands need to know about the main window before hiding it.
struct MainWindowState {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
};

class FrozenSelectorWindows {
 public:
  virtual ~FrozenSelectorWindows() = default;

  // Opens one selector window per display, in order, each shown over its display with the frozen
  // frame beneath, unfocusable and click-through. Blocks until done (call it off the main thread);
  // answers the displays whose windows it opened, or the first failure's text
  // ("FROZEN_CAPTURE_EXPIRED" when the session stopped presenting meanwhile).
  virtual Result<std::vector<FrozenDisplay>, std::string> open_selectors(
      const std::shared_ptr<FrozenCaptureSession>& session, const std::vector<FrozenDisplay>& displays) = 0;

  // Whether a window with this label exists.
  virtual bool has_window(const std::string& label) = 0;
  // Makes the window focusable, then stops it from ignoring mouse events.
  virtual Status<std::string> make_selector_usable(const std::string& label) = 0;
  // Gives the window the keyboard focus, first the window's, then its web content's.
  virtual Status<std::string> focus_selector(const std::string& label) = 0;
  // Destroys (does not ask to close) every window whose label begins with the prefix.
  virtual void destroy_windows_with_prefix(const std::string& label_prefix) = 0;

  virtual Result<MainWindowState, std::string> main_window_state() = 0;
  virtual Status<std::string> hide_main() = 0;
  virtual Status<std::string> show_main() = 0;
  // The shell's capture-background operation on the main window.
  virtual Status<std::string> set_capture_background_visibility(bool visible) = 0;
};

}  // namespace tova::frozen
