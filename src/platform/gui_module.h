// The boundary between the executable and the GTK/WebKit module (libtovaline_gui.so, built from
// src/platform/linux/). Both sides come from one build with one compiler and standard library, so
// plain C++ types cross it. The module links none of our libraries — a second copy of process-wide
// state such as the event emitter would split the program in two — so everything it needs of the
// program comes in through `gui::Services`, and everything it offers goes out through `gui::Host`.
// Nothing here names GTK or WebKit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tova::gui {

// Raised whenever the types below change shape; the loader refuses a module of another level.
inline constexpr int kModuleAbi = 1;
inline constexpr const char* kEntryPoint = "tovaline_gui_create";
inline constexpr const char* kModuleFileName = "libtovaline_gui.so";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  HeaderList headers;  // "Content-Type" among them
  std::vector<std::uint8_t> body;
};

// A POST from a page to the application's origin.
struct IpcRequest {
  std::string path;           // as sent, percent-encoded: "/ipc/plugin%3Aevent%7Clisten"
  std::string webview_label;  // the web view that made the request
  std::string page_uri;       // that web view's current address
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

// Everything the module needs to build one window. Sizes are in logical pixels.
struct WindowSpec {
  std::string label;
  std::string uri;  // an address of the application's origin
  // Scripts run at document start in the top frame, in this order, before the page's own.
  std::vector<std::string> document_start_scripts;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  std::optional<std::string> user_agent;
  // Media may start without a user gesture.
  bool autoplay = false;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool maximized = false;
};

// The program's side. Every function is called on the GTK thread.
struct Services {
  // GET of an address of the application's origin: `path` is the URL's path, percent-encoded.
  std::function<HttpReply(const std::string& path)> serve_asset;
  // A call from a page. `done` receives the reply exactly once, on any thread.
  std::function<void(IpcRequest request, std::function<void(HttpReply)> done)> call;
  // A window event for the program's event emitter (payload as compact JSON).
  std::function<void(const std::string& event, const std::string& payload_json, const std::string& target)> emit;
  // The user asked to close the window; true lets it close. Unset: it closes.
  std::function<bool(const std::string& label)> close_requested;
  // A web view starts a new document or goes away: whatever the old document set up ends.
  std::function<void(const std::string& label)> web_view_reset;
  // The largest request body passed on; a larger one is answered with status 413.
  std::size_t max_body_bytes = 0;
  // The windows' icon: four bytes (red, green, blue, alpha) per pixel, rows top to bottom, alive for
  // the whole process. None when null.
  const std::uint8_t* icon_pixels = nullptr;
  int icon_width = 0;
  int icon_height = 0;
  // Where the web views keep their storage and caches between runs; empty: nothing is kept.
  std::string data_folder;
  std::string cache_folder;
};

// The module's side. GTK starts on the thread that creates the host (the GTK thread), which must
// also be the one that calls `run`; windows may be opened there before `run`. `quit`, `post`,
// `on_main_thread` and `engine_version` may be called on any thread, everything else only on the
// GTK thread.
class Host {
 public:
  virtual ~Host() = default;

  // Runs the GTK loop until `quit`. Returns 0, or 1 with `error` set when called on another thread
  // than the GTK thread. A host runs once, and one host exists per process.
  virtual int run(std::string* error) = 0;
  virtual void quit() = 0;
  // Queues `task` for the GTK thread. False once the host has stopped: the task is destroyed
  // unrun. Tasks queued before `run` starts wait for it.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // The web engine's version, e.g. "2.50.6".
  virtual std::string engine_version() const = 0;

  // The label is free and valid (the caller checks); an error text on failure.
  virtual std::optional<std::string> open_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> labels() const = 0;
  // False when no window has the label.
  virtual bool close(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool show(const std::string& label) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool toggle_maximize(const std::string& label) = 0;
  virtual std::optional<WindowState> state(const std::string& label) const = 0;
  // Starts a move drag from the last pointer press on the window's web view; an error text when
  // there is no window or no press.
  virtual std::optional<std::string> start_dragging(const std::string& label) = 0;
  // In the page's own world; dropped when there is no window.
  virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
  // `body` of an async function, in the module's own script world, once the window's first load has
  // finished. `done(true, json)` with the value as JSON text, or `done(false, error)`; on the GTK
  // thread.
  virtual void call_async_function(const std::string& label, const std::string& body,
                                   std::function<void(bool ok, std::string text)> done) = 0;
};

// The entry point: starts GTK on the calling thread and makes the host; null with `error` set when
// the module is of another interface level or no X display can be opened.
using CreateFunction = Host* (*)(int abi, const Services* services, std::string* error);

}  // namespace tova::gui
