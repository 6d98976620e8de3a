/*
 * Turns page paths into addresses under the application's own origin, supplies fallback behaviour
 * for a host that lacks an operation, and carries work over to the thread that owns the windows.
 * The fallbacks mostly answer with an error naming the operation and the label, so a host
 * overrides just what it supports. Command handlers get their host through the shared "app" state,
 * which is empty until a host is attached. A task handed to the main thread and its waiter share
 * one heap slot, and the destruction of the task, not its return, is what ends the wait.
 */
#include "platform/window_host.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "core/clock.h"

namespace tova {

std::string window_not_found_text(std::string_view label) { return fmt::format("window {} not found", label); }

std::string window_label_in_use_text(std::string_view label) {
  return fmt::format("a window labelled {} already exists", label);
}

std::string invalid_window_label_text(std::string_view label) {
  // The debug format quotes and escapes the label, so a space or a line break in it shows up in
  // the message.
  return fmt::format("invalid window label {:?}: a label holds letters, digits, \"-\", \"/\", \":\" and \"_\"",
                     label);
}

std::string window_url_refused_text(std::string_view url) {
  return fmt::format("cannot open {:?} in a window: only pages of the application's own files open there", url);
}

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_url_scheme(std::string_view text) {
  // The cast matters: isalpha and isalnum are undefined for the negative values a plain char can
  // hold.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

Result<std::string> app_page_address(std::string_view url) {
  if (has_url_scheme(url) || url.starts_with("//")) return err(window_url_refused_text(url));
  // At most one leading slash is left here, since "//" was refused above, so "/index.html" and
  // "index.html" give the same address.
  if (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}/{}", kOrigin, url);
}

// The GTK host takes these over; until then the operations report that they are unavailable.
Status<> WindowHost::unminimize(std::string_view label) { return err("unminimize is not available for " + std::string(label)); }
Status<> WindowHost::focus(std::string_view label) { return err("focus is not available for " + std::string(label)); }
Status<> WindowHost::set_keep_above(std::string_view label, bool) {
  return err("keep-above is not available for " + std::string(label));
}
Status<> WindowHost::show_behind(std::string_view label) {
  return err("showing behind is not available for " + std::string(label));
}
Status<> WindowHost::center(std::string_view label) { return err("centring is not available for " + std::string(label)); }
// The default setters discard the handler, so on a host that does not override them it is never
// called.
void WindowHost::set_focus_handler(std::function<void(const std::string&)>) {}
void WindowHost::set_page_load_handler(std::function<void(const std::string&, bool)>) {}
void WindowHost::set_window_destroyed_handler(std::function<void(const std::string&)>) {}

namespace {
// Builds "moving is not available for main" from "moving" and "main".
std::string unavailable(std::string_view what, std::string_view label) {
  return fmt::format("{} is not available for {}", what, label);
}
}  // namespace

Result<double> WindowHost::scale_factor(std::string_view label) const { return err(unavailable("the scale factor", label)); }
Result<PixelRect> WindowHost::geometry(std::string_view label) const { return err(unavailable("the geometry", label)); }
Status<> WindowHost::set_position(std::string_view label, std::int32_t, std::int32_t) {
  return err(unavailable("moving", label));
}
Status<> WindowHost::set_size(std::string_view label, std::uint32_t, std::uint32_t) {
  return err(unavailable("resizing", label));
}
Status<> WindowHost::set_size_points(std::string_view label, double, double) {
  return err(unavailable("resizing", label));
}
Result<std::optional<MonitorInfo>> WindowHost::monitor_of(std::string_view label) const {
  return err(unavailable("the monitor", label));
}
// Unlike monitor_of this succeeds with an empty optional, so callers must handle "no monitor"
// apart from an error.
Result<std::optional<MonitorInfo>> WindowHost::primary_monitor() const { return std::optional<MonitorInfo>(); }
Status<> WindowHost::set_focusable(std::string_view label, bool) { return err(unavailable("focusability", label)); }
Status<> WindowHost::set_ignore_cursor_events(std::string_view label, bool) {
  return err(unavailable("pointer pass-through", label));
}
Status<> WindowHost::lower(std::string_view label) { return err(unavailable("lowering", label)); }
Result<std::uint32_t> WindowHost::native_window_number(std::string_view label) const {
  return err(unavailable("the window number", label));
}
Status<> WindowHost::set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame>) {
  return err(unavailable("a backdrop", label));
}

Result<WindowHost*> shell_window_host(CallContext& ctx) {
  TOVA_TRY(auto windows, ctx.state<ShellWindows>("app"));
  WindowHost* host = windows->host();
  // The null check here means that a successful result always holds a usable pointer, which the
  // caller does not own.
  if (!host) return err(std::string(kMainWindowNotFound));
  return host;
}

MainTaskEnd run_on_main_and_wait(WindowHost& host, std::function<void()> task,
                                 std::optional<std::chrono::nanoseconds> limit) {
  // Queuing from the main thread and then waiting would block the very thread that has to run the
  // task. The limit does not apply to this direct run.
  if (host.on_main_thread()) {
    task();
    return MainTaskEnd::Ran;
  }
  // Held by shared pointer because a task that outlives a timed-out wait still writes here after
  // the waiter has returned.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool ran = false;
  };
  // Tells the waiter when the task is gone, run or destroyed unrun.
  struct Release {
    explicit Release(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    std::shared_ptr<Slot> slot;
    ~Release() {
      std::lock_guard lock(slot->mutex);
      slot->ended = true;
      slot->cv.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  auto release = std::make_shared<Release>(slot);
  // Copies of the queued function share one Release, so the end is signalled when the last copy
  // goes, after `ran` has been set.
  host.run_on_main([task = std::move(task), release, slot]() {
    task();
    std::lock_guard lock(slot->mutex);
    slot->ran = true;
  });
  // While this reference lived, the wait could not end. It must also go before the lock below is
  // taken: if it is the last one, the destructor runs here and locks the same mutex.
  release.reset();

  // A test clock cannot wake a sleeper: under any other clock than the system's the wait re-reads
  // it in short slices.
  std::unique_lock lock(slot->mutex);
  if (!limit) {
    slot->cv.wait(lock, [&slot] { return slot->ended; });
    return slot->ran ? MainTaskEnd::Ran : MainTaskEnd::Dropped;
  }
  const bool system_time = dynamic_cast<const SystemClock*>(&clock()) != nullptr;
  const MonoInstant deadline = clock().monotonic() + *limit;
  while (!slot->ended) {
    const MonoInstant now = clock().monotonic();
    // With a limit of zero, a task that has already ended skips the loop and still reports its
    // real end.
    if (now >= deadline) return MainTaskEnd::TimedOut;
    std::chrono::nanoseconds pause = deadline - now;
    // With one second left on a test clock, the thread sleeps at most 5 ms of real time before
    // looking at that clock again.
    if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
    slot->cv.wait_for(lock, pause);
  }
  return slot->ran ? MainTaskEnd::Ran : MainTaskEnd::Dropped;
}

}  // namespace tova
