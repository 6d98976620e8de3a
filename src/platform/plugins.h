// The web-view shell's core plug-ins as the pages use them: event subscriptions, the window
// operations, the application's identity and the path helper. The call router runs a plug-in
// command only after the access check has let it through.
//
// Arguments, as the front end's script interface sends them (a JSON object each; "label" absent
// means the calling window):
//   plugin:event|listen      {event: text, target?: {kind: "Any"} | {kind: "WebviewWindow", label}
//                             | label text, handler: number}        → the event id (number)
//   plugin:event|unlisten    {event: text, eventId: number}          → null
//   plugin:window|is_visible, is_minimized, is_focused, is_maximized
//                            {label?}                                → boolean
//   plugin:window|hide, show, minimize, toggle_maximize, internal_toggle_maximize, start_dragging
//                            {label?}                                → null
//   plugin:app|name, version, identifier, shell_version
//                            {}                                      → text
//   plugin:path|dirname      {path: text}                            → text
// A granted key without a handler answers "{key} is not supported on this platform".
//
// Events: an event emitted to every window reaches every subscription of its name; an event emitted
// to a label reaches the subscriptions of its name in the web view of that label whose target is
// Any or that label. A page receives it as
//   __TOVALINE_INTERNALS__.event(handler, {event, id: the subscription's event id, payload}).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "platform/window_host.h"

namespace tova {

class EventEmitter;
struct AppContext;

struct PluginCall {
  std::string key;  // "plugin:window|hide"
  CallBody body;
  std::string window_label;
  std::string webview_label;
};

// Receives the one reply of a plug-in call, on any thread.
using PluginReply = std::function<void(CommandResult)>;
using PluginHandler = std::function<void(PluginCall call, PluginReply reply)>;

// What the app plug-in answers.
struct AppIdentity {
  std::string name;        // "Tovaline"
  std::string version;     // "6.33.0"
  std::string identifier;  // "com.pelkaro.desktop"
};

AppIdentity app_identity(const AppContext& context);

std::string plugin_not_supported_text(std::string_view key);

class CorePlugins {
 public:
  CorePlugins(WindowHost& windows, AppIdentity app);
  ~CorePlugins();
  CorePlugins(const CorePlugins&) = delete;
  CorePlugins& operator=(const CorePlugins&) = delete;

  // Adds the handler of a plug-in command (the feature plug-ins the application shell registers).
  // Set up before calls arrive.
  void register_command(std::string key, PluginHandler handler);

  // Runs one call that the access check has let through.
  void call(PluginCall call, PluginReply reply);

  // Delivers the emitter's events to the subscribed web views until detached (or destroyed). A
  // delivery that has begun finishes before detach() returns.
  void attach(EventEmitter& emitter);
  void detach();

  // Ends the subscriptions of a web view's page (new document, closed window).
  void forget_web_view(const std::string& label);

  // The number of subscriptions a web view holds now.
  std::size_t subscription_count(std::string_view webview_label) const;

 private:
  // Shared with the emitter's listener, which may still be running when this object goes.
  struct Subscriptions;
  CommandResult listen(const PluginCall& call);
  CommandResult unlisten(const PluginCall& call);

  WindowHost& windows_;
  AppIdentity app_;
  std::map<std::string, PluginHandler, std::less<>> handlers_;
  std::shared_ptr<Subscriptions> subscriptions_;
  EventEmitter* emitter_ = nullptr;
  int listener_id_ = 0;
};

}  // namespace tova
