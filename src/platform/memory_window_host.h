// The in-memory twin of the window host: windows as records, for the runs without a display
// (invoke, the headless bridge) and for tests. Every operation runs in place on the calling thread.
#pragma once

#include <mutex>
#include <map>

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

  mutable std::mutex mutex_;
  std::map<std::string, MemoryWindow, std::less<>> windows_;
  std::function<bool(const std::string&)> close_requested_;
  std::function<void(const std::string&)> web_view_reset_;
  std::function<void(const std::string&)> focus_gained_;
  std::function<void(const std::string&, bool)> page_loaded_;
};

}  // namespace tova
