// The main window's control: showing, hiding, raising and lowering "main", the window event handler
// (close requests and focus), the retry of the global-shortcut registration, and the six window
// commands of the shell. "main" is never destroyed while the application runs: a close hides it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/result.h"
#include "platform/window_host.h"

namespace tova {

class Runtime;
class StateRegistry;
class WindowHost;
struct RuntimeFlags;

// The process's command-line arguments, the program path first.
struct LaunchArguments {
  std::vector<std::string> arguments;
};


Status<> restore_main_window(WindowHost& windows);
Status<> find_and_hide_main_window(WindowHost& windows);
// Hides the calling window, or shows it behind all others without focus; only "main" may ask.
Status<> set_main_window_background_visibility(WindowHost& windows, std::string_view caller, bool visible);
// Keeps "main" above the others (or not); the tray's check mark follows.
Status<> set_main_window_topmost(WindowHost& windows, bool topmost);
bool is_startup_launch(const std::vector<std::string>& arguments);

// What refreshing the global-shortcut registration gave.
struct ShortcutRefresh {
  enum class Outcome { Applied, SkippedWhileRecording, Failed } outcome = Outcome::Applied;
  std::string error;  // for Failed
};

// The hooks later subsystems fill: the global-shortcut registration refresh (until shortcuts exist
// there is nothing to register: applied), the tray's "topmost" check mark, and the cancellation of
// a frozen or scroll capture whose window the user closes (no capture runs until they exist).
struct WindowControlHooks {
  std::function<ShortcutRefresh()> refresh_shortcut_registration;
  std::function<void(bool)> set_tray_topmost_mark;
  // Told the label of a closed frozen-capture selector window; cancels its capture when active.
  std::function<void(const std::string&)> close_frozen_capture_window;
  // Told the label of a closing scroll-capture window; cancels the active capture it belongs to.
  std::function<void(const std::string&)> close_scroll_capture_window;
  // The sleep between repair attempts (tests shorten it).
  std::function<void(std::chrono::milliseconds)> sleep;
};
void set_window_control_hooks(WindowControlHooks hooks);
WindowControlHooks window_control_hooks();

// Sleeps before each attempt: at start 250, 1000, 3000, 10000, 30000 ms; otherwise one at once.
const std::vector<std::chrono::milliseconds>& shortcut_repair_schedule(bool at_start);
// Starts one repair task on the blocking pool unless one runs; the task clears the flag when done.
void schedule_shortcut_repair(RuntimeFlags& flags, Runtime& runtime, bool at_start);
// Ends the repairs' pauses for good (at shut-down).
void stop_shortcut_repairs(RuntimeFlags& flags);

// The close-request handler of every window: true lets the window close.
bool handle_close_request(WindowHost& windows, const std::string& label);
// Installs the handlers for close requests and focus changes on the host.
void install_window_event_handlers(WindowHost& windows, StateRegistry& states, Runtime& runtime);

void register_window_commands(CommandRegistry& registry);

}  // namespace tova
