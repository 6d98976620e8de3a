// The in-memory twin of the window host: windows as records, for the runs without a display
// (invoke, the headless bridge) and for tests. Every operation runs in place on the calling thread.
#pragma once

#include <mutex>
#include <map>

#include "platform/display_capture.h"
#include "platform/window_host.h"

namespace tova {

// What the twin keeps of one window.
struct MemoryWindow {
  std::string label;
  std::string url;
  std::vector<std::string> document_start_scripts;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool keep_above = false;
  bool behind = false;                    // last shown behind the others
  int centred = 0;                        // center calls
  int drags = 0;                          // start_dragging calls
  std::vector<std::string> evaluated;     // scripts run in the page, in order
  // What a definition asked for at opening.
  std::string title;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool sticky = false;  // on every workspace
  std::optional<double> opened_x, opened_y;  // the position asked for, in points
  // Placement in physical pixels, and the window's input state.
  PixelRect geometry{0, 0, 800, 600};
  double scale_factor = 1.0;
  bool focusable = true;
  bool ignores_cursor = false;
  int lowered = 0;  // lower calls
  std::uint32_t window_number = 0;
  std::shared_ptr<const CapturedFrame> backdrop;
};

class MemoryWindowHost : public WindowHost {
 public:
  bool shows_windows() const override { return false; }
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
  void evaluate_script(std::string_view label, std::string script) override;
  // No page runs here: `done` receives an error at once.
  void call_async_function(std::string_view label, std::string body,
                           std::function<void(Result<json::Value>)> done) override;
  void run_on_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  std::optional<std::string> engine_version() const override { return std::nullopt; }
  void set_close_request_handler(std::function<bool(const std::string& label)> handler) override;
  void set_web_view_reset_handler(std::function<void(const std::string& label)> handler) override;
  void set_focus_handler(std::function<void(const std::string& label)> handler) override;
  void set_page_load_handler(std::function<void(const std::string& label, bool finished)> handler) override;
  void set_window_destroyed_handler(std::function<void(const std::string& label)> handler) override;

  Result<double> scale_factor(std::string_view label) const override;
  Result<PixelRect> geometry(std::string_view label) const override;
  Status<> set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status<> set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  Status<> set_size_points(std::string_view label, double width, double height) override;
  // The monitor overlapping the window most (the first of equals); none without monitors.
  Result<std::optional<MonitorInfo>> monitor_of(std::string_view label) const override;
  Result<std::optional<MonitorInfo>> primary_monitor() const override;
  Status<> set_focusable(std::string_view label, bool focusable) override;
  Status<> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status<> lower(std::string_view label) override;
  Result<std::uint32_t> native_window_number(std::string_view label) const override;
  Status<> set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame> frame) override;

  // The screen the twin pretends: its monitors (none at first) and which is the primary one.
  // A window opened afterwards takes the scale factor of the monitor under its position.
  void set_monitors(std::vector<MonitorInfo> monitors, std::size_t primary = 0);
  // Makes the named operation ("open", "set_position", "set_size", "monitor_of", "set_backdrop",
  // "show", "hide", "set_focusable", "set_ignore_cursor_events", "native_window_number", ...) fail
  // with `text` from now on; an empty text heals it.
  void fail_operation(const std::string& operation, std::string text);

  // The record of an open window.
  std::optional<MemoryWindow> window(std::string_view label) const;
  // As if the user asked to close the window: the close-request handler decides.
  Status<> request_close(std::string_view label) override;
  // As if the web view started a new document.
  void reload(std::string_view label);
  // As if the window gained the focus: marks it focused and tells the focus handler.
  void gain_focus(std::string_view label);
  // As if the web view's page load started or finished.
  void page_load(std::string_view label, bool finished);

 private:
  template <typename F>
  Status<> with_window(std::string_view label, F&& change);
  // The injected failure of `operation`, if any; the caller holds the mutex.
  std::optional<std::string> injected(const std::string& operation) const;
  std::optional<MonitorInfo> monitor_under(const PixelRect& area) const;

  mutable std::mutex mutex_;
  std::map<std::string, MemoryWindow, std::less<>> windows_;
  std::function<bool(const std::string&)> close_requested_;
  std::function<void(const std::string&)> web_view_reset_;
  std::function<void(const std::string&)> focus_gained_;
  std::function<void(const std::string&, bool)> page_loaded_;
  std::function<void(const std::string&)> destroyed_;
  std::vector<MonitorInfo> monitors_;
  std::size_t primary_ = 0;
  std::map<std::string, std::string, std::less<>> failures_;
  std::uint32_t next_window_number_ = 0x0400001;
};

}  // namespace tova
