// The system's own interactive screenshot: `trigger_screenshot` starts the screenshot tool (maim,
// selecting a region) and returns at once. The tool writes its PNG into a pipe; when it exits with
// status 0 the picture is handed to xclip, which offers it on the clipboard, where the front end's
// clipboard wait finds it. The running tool is registered in ScreenshotPlatformState, which alone
// collects its exit status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

class CommandRegistry;
class StateRegistry;
class WindowHost;
struct ScreenshotPlatformState;

inline constexpr std::string_view kScreenshotToolPath = "/usr/bin/maim";
inline constexpr std::string_view kClipboardFeederPath = "/usr/bin/xclip";
// Names another screenshot tool by absolute path (tests install a stub there).
inline constexpr std::string_view kScreenshotToolVariable = "TOVALINE_SCREENSHOT_TOOL";

inline constexpr std::string_view kScreenshotNotOwned = "capture request is no longer owned by this window";
inline constexpr std::string_view kScreenshotLaunchFailedPrefix = "Failed to launch screencapture: ";

// The tool to start: the variable's value when it is an absolute path, else maim.
std::string screenshot_tool_path();

// Whether the window "main" exists, is visible and is not minimised; a state that cannot be read
// counts as not showing.
bool main_window_showing(const WindowHost& windows);

// Asked by the trigger whether the main window is showing; installed at start-up. Without one the
// main window counts as away.
void set_main_window_showing_query(std::function<bool()> query);

struct ScreenshotTrigger {
  std::optional<std::string> capture_id;
  std::optional<std::string> renderer_instance_id;
};

// The command's whole pass: ownership, source application, pending entry, events, the launch and
// the swap of the registered tool. Fails with the texts above.
Status<> trigger_system_screenshot(StateRegistry& states, const std::shared_ptr<ScreenshotPlatformState>& platform,
                                   const ScreenshotTrigger& trigger);

// What became of one tool's output (for tests and diagnostics of the hand-over).
enum class ScreenshotOutputFate {
  Delivered,     // handed to the clipboard tool, which exited 0
  NotDelivered,  // the tool did not exit 0, wrote no PNG, or was replaced by a newer one
  FeederFailed,  // the clipboard tool could not be started or did not exit 0
};
// Told once for every tool started, from the thread that read its output. An empty function
// removes the observer.
void set_screenshot_output_observer(std::function<void(int tool_pid, ScreenshotOutputFate fate)> observer);

// Binds `trigger_screenshot`.
void register_system_screenshot_commands(CommandRegistry& registry);

}  // namespace tova
