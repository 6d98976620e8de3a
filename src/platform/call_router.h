// The one path of every call from a page or the bridge: plug-in commands ("plugin:" keys) through
// the access check and then the plug-in, every other name to the command dispatcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.h"

namespace tova {

class AccessAuthority;
class CorePlugins;
class WindowHost;

inline constexpr std::string_view kPluginKeyPrefix = "plugin:";

// The refusal of a call: the access table does not grant the key to the window, the key is no
// plug-in command, the label is outside the label alphabet, or the page is not of the application's
// own origin.
std::string call_not_allowed_text(std::string_view name, std::string_view label);

// Whether an address belongs to the application's own origin ("tovaline://localhost").
bool is_app_origin_url(std::string_view url);

class CallRouter {
 public:
  CallRouter(const AccessAuthority& access, Dispatcher& dispatcher, CorePlugins& plugins, WindowHost& windows);

  // Routes one call; `invocation.reply` receives its one reply. The caller is the web view
  // `invocation.caller.webview_label`, which is also its window's label. `page_url` is the address
  // of the calling page; without one (the bridge) the call counts as one of the application's own
  // pages. Without a channel sink, channel messages go to the calling web view.
  //
  // While real windows exist, plug-in calls and synchronous commands run on the GTK thread: from
  // another thread this posts the call there and returns once it has been dispatched (so one
  // caller's calls keep their order); asynchronous commands run where the dispatcher puts them.
  void route(Invocation invocation, std::optional<std::string> page_url = std::nullopt);

 private:
  void route_here(Invocation invocation, const std::optional<std::string>& page_url);

  const AccessAuthority& access_;
  Dispatcher& dispatcher_;
  CorePlugins& plugins_;
  WindowHost& windows_;
};

}  // namespace tova
