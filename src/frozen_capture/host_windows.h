// The frozen capture's windows on the shell's window host: one selector window per frozen display
// with the frozen frame painted beneath its transparent page, the main window, and the list of the
// application's own windows that a frozen picture leaves out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frozen_capture/selector_windows.h"
#include "platform/window_host.h"

namespace tova::frozen {

inline constexpr std::string_view kSelectorInitScript = "window.__TOVALINE_SCROLL_CAPTURE_SELECTOR_PREWARM__ = true;";
inline constexpr std::chrono::seconds kPreviewWait{5};

// A selector's window over one whole display, for the frozen and the scrolling capture alike: the
// display's place in points (a scale that is not a finite positive number counts as 1), nothing
// to resize or decorate, above the others on every workspace, transparent so what lies beneath
// shows, hidden and unfocused until it is ready. Each capture adds its own few settings.
WindowDefinition full_display_overlay_definition(const DisplayInfo& display, std::string label, std::string title);

class HostSelectorWindows final : public FrozenSelectorWindows {
 public:
  // `windows` gives the host of this run (none until the platform exists); `background` is the
  // shell's capture-background operation on the main window.
  HostSelectorWindows(std::shared_ptr<ShellWindows> windows, std::function<Status<>(WindowHost&, bool)> background);

  Result<std::vector<FrozenDisplay>, std::string> open_selectors(
      const std::shared_ptr<FrozenCaptureSession>& session, const std::vector<FrozenDisplay>& displays) override;
  bool has_window(const std::string& label) override;
  Status<std::string> make_selector_usable(const std::string& label) override;
  Status<std::string> focus_selector(const std::string& label) override;
  void destroy_windows_with_prefix(const std::string& label_prefix) override;
  Result<MainWindowState, std::string> main_window_state() override;
  Status<std::string> hide_main() override;
  Status<std::string> show_main() override;
  Status<std::string> set_capture_background_visibility(bool visible) override;

 private:
  Result<WindowHost*, std::string> host() const;
  Status<std::string> open_one(WindowHost& host, FrozenCaptureSession& session, const FrozenDisplay& display);

  std::shared_ptr<ShellWindows> windows_;
  std::function<Status<>(WindowHost&, bool)> background_;
};

// The window numbers of the application's showing windows that a frozen picture leaves out: "main"
// with `hide_main`, "screenshot-recording" with `hide_hud`, and every frozen or scroll capture
// window. Call it on the main thread.
Result<std::vector<std::uint32_t>, std::string> collect_own_window_numbers(WindowHost& host, bool hide_main,
                                                                          bool hide_hud);

}  // namespace tova::frozen
