// Loading the GTK/WebKit module (libtovaline_gui.so) and the window host over it. Only the runs
// that show windows load the module; everything else uses the in-memory twin.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dialog_host.h"
#include "platform/drop_paths.h"
#include "platform/gui_module.h"
#include "platform/held_for_handler.h"
#include "platform/tray_host.h"
#include "platform/window_host.h"

namespace tova {

struct Image;
struct GuiHostOptions;
class GuiDropSource;

// The event a page hears of drags of files over its window and of their drops (FileDragNotice in
// gui_loader.cpp): {"phase":"over"} and {"phase":"left"}, then {"phase":"dropped","paths":[...]}
// once the program has heard of the drop (set_files_dropped_handler), or with "error" in place of
// "paths" when the drop names a file that is not on this machine. The engine shows a page neither
// the files nor the URIs of a drop from another program.
inline constexpr const char* kFileDragEvent = "file-drag";

// libtovaline_gui.so in the folder of the running executable.
std::string default_gui_module_path();

// The windows, and the tray with the windows' accelerators, of the GTK module.
class GuiWindowHost final : public WindowHost, public TrayHost {
 public:
  ~GuiWindowHost() override;

  bool shows_windows() const override { return true; }
  Status<> open_window(const WindowOpenRequest& request) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  Status<> close(std::string_view label) override;
  Status<> hide(std::string_view label) override;
  Status<> show(std::string_view label) override;
  Status<> minimize(std::string_view label) override;
  Status<> toggle_maximize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Status<> start_dragging(std::string_view label) override;
  Status<> unminimize(std::string_view label) override;
  Status<> focus(std::string_view label) override;
  Status<> set_keep_above(std::string_view label, bool above) override;
  Status<> show_behind(std::string_view label) override;
  Status<> center(std::string_view label) override;
  // Off the GTK thread these two queue and return at once.
  void evaluate_script(std::string_view label, std::string script) override;
  void call_async_function(std::string_view label, std::string body,
                           std::function<void(Result<json::Value>)> done) override;
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  std::optional<std::string> engine_version() const override;
  void set_close_request_handler(std::function<bool(const std::string& label)> handler) override;
  void set_web_view_reset_handler(std::function<void(const std::string& label)> handler) override;
  void set_focus_handler(std::function<void(const std::string& label)> handler) override;
  // Loads reported before the first handler are told to it when it is set (on the GTK thread).
  void set_page_load_handler(std::function<void(const std::string& label, bool finished)> handler) override;
  Status<> request_close(std::string_view label) override;
  void set_window_destroyed_handler(std::function<void(const std::string& label)> handler) override;
  Result<double> scale_factor(std::string_view label) const override;
  Result<PixelRect> geometry(std::string_view label) const override;
  Status<> set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status<> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  Status<> set_size_points(std::string_view label, double width, double height) override;
  Result<std::optional<MonitorInfo>> monitor_of(std::string_view label) const override;
  Result<std::optional<MonitorInfo>> primary_monitor() const override;
  Status<> set_focusable(std::string_view label, bool focusable) override;
  Status<> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status<> lower(std::string_view label) override;
  Result<std::uint32_t> native_window_number(std::string_view label) const override;
  Status<> set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame> frame) override;

  // The tray: the icon's PNG file must be named "<name>.png".
  Status<> create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item) override;
  bool has_tray() const override;
  Status<> set_item_label(std::string_view id, std::string_view label) override;
  Status<> set_item_checked(std::string_view id, bool checked) override;
  Result<bool> item_checked(std::string_view id) const override;
  Status<> set_item_enabled(std::string_view id, bool enabled) override;
  Status<> install_accelerators(std::string_view window_label, const std::vector<WindowAccelerator>& accelerators,
                                std::function<void(const std::string& id)> on_activate) override;
  Status<> choose_item(std::string_view id) override;
  Status<> show_sign(std::string_view text, std::chrono::milliseconds duration) override;
  Result<TrayLook> look() const override;

  // Native dialogs over these windows, shown on the GTK thread.
  std::shared_ptr<DialogHost> dialogs();
  // Set before run(): told of a link a page wants opened outside.
  void set_open_link_handler(std::function<void(const std::string& label, const std::string& uri)> handler);
  // The last drop of files on any of these web views, read on the GTK loop; a stopping shell once
  // this host has stopped or is gone.
  std::shared_ptr<DropSource> drop_source();
  // Set before run(): told on the GTK thread of each drop of files, with the drop's URI list.
  void set_files_dropped_handler(
      std::function<void(const std::string& label, const std::vector<std::string>& uris)> handler);

  // Runs GTK until quit(), on the thread that loaded the module.
  Status<> run();
  // Any thread.
  void quit();

  // Set before run(): how a page's requests to the application's origin are answered.
  void set_asset_server(std::function<gui::HttpReply(const std::string& path)> serve);
  // Calls made before the first handler wait for it and go to it when it is set (on the GTK thread).
  void set_ipc_handler(std::function<void(gui::IpcRequest, std::function<void(gui::HttpReply)>)> handler);

 private:
  friend Result<std::unique_ptr<GuiWindowHost>> load_gui_host(const GuiHostOptions& options);
  GuiWindowHost() = default;
  gui::Services services(const GuiHostOptions& options);
  // Runs `work` on the GTK thread and gives its result; `if_stopped` when the host has stopped.
  template <typename R>
  R on_gtk(std::function<R()> work, R if_stopped) const;
  Status<> act(std::string_view label, bool (gui::Host::*action)(const std::string&));
  Result<bool> query(std::string_view label, bool gui::WindowState::*flag) const;

  std::unique_ptr<gui::Host> host_;
  std::atomic<bool> has_tray_{false};
  mutable std::mutex hooks_mutex_;
  std::function<gui::HttpReply(const std::string&)> serve_;
  std::function<bool(const std::string&)> close_requested_;
  std::function<void(const std::string&)> web_view_reset_;
  std::function<void(const std::string&)> focus_gained_;
  HeldForHandler<gui::IpcRequest, std::function<void(gui::HttpReply)>> calls_;
  HeldForHandler<std::string, bool> page_loads_;
  std::function<void(const std::string&, const std::string&)> open_link_;
  std::function<void(const std::string&)> destroyed_;
  std::function<void(const std::string&, const std::vector<std::string>&)> files_dropped_;
  std::shared_ptr<GuiDropSource> drops_;
};

// A blocking alert with `message` in plain text, from the GUI module, when a display can be opened;
// false when it cannot be shown (the caller has written the message to standard error already).
bool show_gui_alert(const std::string& title, const std::string& message,
                    const std::string& module_path = default_gui_module_path());


struct GuiHostOptions {
  std::string module_path = default_gui_module_path();
  // Every window's icon; its pixels live as long as the process.
  const Image* icon = nullptr;
  // Where the web views keep their storage and caches between runs; empty: nothing is kept.
  std::string data_folder;
  std::string cache_folder;
};

// Loads the module and starts GTK on the calling thread, which must then call run(). Errors name
// the module when it is missing or broken, and the display when none can be opened. One host per
// process: the module stays loaded for the rest of it.
Result<std::unique_ptr<GuiWindowHost>> load_gui_host(const GuiHostOptions& options = {});

// The web views' folders for storage and caches: $XDG_DATA_HOME/<id>/webview and
// $XDG_CACHE_HOME/<id>/webview, or under ~/.local/share and ~/.cache when those are unset or not
// absolute. Nothing when there is no home folder.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> web_view_folders();

}  // namespace tova
