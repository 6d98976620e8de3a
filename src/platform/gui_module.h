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
inline constexpr int kModuleAbi = 9;
inline constexpr const char* kEntryPoint = "tovaline_gui_create";
inline constexpr const char* kModuleFileName = "libtovaline_gui.so";
// A blocking start-up alert before any host exists: `void (const char* title, const char* message)`;
// false when no display can be opened.
inline constexpr const char* kAlertEntryPoint = "tovaline_gui_alert";
using AlertFunction = bool (*)(const char* title, const char* message);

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
  // What the window paints beneath its transparent page (a backdrop) must show through it.
  bool see_through = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;       // focused when shown
  bool focusable = true;   // may take the keyboard focus at all
  bool sticky = false;     // on every workspace
  std::optional<std::string> user_agent;
  // Media may start without a user gesture.
  bool autoplay = false;
};

// Physical pixels of the X screen; the scale is GDK's integer window scale.
struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window's outer top-left corner, inner size and scale.
struct WindowPlacement {
  PixelArea area;
  int scale = 1;
};

struct MonitorArea {
  PixelArea bounds;
  PixelArea work_area;
  int scale = 1;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool maximized = false;
};

// The status icon and its menu.
struct TrayItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string label;
  bool checked = false;
  bool enabled = true;
};

struct TrayDescription {
  std::string id;
  std::string title;
  std::string icon_folder;  // holds the icon file
  std::string icon_name;    // its name without ".png"
  std::vector<TrayItem> items;
  std::string secondary_item;  // chosen by a middle click on the icon; empty: none
};

// What the icon shows now: its tooltip (empty: none) and whether it is in its attention state.
struct TrayLook {
  std::string tooltip;
  bool attention = false;
};

// A message dialog over a window (or none): plain text, never markup.
struct MessageDialogSpec {
  std::string parent_label;  // empty or unknown: no parent
  std::string title;
  std::string message;
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
  std::vector<std::string> buttons;  // in order; at least one
};

// A file chooser: open (one or several files, or a folder) or save.
struct FileDialogSpec {
  std::string parent_label;
  std::string title;
  bool save = false;
  bool multiple = false;
  bool directory = false;
  bool can_create_directories = false;
  std::string default_path;  // empty: none
  // Filters: a name and its extensions without the dot.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// The URI list (text/uri-list) of the last drop of files on a web view.
struct DropList {
  bool stopped = false;   // the host has stopped: nothing was read
  bool has_list = false;  // false: nothing dropped yet, or the last drop carried no URI list
  std::vector<std::string> uris;
};

// A window's keyboard accelerator in GTK's form ("<Control>q").
struct KeyBinding {
  std::string id;
  std::string accelerator;
};

// The program's side. Every function is called on the GTK thread.
struct Services {
  // GET of an address of the application's origin: `path` is the URL's path, percent-encoded.
  std::function<HttpReply(const std::string& path)> serve_asset;
  // The pages asked for files or made calls, and then nothing for a second: what serving a burst
  // of them kept may go.
  std::function<void()> requests_quiet;
  // A call from a page. `done` receives the reply exactly once, on any thread.
  std::function<void(IpcRequest request, std::function<void(HttpReply)> done)> call;
  // A window event for the program's event emitter (payload as compact JSON).
  std::function<void(const std::string& event, const std::string& payload_json, const std::string& target)> emit;
  // The user asked to close the window; true lets it close. Unset: it closes.
  std::function<bool(const std::string& label)> close_requested;
  // A web view starts a new document or goes away: whatever the old document set up ends.
  std::function<void(const std::string& label)> web_view_reset;
  // A window gained the keyboard focus.
  std::function<void(const std::string& label)> focus_gained;
  // A link the page wants opened outside (a new window, or a click with Ctrl or Shift).
  std::function<void(const std::string& label, const std::string& uri)> open_link;
  // A page load of a web view started (finished false) or finished (finished true).
  std::function<void(const std::string& label, bool finished)> page_load;
  // A window is gone, however it went.
  std::function<void(const std::string& label)> window_destroyed;
  // Files were dropped on a web view: the drop's URI list, in order.
  std::function<void(const std::string& label, const std::vector<std::string>& uris)> files_dropped;
  // A drag that carries files came over a web view (true) or left it, by leaving or by its drop
  // (false). A page is told none of it by the engine, which shows it neither the files nor their
  // URIs.
  std::function<void(const std::string& label, bool over)> file_drag;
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
// `on_main_thread`, `engine_version` and `read_last_drop` may be called on any thread, everything
// else only on the GTK thread.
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
  // Reads the last drop's URI list on the GTK loop (g_main_context_invoke); `done` is called once,
  // on the GTK thread, or with `stopped` on any thread when the host stops first. Any thread.
  virtual void read_last_drop(std::function<void(DropList)> done) = 0;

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
  // False when no window has the label.
  virtual bool unminimize(const std::string& label) = 0;
  // Raises the window and gives it the keyboard focus.
  virtual bool focus(const std::string& label) = 0;
  virtual bool set_keep_above(const std::string& label, bool above) = 0;
  // Shows the window behind all others, without focusing it.
  virtual bool show_behind(const std::string& label) = 0;
  // Centres the window on its monitor.
  virtual bool center(const std::string& label) = 0;
  // In the page's own world; dropped when there is no window.
  virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
  // `body` of an async function, in the module's own script world, once the window's first load has
  // finished. `done(true, json)` with the value as JSON text, or `done(false, error)`; on the GTK
  // thread.
  virtual void call_async_function(const std::string& label, const std::string& body,
                                   std::function<void(bool ok, std::string text)> done) = 0;

  // The tray, once per process: an error text when it exists already or cannot be made. `on_item`
  // hears each chosen item on the GTK thread, a check item's mark already flipped.
  virtual std::optional<std::string> create_tray(const TrayDescription& tray,
                                                 std::function<void(const std::string& id)> on_item) = 0;
  // False when there is no tray or no such item (or, for the marks, no such check item). A mark set
  // here does not reach `on_item`.
  virtual bool set_tray_item_label(const std::string& id, const std::string& label) = 0;
  virtual bool set_tray_item_checked(const std::string& id, bool checked) = 0;
  virtual std::optional<bool> tray_item_checked(const std::string& id) const = 0;
  virtual bool set_tray_item_enabled(const std::string& id, bool enabled) = 0;
  // Replaces the accelerators set on the window before; an error text when there is no window or an
  // accelerator does not parse (then nothing changes). `on_activate` hears the id, on the GTK thread.
  virtual std::optional<std::string> set_window_accelerators(const std::string& label,
                                                             const std::vector<KeyBinding>& bindings,
                                                             std::function<void(const std::string& id)> on_activate) = 0;
  // Asks the window to close as the window manager does: the close-request handler decides.
  virtual bool request_close(const std::string& label) = 0;
  // Chooses a tray item as a click does (a check item flips first); false for a missing, disabled
  // or unknown item.
  virtual bool choose_tray_item(const std::string& id) = 0;
  // A short sign on the icon: for `duration_ms` its tooltip says `text` and it shows its attention
  // state, then both go back; a sign meanwhile replaces the one showing. False without a tray.
  virtual bool show_tray_sign(const std::string& text, int duration_ms) = 0;
  // Nothing without a tray.
  virtual std::optional<TrayLook> tray_look() const = 0;
  // Shows the dialog without blocking; `done` receives the chosen button's index, or -1 when the
  // dialog was closed without one.
  virtual void show_message_dialog(const MessageDialogSpec& spec, std::function<void(int)> done) = 0;
  // Shows the chooser without blocking; `done` receives the chosen paths (empty: cancelled).
  virtual void show_file_dialog(const FileDialogSpec& spec, std::function<void(std::vector<std::string>)> done) = 0;

  // Placement in physical pixels; nothing / false when no window has the label.
  virtual std::optional<WindowPlacement> placement(const std::string& label) const = 0;
  virtual bool move_to(const std::string& label, int x, int y) = 0;
  virtual bool resize_to(const std::string& label, int width, int height) = 0;
  // False when no window has the label; `monitor` stays empty when GDK names none.
  virtual bool monitor_of(const std::string& label, std::optional<MonitorArea>* monitor) const = 0;
  virtual std::optional<MonitorArea> primary_monitor() const = 0;
  virtual bool set_focusable(const std::string& label, bool focusable) = 0;
  // An empty input shape lets pointer input through to what lies beneath.
  virtual bool set_pass_through(const std::string& label, bool pass_through) = 0;
  // Lowers the window below all others without activating anything.
  virtual bool lower(const std::string& label) = 0;
  // The XID of the window's top-level X window (realised on demand).
  virtual std::optional<unsigned long> window_number(const std::string& label) = 0;
  // Paints the picture (tight RGBA rows of `width` × 4 bytes; `byte_length` of them readable)
  // beneath the web view, stretched to the window. The failure's text: one of the codes
  // "FROZEN_CAPTURE_PREVIEW_PARENT_UNAVAILABLE", "FROZEN_CAPTURE_BITMAP_LAYOUT_INVALID",
  // "FROZEN_CAPTURE_BITMAP_ALLOCATION_FAILED", or "no window" when no window has the label.
  virtual std::optional<std::string> set_backdrop(const std::string& label, const std::uint8_t* rgba,
                                                  std::size_t byte_length, int width, int height) = 0;
};

// The entry point: starts GTK on the calling thread and makes the host; null with `error` set when
// the module is of another interface level or no X display can be opened.
using CreateFunction = Host* (*)(int abi, const Services* services, std::string* error);

}  // namespace tova::gui
