#include "platform/memory_window_host.h"

#include "app_config/labels.h"
#include "app_config/window_definition.h"
#include "platform/page_scripts.h"

namespace tova {

template <typename F>
Status<> MemoryWindowHost::with_window(std::string_view label, F&& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(window_not_found_text(label));
  change(it->second);
  return ok_status();
}

Status<> MemoryWindowHost::open_window(const WindowOpenRequest& request) {
  if (!is_valid_window_label(request.label)) return err(invalid_window_label_text(request.label));
  auto address = app_page_address(request.url);
  if (!address) return err(std::move(address).error());
  MemoryWindow w;
  w.label = request.label;
  w.url = std::move(address).value();
  w.document_start_scripts = document_start_scripts(request.label, request.init_script);
  w.visible = request.definition ? request.definition->visible : true;
  w.maximized = request.definition ? request.definition->maximized : false;
  w.focused = w.visible;
  std::lock_guard lock(mutex_);
  if (windows_.count(request.label)) return err(window_label_in_use_text(request.label));
  windows_.emplace(request.label, std::move(w));
  return ok_status();
}

bool MemoryWindowHost::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> MemoryWindowHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status<> MemoryWindowHost::close(std::string_view label) {
  std::function<void(const std::string&)> reset;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(window_not_found_text(label));
    windows_.erase(it);
    reset = web_view_reset_;
  }
  if (reset) reset(std::string(label));
  return ok_status();
}

Status<> MemoryWindowHost::hide(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status<> MemoryWindowHost::show(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.visible = true;
    w.behind = false;
  });
}

Status<> MemoryWindowHost::unminimize(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) { w.minimized = false; });
}

Status<> MemoryWindowHost::focus(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.focused = true;
    w.behind = false;
  });
}

Status<> MemoryWindowHost::set_keep_above(std::string_view label, bool above) {
  return with_window(label, [above](MemoryWindow& w) { w.keep_above = above; });
}

Status<> MemoryWindowHost::show_behind(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.visible = true;
    w.focused = false;
    w.behind = true;
  });
}

Status<> MemoryWindowHost::minimize(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}

Status<> MemoryWindowHost::toggle_maximize(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) { w.maximized = !w.maximized; });
}

Result<bool> MemoryWindowHost::is_visible(std::string_view label) const {
  auto w = window(label);
  if (!w) return err(window_not_found_text(label));
  return w->visible;
}

Result<bool> MemoryWindowHost::is_minimized(std::string_view label) const {
  auto w = window(label);
  if (!w) return err(window_not_found_text(label));
  return w->minimized;
}

Result<bool> MemoryWindowHost::is_focused(std::string_view label) const {
  auto w = window(label);
  if (!w) return err(window_not_found_text(label));
  return w->focused;
}

Result<bool> MemoryWindowHost::is_maximized(std::string_view label) const {
  auto w = window(label);
  if (!w) return err(window_not_found_text(label));
  return w->maximized;
}

Status<> MemoryWindowHost::start_dragging(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) { ++w.drags; });
}

void MemoryWindowHost::evaluate_script(std::string_view label, std::string script) {
  (void)with_window(label, [&](MemoryWindow& w) { w.evaluated.push_back(std::move(script)); });
}

void MemoryWindowHost::call_async_function(std::string_view label, std::string body,
                                           std::function<void(Result<json::Value>)> done) {
  if (!has_window(label)) return done(err(window_not_found_text(label)));
  done(err(std::string("no page runs in the in-memory window host")));
}

void MemoryWindowHost::set_close_request_handler(std::function<bool(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  close_requested_ = std::move(handler);
}

void MemoryWindowHost::set_web_view_reset_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  web_view_reset_ = std::move(handler);
}

std::optional<MemoryWindow> MemoryWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

Status<> MemoryWindowHost::request_close(std::string_view label) {
  std::function<bool(const std::string&)> ask;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return err(window_not_found_text(label));
    ask = close_requested_;
  }
  if (ask && !ask(std::string(label))) return ok_status();
  return close(label);
}

void MemoryWindowHost::gain_focus(std::string_view label) {
  std::function<void(const std::string&)> told;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    for (auto& [name, w] : windows_) w.focused = false;
    it->second.focused = true;
    told = focus_gained_;
  }
  if (told) told(std::string(label));
}

Status<> MemoryWindowHost::center(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) { ++w.centred; });
}

void MemoryWindowHost::page_load(std::string_view label, bool finished) {
  std::function<void(const std::string&, bool)> told;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return;
    told = page_loaded_;
  }
  if (told) told(std::string(label), finished);
}

void MemoryWindowHost::set_page_load_handler(std::function<void(const std::string& label, bool finished)> handler) {
  std::lock_guard lock(mutex_);
  page_loaded_ = std::move(handler);
}

void MemoryWindowHost::set_focus_handler(std::function<void(const std::string& label)> handler) {
  std::lock_guard lock(mutex_);
  focus_gained_ = std::move(handler);
}

void MemoryWindowHost::reload(std::string_view label) {
  std::function<void(const std::string&)> reset;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return;
    reset = web_view_reset_;
  }
  if (reset) reset(std::string(label));
}

}  // namespace tova
