// The windows of the desktop shell, by label. The GTK/WebKit host (a shared module that only runs
// showing windows load) and the in-memory twin (every other run, and the tests) implement it.
//
// How a page talks to the native side (the script interface, "core" in ui/, relies on this):
// - Every page is served from the application's own origin, kOrigin ("tovaline://localhost"); a
//   GET answers from the embedded web asset table.
// - A call is a POST to kOrigin + "/ipc/" + the percent-encoded command name. A JSON body
//   (Content-Type "application/json") is the argument object; any other body is raw bytes, with
//   the request's headers handed to the command. The reply is 200 with the JSON value
//   ("application/json") or the bytes ("application/octet-stream"); an error is status 400 with the
//   error value as JSON. The caller's label is that of the web view that made the request.
// - A call from a page of another origin (the web view's address, or the request's Origin header
//   for a frame of another or no origin) is refused, like a plug-in call the access table does not
//   grant: "{name} not allowed on window {label}". Navigation away from the origin and new windows
//   are refused.
// - At document start every web view runs, in this order: the global
//   window.__TOVALINE_INTERNALS__ = {label, origin} (page_scripts.h), the drag-region script, the
//   window's own initialisation script. Events reach a page as
//   __TOVALINE_INTERNALS__.event(handlerId, {event, id, payload}) and channel messages as
//   __TOVALINE_INTERNALS__.channel(channelId, message), both by JavaScript evaluation in the page's
//   world; the page's "core" module installs those two functions.
// - A new document (a reload) or a closed window ends the subscriptions of the web view's page.
// - When a window's size changes, the host emits "window-resized" {width, height} to its label.
// - While a drag of files is over a web view and when it leaves or is dropped, the host emits
//   "file-drag" to its label (gui_loader.h tells its payloads): the engine shows a page neither the
//   files nor the URIs of a drop from another program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {

struct WindowDefinition;
struct CapturedFrame;
class CallContext;

inline constexpr std::string_view kAppScheme = "tovaline";
inline constexpr std::string_view kOrigin = "tovaline://localhost";
inline constexpr std::string_view kIpcPathPrefix = "/ipc/";

// What opening a window needs. Without a definition a window is an ordinary, decorated, visible
// 800 x 600 window; the main window brings its definition.
struct WindowOpenRequest {
  std::string label;
  std::string url = "index.html";  // a path of the embedded assets
  std::optional<std::string> init_script;  // runs at document start, before the page's scripts
  const WindowDefinition* definition = nullptr;
};

// A rectangle of the screen in physical pixels (points × the scale factor).
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// One monitor: its bounds, the part of it windows may cover (without the panels), and the scale
// factor of the windows on it.
struct MonitorInfo {
  PixelRect bounds;
  PixelRect work_area;
  double scale_factor = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

// Why a backdrop could not be put beneath a window's web view.
inline constexpr std::string_view kBackdropParentUnavailable = "FROZEN_CAPTURE_PREVIEW_PARENT_UNAVAILABLE";
inline constexpr std::string_view kBackdropLayoutInvalid = "FROZEN_CAPTURE_BITMAP_LAYOUT_INVALID";
inline constexpr std::string_view kBackdropAllocationFailed = "FROZEN_CAPTURE_BITMAP_ALLOCATION_FAILED";

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Whether real windows exist (the GTK host) or only their records (the twin).
  virtual bool shows_windows() const = 0;

  // Every operation may be called from any thread; off the GTK thread one waits for it (before
  // the host runs, until it runs). A label that names no open window is an error
  // (window_not_found_text).

  // Refuses a label in use or outside the label alphabet, and an address that is not a page of the
  // embedded assets (app_page_address).
  virtual Status<> open_window(const WindowOpenRequest& request) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual Status<> close(std::string_view label) = 0;
  virtual Status<> hide(std::string_view label) = 0;
  virtual Status<> show(std::string_view label) = 0;
  virtual Status<> minimize(std::string_view label) = 0;
  virtual Status<> toggle_maximize(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  virtual Result<bool> is_focused(std::string_view label) const = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  // Starts a move drag from the pointer press that caused the call.
  virtual Status<> start_dragging(std::string_view label) = 0;
  virtual Status<> unminimize(std::string_view label);
  // Gives the window the keyboard focus (raising it).
  virtual Status<> focus(std::string_view label);
  // Keeps the window above the others, or not.
  virtual Status<> set_keep_above(std::string_view label, bool above);
  // Shows the window behind every other window, without focusing it.
  virtual Status<> show_behind(std::string_view label);
  // Centres the window on its screen.
  virtual Status<> center(std::string_view label);
  // Asks the window to close as the window manager does: the close-request handler decides.
  virtual Status<> request_close(std::string_view label) = 0;

  // Placement, in physical pixels. The scale factor is that of the window's monitor.
  virtual Result<double> scale_factor(std::string_view label) const;
  // The outer top-left corner and the inner (content) size.
  virtual Result<PixelRect> geometry(std::string_view label) const;
  virtual Status<> set_position(std::string_view label, std::int32_t x, std::int32_t y);
  virtual Status<> set_size(std::string_view label, std::uint32_t width, std::uint32_t height);
  // The inner size in points.
  virtual Status<> set_size_points(std::string_view label, double width, double height);
  // The monitor holding most of the window; none when the window system names none.
  virtual Result<std::optional<MonitorInfo>> monitor_of(std::string_view label) const;
  virtual Result<std::optional<MonitorInfo>> primary_monitor() const;
  // Whether the window may take the keyboard focus.
  virtual Status<> set_focusable(std::string_view label, bool focusable);
  // While set, pointer input passes through the window to whatever lies beneath it.
  virtual Status<> set_ignore_cursor_events(std::string_view label, bool ignore);
  // Sends the window behind every other window without activating anything.
  virtual Status<> lower(std::string_view label);
  // The window's number in the window system (X11: the XID of its top-level window).
  virtual Result<std::uint32_t> native_window_number(std::string_view label) const;
  // Paints `frame` (RGBA, stretched to the window on both axes) beneath the window's web view,
  // which shows it wherever the page draws nothing. Failures: the kBackdrop texts, or the window's.
  virtual Status<> set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame> frame);

  // Runs `script` in the window's page (events, channel messages). Dropped when the window is gone.
  virtual void evaluate_script(std::string_view label, std::string script) = 0;
  // Runs `body` as the body of an async function in the window's own script world once its first
  // load has finished; `done` receives the JSON value or the error text, on any thread.
  virtual void call_async_function(std::string_view label, std::string body,
                                   std::function<void(Result<json::Value>)> done) = 0;

  // Runs `task` on the thread that owns the windows (the GTK main thread); the twin runs it in place.
  // Once the host has stopped the task is destroyed unrun.
  virtual void run_on_main(std::function<void()> task) = 0;
  // True on that thread.
  virtual bool on_main_thread() const = 0;

  // The web engine's version ("2.50.6"); nothing when no engine runs (the twin).
  virtual std::optional<std::string> engine_version() const = 0;

  // Set once, before windows open. Asked when the user asks to close a window: true lets it close.
  // Without a handler the window closes.
  virtual void set_close_request_handler(std::function<bool(const std::string& label)> handler) = 0;
  // Set once, before windows open. Told when a web view starts a new document or goes away.
  virtual void set_web_view_reset_handler(std::function<void(const std::string& label)> handler) = 0;
  // Set once, before windows open. Told on the main thread when a window gains the focus.
  virtual void set_focus_handler(std::function<void(const std::string& label)> handler);
  // Set once, before windows open. Told on the main thread when a page load of a web view starts
  // (finished false) and when it finishes (finished true).
  virtual void set_page_load_handler(std::function<void(const std::string& label, bool finished)> handler);
  // Told on the main thread after a window is gone, however it went.
  virtual void set_window_destroyed_handler(std::function<void(const std::string& label)> handler);
};

// The windows of this run, reachable from the command handlers (managed state "app") once the
// platform exists.
class ShellWindows {
 public:
  void attach(WindowHost* host) {
    std::lock_guard lock(mutex_);
    host_ = host;
  }
  WindowHost* host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }

 private:
  mutable std::mutex mutex_;
  WindowHost* host_ = nullptr;
};

inline constexpr std::string_view kMainWindowNotFound = "Main window not found";

// The window host of the run a command runs in; kMainWindowNotFound before the platform exists.
Result<WindowHost*> shell_window_host(CallContext& ctx);

// How a wait for a task on the main thread ended.
enum class MainTaskEnd : std::uint8_t { Ran, TimedOut, Dropped };

// Runs `task` on the host's main thread (in place when called there) and waits for it to end, at
// most `limit` read on tova::clock() (none: no limit). Dropped: the host destroyed the task unrun.
// A task that outlives a timed-out wait still runs later: it must own what it touches.
MainTaskEnd run_on_main_and_wait(WindowHost& host, std::function<void()> task,
                                 std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// The texts of the host's refusals, the same for every implementation.
std::string window_not_found_text(std::string_view label);
std::string window_label_in_use_text(std::string_view label);
std::string invalid_window_label_text(std::string_view label);
// Only pages of the application's own files open in a window.
std::string window_url_refused_text(std::string_view url);

// The address of a page of the embedded assets: "index.html" → "tovaline://localhost/index.html".
// A text with a URL scheme ("https:", "javascript:", ...) or a network path ("//host") is refused.
Result<std::string> app_page_address(std::string_view url);

}  // namespace tova
