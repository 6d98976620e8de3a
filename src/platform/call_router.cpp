/*
 * Takes each call from a page or the bridge to a plug-in or to the command dispatcher. route
 * chooses the thread and, if the call has to move to the GTK thread, blocks its caller until the
 * call has been dispatched or dropped there. route_here then checks label, origin and, for plug-in
 * keys, the access table before passing the call on; a refusal is sent through the call's own
 * reply.
 */
#include "platform/call_router.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app_config/access_table.h"
#include "app_config/labels.h"
#include "commands/command_table.h"
#include "platform/page_scripts.h"
#include "platform/plugins.h"
#include "platform/window_host.h"

namespace tova {

std::string call_not_allowed_text(std::string_view name, std::string_view label) {
  return fmt::format("{} not allowed on window {}", name, label);
}

bool is_app_origin_url(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  url.remove_prefix(kOrigin.size());
  // The prefix alone is not enough: a remainder of "/page" or nothing passes, while "2/page" or
  // ":8080/" belongs to a longer host name or another port and fails.
  return url.empty() || url[0] == '/' || url[0] == '?' || url[0] == '#';
}

CallRouter::CallRouter(const AccessAuthority& access, Dispatcher& dispatcher, CorePlugins& plugins,
                       WindowHost& windows)
    : access_(access), dispatcher_(dispatcher), plugins_(plugins), windows_(windows) {}

namespace {

// A call handed to the GTK thread. Whoever drops it unrun (a host that has stopped) still answers
// it, and the caller waiting for the hand-over is released either way.
struct HandedOver {
  Invocation invocation;
  std::optional<std::string> page_url;
  bool ran = false;
  std::function<void()> release;
  ~HandedOver() {
    if (!ran && invocation.reply)
      invocation.reply(err(CommandError(fmt::format("{} was not run: the desktop shell has stopped", invocation.name))));
    // Comes after the reply, so a dropped call has been answered before its caller wakes.
    release();
  }
};

}  // namespace

void CallRouter::route(Invocation invocation, std::optional<std::string> page_url) {
  bool on_gtk = !windows_.shows_windows() || windows_.on_main_thread();
  if (!on_gtk) {
    const bool plugin = std::string_view(invocation.name).starts_with(kPluginKeyPrefix);
    const CommandSpec* spec = plugin ? nullptr : find_command(invocation.name);
    // An unknown name stays on this thread too, since it only leads to a not-found reply.
    on_gtk = !plugin && (!spec || spec->runs == CommandRuns::Async);
  }
  if (on_gtk) return route_here(std::move(invocation), page_url);

  struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared, because the waiting caller may wake and return while the releasing thread is still
  // inside notify_all; a latch on this stack would be gone by then.
  auto latch = std::make_shared<Latch>();
  auto call = std::make_shared<HandedOver>();
  call->invocation = std::move(invocation);
  call->page_url = std::move(page_url);
  call->release = [latch] {
    std::lock_guard lock(latch->mutex);
    latch->open = true;
    latch->cv.notify_all();
  };
  // The call is moved in, leaving no reference here. The latch opens in the destructor of
  // HandedOver, so a reference kept by this function would make the wait below endless.
  windows_.run_on_main([this, call = std::move(call)]() mutable {
    // Set before routing, which takes over the duty to answer; the destructor must not reply a
    // second time.
    call->ran = true;
    route_here(std::move(call->invocation), call->page_url);
  });
  std::unique_lock lock(latch->mutex);
  // The condition also covers a release that came before the wait began.
  latch->cv.wait(lock, [&] { return latch->open; });
}

void CallRouter::route_here(Invocation invocation, const std::optional<std::string>& page_url) {
  const std::string label = invocation.caller.webview_label;
  auto refuse = [&] { invocation.reply(err(CommandError(call_not_allowed_text(invocation.name, label)))); };
  if (!is_valid_window_label(label)) return refuse();
  const bool own_origin = !page_url || is_app_origin_url(*page_url);
  const CallOrigin origin = own_origin ? CallOrigin::local() : CallOrigin::remote(*page_url);

  if (!invocation.channel_sink) {
    // The sink may be called after this function returns, so it holds the host's pointer and a
    // copy of the label, nothing local.
    WindowHost* windows = &windows_;
    invocation.channel_sink = [windows, label](std::uint64_t channel, const json::Value& message) {
      windows->evaluate_script(label, channel_delivery_script(channel, message));
    };
  }

  if (std::string_view(invocation.name).starts_with(kPluginKeyPrefix)) {
    // Only what the access table grants to this window runs; a key it does not hold is refused.
    if (!access_.grants_for_call(invocation.name, label, label, origin)) return refuse();
    PluginCall call{invocation.name, std::move(invocation.body), label, label};
    return plugins_.call(std::move(call), std::move(invocation.reply));
  }
  // The application's own commands answer the application's own pages only.
  if (!own_origin) return refuse();
  // Name and reply are copied first, because the invocation is moved away and a false result still
  // has to be answered.
  std::string name = invocation.name;
  auto reply = invocation.reply;
  if (!dispatcher_.dispatch_ipc_command(std::move(invocation))) reply(err(CommandError(command_not_found_text(name))));
}

}  // namespace tova
