/*
 * Keeps windows as records in a map keyed by label, so window operations change or read fields and
 * nothing is drawn. Methods that reach the records take one mutex, look the label up and return an
 * error or do nothing when it is absent; many first check for an injected failure. Handlers are
 * copied under the mutex and called after it is released, because the mutex is not recursive and a
 * handler may call back into the host. Monitors supplied by set_monitors decide the scale factor
 * of windows opened later and the answers of the monitor queries.
 */
#include "platform/memory_window_host.h"

#include <algorithm>
#include <cmath>

#include "app_config/labels.h"
#include "app_config/window_definition.h"
#include "platform/page_scripts.h"

namespace tova {

// Shared path of the changing methods: finds the record and runs `change` on it under the mutex.
// The caller must not hold the mutex, and `change` must not call a method that locks it, or the
// thread locks a non-recursive mutex twice.
template <typename F>
Status<> MemoryWindowHost::with_window(std::string_view label, F&& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(window_not_found_text(label));
  change(it->second);
  return ok_status();
}

// Takes no lock itself, so that open_window can check it inside the lock it already holds.
std::optional<std::string> MemoryWindowHost::injected(const std::string& operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Area shared by two rectangles, 0 when they are apart or only touch. For 800x600 at (0,0) and
// 1000x1000 at (500,100), left is 500, right 800, top 100 and bottom 600, giving 300 * 500 =
// 150000. The edges are computed in 64 bits because position plus size can exceed 32 bits.
std::uint64_t overlap(const PixelRect& a, const PixelRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return 0;
  return static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
}

// Rounds halves away from zero: 33 points at scale 1.5 is 49.5, so 50 pixels. The clamp comes
// before the cast because converting an out-of-range double to an integer is undefined.
std::int32_t to_pixels(double points, double scale) {
  return static_cast<std::int32_t>(std::clamp(std::round(points * scale), -2147483648.0, 2147483647.0));
}

// As to_pixels, but for lengths: a negative result becomes 0 instead of wrapping to a huge
// unsigned size.
std::uint32_t to_size(double points, double scale) {
  return static_cast<std::uint32_t>(std::clamp(std::round(points * scale), 0.0, 4294967295.0));
}

}  // namespace

// Reads monitors_ without locking, so the caller holds the mutex. Returns nothing when no monitor
// shares any area with `area`, even if one is close by.
std::optional<MonitorInfo> MemoryWindowHost::monitor_under(const PixelRect& area) const {
  std::optional<MonitorInfo> best;
  std::uint64_t best_overlap = 0;
  PixelRect probe = area;
  // An empty rectangle overlaps nothing, so a window with either side 0 is probed as the single
  // pixel at its top left corner.
  if (probe.width == 0 || probe.height == 0) probe.width = probe.height = 1;
  for (const MonitorInfo& m : monitors_) {
    const std::uint64_t o = overlap(probe, m.bounds);
    // The strict comparison keeps the earlier monitor on a tie and skips monitors with no overlap,
    // since best_overlap starts at 0.
    if (o > best_overlap) {
      best = m;
      best_overlap = o;
    }
  }
  return best;
}

// Validates the request and builds the record before locking, then inserts it only when no failure
// is injected and the label is free. An error therefore leaves the map and the number counter
// unchanged.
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
  // A hidden window never starts focused. With a definition, both focus and focusable must be set;
  // without one, the window opens visible and focused.
  w.focused = w.visible && (!request.definition || (request.definition->focus && request.definition->focusable));
  std::lock_guard lock(mutex_);
  if (auto failure = injected("open")) return err(*failure);
  if (windows_.count(request.label)) return err(window_label_in_use_text(request.label));
  // Without a definition the record keeps its defaults: 800x600 at (0,0) with scale 1.0.
  if (const WindowDefinition* d = request.definition) {
    w.title = d->title;
    w.transparent = d->transparent;
    w.decorations = d->decorations;
    w.resizable = d->resizable;
    w.sticky = d->visible_on_all_workspaces;
    w.focusable = d->focusable;
    w.keep_above = d->always_on_top;
    w.opened_x = d->x;
    w.opened_y = d->y;
    // The position in points places the window on a monitor, whose scale turns points into pixels.
    const PixelRect at{to_pixels(d->x.value_or(0), 1.0), to_pixels(d->y.value_or(0), 1.0), 1, 1};
    if (auto m = monitor_under(at)) w.scale_factor = m->scale_factor;
    // Must follow the scale lookup. On a monitor of scale 1.5, a definition at x 100 with width
    // 400 gives x 150 and width 600. A missing coordinate counts as 0 here, while opened_x and
    // opened_y keep it missing.
    w.geometry = PixelRect{to_pixels(d->x.value_or(0), w.scale_factor), to_pixels(d->y.value_or(0), w.scale_factor),
                           to_size(d->width, w.scale_factor), to_size(d->height, w.scale_factor)};
  }
  // Numbers are handed out in opening order, so closing a window and reopening its label gives a
  // new number.
  w.window_number = next_window_number_++;
  windows_.emplace(request.label, std::move(w));
  return ok_status();
}

bool MemoryWindowHost::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// The map is ordered, so the labels come out sorted, not in opening order.
std::vector<std::string> MemoryWindowHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Erases the record first, then calls the reset handler and after it the destroyed handler. Both
// find the label already gone, and may call back into the host because the lock has ended.
Status<> MemoryWindowHost::close(std::string_view label) {
  std::function<void(const std::string&)> reset;
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(window_not_found_text(label));
    windows_.erase(it);
    reset = web_view_reset_;
    destroyed = destroyed_;
  }
  if (reset) reset(std::string(label));
  if (destroyed) destroyed(std::string(label));
  return ok_status();
}

// An injected failure is reported before the label is looked up, so it wins over the
// window-not-found error. The inner block ends the lock before with_window takes the mutex again.
Status<> MemoryWindowHost::hide(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (auto failure = injected("hide")) return err(*failure);
  }
  return with_window(label, [](MemoryWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

// Brings the window out from behind the others but leaves its minimized and focused flags as they
// are.
Status<> MemoryWindowHost::show(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (auto failure = injected("show")) return err(*failure);
  }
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

// Counterpart of show: the window becomes visible yet gives up focus, and stays marked behind
// until show or focus clears that.
Status<> MemoryWindowHost::show_behind(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.visible = true;
    w.focused = false;
    w.behind = true;
  });
}

// Leaves `visible` alone, so is_visible still answers true for a minimized window that was not
// hidden.
Status<> MemoryWindowHost::minimize(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}

Status<> MemoryWindowHost::toggle_maximize(std::string_view label) {
  return with_window(label, [](MemoryWindow& w) { w.maximized = !w.maximized; });
}

// Like the three queries after it, works on the copy that window() returns, so no lock is held
// while the flag is read.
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

// Has no way to report an error, so a script for an unknown label is dropped.
void MemoryWindowHost::evaluate_script(std::string_view label, std::string script) {
  (void)with_window(label, [&](MemoryWindow& w) { w.evaluated.push_back(std::move(script)); });
}

// Calls `done` exactly once, before returning and outside the lock, with an error either way; the
// text tells an unknown label from a known one.
void MemoryWindowHost::call_async_function(std::string_view label, std::string body,
                                           std::function<void(Result<json::Value>)> done) {
  if (!has_window(label)) return done(err(window_not_found_text(label)));
  done(err(std::string("no page runs in the in-memory window host")));
}

// Replaces the earlier handler; an empty function removes it. This holds for the other handler
// setters too.
void MemoryWindowHost::set_close_request_handler(std::function<bool(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  close_requested_ = std::move(handler);
}

void MemoryWindowHost::set_web_view_reset_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  web_view_reset_ = std::move(handler);
}

// Returns a snapshot: later changes to the window do not show in it, though the backdrop frame is
// shared rather than copied.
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
  // A refusal by the handler is still a success, so an ok status does not prove that the window
  // closed. With no handler set, the window closes directly.
  if (ask && !ask(std::string(label))) return ok_status();
  return close(label);
}

// Clears the flag on every window before setting it on this one, leaving exactly one focused. An
// unknown label changes nothing and tells nobody.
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

// Changes no record; it only passes the event on for an open window.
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

// Calls the same handler as close, but the window stays open and its record, including the
// evaluated scripts, is kept.
void MemoryWindowHost::reload(std::string_view label) {
  std::function<void(const std::string&)> reset;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return;
    reset = web_view_reset_;
  }
  if (reset) reset(std::string(label));
}

void MemoryWindowHost::set_window_destroyed_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  destroyed_ = std::move(handler);
}

namespace {
// Runs `read` on the window under the mutex unless the operation was made to fail.
template <typename T, typename Map, typename Read>
Result<T> read_window(std::mutex& mutex, const Map& windows, std::string_view label, Read read) {
  // Serves the const getters, which cannot use the non-const with_window. The value is copied out
  // before the lock ends.
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return err(window_not_found_text(label));
  return read(it->second);
}
}  // namespace

// Returns from the enclosing method when the operation has an injected failure. The lock lives
// only inside the do block, so the method can lock again afterwards; the block also makes the
// macro act as one statement.
#define TOVA_TWIN_FAILURE(operation)                      \
  do {                                                     \
    std::lock_guard failure_lock(mutex_);                  \
    if (auto failure = injected(operation)) return err(*failure); \
  } while (0)

Result<double> MemoryWindowHost::scale_factor(std::string_view label) const {
  TOVA_TWIN_FAILURE("scale_factor");
  return read_window<double>(mutex_, windows_, label, [](const MemoryWindow& w) { return w.scale_factor; });
}

Result<PixelRect> MemoryWindowHost::geometry(std::string_view label) const {
  TOVA_TWIN_FAILURE("geometry");
  return read_window<PixelRect>(mutex_, windows_, label, [](const MemoryWindow& w) { return w.geometry; });
}

Status<> MemoryWindowHost::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  TOVA_TWIN_FAILURE("set_position");
  return with_window(label, [x, y](MemoryWindow& w) {
    w.geometry.x = x;
    w.geometry.y = y;
  });
}

Status<> MemoryWindowHost::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  TOVA_TWIN_FAILURE("set_size");
  return with_window(label, [width, height](MemoryWindow& w) {
    w.geometry.width = width;
    w.geometry.height = height;
  });
}

Status<> MemoryWindowHost::set_size_points(std::string_view label, double width, double height) {
  // Shares its failure name with set_size, so one injected text fails both.
  TOVA_TWIN_FAILURE("set_size");
  return with_window(label, [width, height](MemoryWindow& w) {
    // Uses the scale stored in the record: 400.5 points at 1.5 is 600.75, stored as 601.
    w.geometry.width = to_size(width, w.scale_factor);
    w.geometry.height = to_size(height, w.scale_factor);
  });
}

Result<std::optional<MonitorInfo>> MemoryWindowHost::monitor_of(std::string_view label) const {
  TOVA_TWIN_FAILURE("monitor_of");
  // The lock also covers monitor_under, which needs it. An unknown label is an error, while a
  // window outside all monitors is a success holding no monitor.
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(window_not_found_text(label));
  return monitor_under(it->second.geometry);
}

Result<std::optional<MonitorInfo>> MemoryWindowHost::primary_monitor() const {
  TOVA_TWIN_FAILURE("primary_monitor");
  std::lock_guard lock(mutex_);
  // Covers both an empty list and an index past its end, since set_monitors does not check the
  // index.
  if (primary_ >= monitors_.size()) return std::optional<MonitorInfo>();
  return std::optional<MonitorInfo>(monitors_[primary_]);
}

Status<> MemoryWindowHost::set_focusable(std::string_view label, bool focusable) {
  TOVA_TWIN_FAILURE("set_focusable");
  return with_window(label, [focusable](MemoryWindow& w) {
    w.focusable = focusable;
    // Taking focusability away also drops the focus; giving it back does not restore it.
    if (!focusable) w.focused = false;
  });
}

Status<> MemoryWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  TOVA_TWIN_FAILURE("set_ignore_cursor_events");
  return with_window(label, [ignore](MemoryWindow& w) { w.ignores_cursor = ignore; });
}

Status<> MemoryWindowHost::lower(std::string_view label) {
  TOVA_TWIN_FAILURE("lower");
  return with_window(label, [](MemoryWindow& w) {
    ++w.lowered;
    w.behind = true;
  });
}

Result<std::uint32_t> MemoryWindowHost::native_window_number(std::string_view label) const {
  TOVA_TWIN_FAILURE("native_window_number");
  return read_window<std::uint32_t>(mutex_, windows_, label,
                                    [](const MemoryWindow& w) { return w.window_number; });
}

Status<> MemoryWindowHost::set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame> frame) {
  TOVA_TWIN_FAILURE("set_backdrop");
  // Checked before the label lookup, so a null frame cannot be used to clear a backdrop: the
  // earlier one stays.
  if (!frame || frame->width == 0 || frame->height == 0) return err(std::string(kBackdropLayoutInvalid));
  return with_window(label, [&frame](MemoryWindow& w) { w.backdrop = std::move(frame); });
}

#undef TOVA_TWIN_FAILURE

// Windows already open keep their scale factor and geometry; only later monitor queries see the
// new list.
void MemoryWindowHost::set_monitors(std::vector<MonitorInfo> monitors, std::size_t primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

// Names are matched exactly and not validated: one that no method checks is stored without effect.
// Setting a name again replaces its text.
void MemoryWindowHost::fail_operation(const std::string& operation, std::string text) {
  std::lock_guard lock(mutex_);
  if (text.empty())
    failures_.erase(operation);
  else
    failures_[operation] = std::move(text);
}

}  // namespace tova
