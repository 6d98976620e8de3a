#include "platform/plugins.h"

#include <fmt/format.h>

#include "app_config/app_context.h"
#include "core/events.h"
#include "core/json_record.h"
#include "platform/page_scripts.h"

namespace tova {

// Named rather than anonymous: CorePlugins' own state holds these types.
namespace core_plugin_parts {

enum class EventTargetKind { Any, WebviewWindow };

const json::Enum<EventTargetKind>& describe(json::Tag<EventTargetKind>) {
  static const auto& e = json::describe_enum<EventTargetKind>(
      {{"Any", EventTargetKind::Any}, {"WebviewWindow", EventTargetKind::WebviewWindow}});
  return e;
}

struct EventTarget {
  EventTargetKind kind = EventTargetKind::Any;
  std::optional<std::string> label;
};

const json::Record<EventTarget>& describe(json::Tag<EventTarget>) {
  static const auto& r = json::describe_record<EventTarget>("EventTarget", [](auto& r) {
    r.field("kind", &EventTarget::kind).required();
    r.field("label", &EventTarget::label).omit_empty();
  });
  return r;
}

// A target is also accepted as a bare label.
Status<> read_event_target(const json::Value& v, EventTarget& out) {
  if (v.is_string()) {
    out = EventTarget{EventTargetKind::WebviewWindow, v.as_string()};
    return ok_status();
  }
  auto r = json::decode<EventTarget>(v);
  if (!r) return err(std::move(r).error());
  if (r->kind == EventTargetKind::WebviewWindow && !r->label) return err(std::string("missing field `label`"));
  out = std::move(r).value();
  return ok_status();
}

struct ListenArgs {
  std::string event;
  EventTarget target;
  std::uint64_t handler = 0;
};

const json::Record<ListenArgs>& describe(json::Tag<ListenArgs>) {
  static const auto& r = json::describe_record<ListenArgs>("ListenArgs", [](auto& r) {
    r.field("event", &ListenArgs::event).required();
    r.field("target", &ListenArgs::target).read_with(read_event_target);
    r.field("handler", &ListenArgs::handler).required();
  });
  return r;
}

struct UnlistenArgs {
  std::string event;
  std::uint64_t event_id = 0;
};

const json::Record<UnlistenArgs>& describe(json::Tag<UnlistenArgs>) {
  static const auto& r = json::describe_record<UnlistenArgs>("UnlistenArgs", [](auto& r) {
    r.field("event", &UnlistenArgs::event).required();
    r.field("eventId", &UnlistenArgs::event_id).required();
  });
  return r;
}

struct WindowArgs {
  std::optional<std::string> label;
};

const json::Record<WindowArgs>& describe(json::Tag<WindowArgs>) {
  static const auto& r = json::describe_record<WindowArgs>("WindowArgs", [](auto& r) {
    r.field("label", &WindowArgs::label);
  });
  return r;
}

struct PathArgs {
  std::string path;
};

const json::Record<PathArgs>& describe(json::Tag<PathArgs>) {
  static const auto& r = json::describe_record<PathArgs>("PathArgs", [](auto& r) {
    r.field("path", &PathArgs::path).required();
  });
  return r;
}

// The argument object of a plug-in call, by its description.
template <typename T>
Result<T, CommandError> plugin_args_of(const PluginCall& call) {
  if (!std::holds_alternative<json::Value>(call.body))
    return err(CommandError(fmt::format("invalid args for command {}: expected a JSON object, not bytes", call.key)));
  auto r = json::decode<T>(std::get<json::Value>(call.body));
  if (!r) return err(CommandError(fmt::format("invalid args for command {}: {}", call.key, r.error())));
  return std::move(r).value();
}

// The window a window command acts on: the one named, else the caller's.
Result<std::string, CommandError> target_window(const PluginCall& call) {
  auto a = plugin_args_of<WindowArgs>(call);
  if (!a) return err(std::move(a).error());
  return a->label ? *a->label : call.window_label;
}

CommandResult from_status(Status<> s) {
  if (!s) return err(CommandError(std::move(s).error()));
  return Reply(json::Value(nullptr));
}

CommandResult from_bool(Result<bool> r) {
  if (!r) return err(CommandError(std::move(r).error()));
  return Reply(json::Value(*r));
}

// The folder part of a path, read lexically: "/a/b" → "/a", "/a" → "/", "a" → "". The root and the
// empty path have none.
Result<std::string> parent_folder(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return err(fmt::format("{:?} has no parent folder", path));
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

using SyncPlugin = std::function<CommandResult(const PluginCall&)>;

PluginHandler sync_plugin(SyncPlugin body) {
  return [body = std::move(body)](PluginCall call, PluginReply reply) { reply(body(call)); };
}

struct Subscription {
  std::string event;
  EventTarget target;
  std::uint64_t handler = 0;
  std::uint64_t id = 0;
};

}  // namespace core_plugin_parts
using namespace core_plugin_parts;

struct CorePlugins::Subscriptions {
  std::mutex mutex;
  std::map<std::string, std::vector<Subscription>, std::less<>> by_web_view;
  std::uint64_t next_id = 1;
  WindowHost* windows = nullptr;  // null once detached

  // Runs under the lock: evaluate_script only queues or records, and detach() waits for it.
  void deliver(std::string_view event, const json::Value& payload, std::string_view target) {
    std::lock_guard lock(mutex);
    if (!windows) return;
    for (const auto& [webview, subs] : by_web_view) {
      if (!target.empty() && webview != target) continue;
      for (const auto& s : subs) {
        if (s.event != event) continue;
        if (!target.empty() && s.target.kind == EventTargetKind::WebviewWindow && s.target.label != target) continue;
        windows->evaluate_script(webview, event_delivery_script(s.handler, event, s.id, payload));
      }
    }
  }
};

AppIdentity app_identity(const AppContext& context) {
  const ShellConfig& c = context.config;
  return AppIdentity{c.display_name.value_or(context.package_identity.name),
                     c.version_text.value_or(context.package_identity.version.to_string()), c.app_identifier};
}

std::string plugin_not_supported_text(std::string_view key) {
  return fmt::format("{} is not supported on this platform", key);
}

CorePlugins::CorePlugins(WindowHost& windows, AppIdentity app)
    : windows_(windows), app_(std::move(app)), subscriptions_(std::make_shared<Subscriptions>()) {
  WindowHost* w = &windows_;
  auto window_query = [w](Result<bool> (WindowHost::*query)(std::string_view) const) {
    return sync_plugin([w, query](const PluginCall& call) -> CommandResult {
      auto label = target_window(call);
      if (!label) return err(std::move(label).error());
      return from_bool((w->*query)(*label));
    });
  };
  auto window_action = [w](Status<> (WindowHost::*action)(std::string_view)) {
    return sync_plugin([w, action](const PluginCall& call) -> CommandResult {
      auto label = target_window(call);
      if (!label) return err(std::move(label).error());
      return from_status((w->*action)(*label));
    });
  };
  handlers_["plugin:window|is_visible"] = window_query(&WindowHost::is_visible);
  handlers_["plugin:window|is_minimized"] = window_query(&WindowHost::is_minimized);
  handlers_["plugin:window|is_focused"] = window_query(&WindowHost::is_focused);
  handlers_["plugin:window|is_maximized"] = window_query(&WindowHost::is_maximized);
  handlers_["plugin:window|hide"] = window_action(&WindowHost::hide);
  handlers_["plugin:window|show"] = window_action(&WindowHost::show);
  handlers_["plugin:window|minimize"] = window_action(&WindowHost::minimize);
  handlers_["plugin:window|toggle_maximize"] = window_action(&WindowHost::toggle_maximize);
  handlers_["plugin:window|internal_toggle_maximize"] = window_action(&WindowHost::toggle_maximize);
  handlers_["plugin:window|start_dragging"] = window_action(&WindowHost::start_dragging);

  auto text = [](std::string value) {
    return sync_plugin([value = std::move(value)](const PluginCall&) -> CommandResult { return Reply(json::Value(value)); });
  };
  handlers_["plugin:app|name"] = text(app_.name);
  handlers_["plugin:app|version"] = text(app_.version);
  handlers_["plugin:app|identifier"] = text(app_.identifier);
  handlers_["plugin:app|shell_version"] = sync_plugin([w](const PluginCall& call) -> CommandResult {
    auto version = w->engine_version();
    if (!version) return err(CommandError(plugin_not_supported_text(call.key)));
    return Reply(json::Value(*version));
  });

  handlers_["plugin:path|dirname"] = sync_plugin([](const PluginCall& call) -> CommandResult {
    auto a = plugin_args_of<PathArgs>(call);
    if (!a) return err(std::move(a).error());
    auto parent = parent_folder(a->path);
    if (!parent) return err(CommandError(std::move(parent).error()));
    return Reply(json::Value(*parent));
  });

  handlers_["plugin:event|listen"] = sync_plugin([this](const PluginCall& call) { return listen(call); });
  handlers_["plugin:event|unlisten"] = sync_plugin([this](const PluginCall& call) { return unlisten(call); });
}

CorePlugins::~CorePlugins() { detach(); }

void CorePlugins::register_command(std::string key, PluginHandler handler) {
  handlers_[std::move(key)] = std::move(handler);
}

void CorePlugins::call(PluginCall call, PluginReply reply) {
  auto it = handlers_.find(call.key);
  if (it == handlers_.end()) return reply(err(CommandError(plugin_not_supported_text(call.key))));
  it->second(std::move(call), std::move(reply));
}

CommandResult CorePlugins::listen(const PluginCall& call) {
  auto a = plugin_args_of<ListenArgs>(call);
  if (!a) return err(std::move(a).error());
  std::lock_guard lock(subscriptions_->mutex);
  std::uint64_t id = subscriptions_->next_id++;
  subscriptions_->by_web_view[call.webview_label].push_back(
      Subscription{std::move(a->event), std::move(a->target), a->handler, id});
  return Reply(json::Value(id));
}

CommandResult CorePlugins::unlisten(const PluginCall& call) {
  auto a = plugin_args_of<UnlistenArgs>(call);
  if (!a) return err(std::move(a).error());
  std::lock_guard lock(subscriptions_->mutex);
  auto& all = subscriptions_->by_web_view;
  auto it = all.find(call.webview_label);
  if (it != all.end()) {
    // An id already gone (a page taken down after a reload) is no error.
    std::erase_if(it->second, [&](const Subscription& s) { return s.id == a->event_id && s.event == a->event; });
    if (it->second.empty()) all.erase(it);
  }
  return Reply(json::Value(nullptr));
}

void CorePlugins::attach(EventEmitter& emitter) {
  detach();
  {
    std::lock_guard lock(subscriptions_->mutex);
    subscriptions_->windows = &windows_;
  }
  emitter_ = &emitter;
  listener_id_ = emitter.add_listener(
      [subs = subscriptions_](std::string_view name, const json::Value& payload, std::string_view target) {
        subs->deliver(name, payload, target);
      });
}

void CorePlugins::detach() {
  if (!emitter_) return;
  emitter_->remove_listener(listener_id_);
  emitter_ = nullptr;
  std::lock_guard lock(subscriptions_->mutex);
  subscriptions_->windows = nullptr;
}

void CorePlugins::forget_web_view(const std::string& label) {
  std::lock_guard lock(subscriptions_->mutex);
  subscriptions_->by_web_view.erase(label);
}

std::size_t CorePlugins::subscription_count(std::string_view webview_label) const {
  std::lock_guard lock(subscriptions_->mutex);
  auto& all = subscriptions_->by_web_view;
  auto it = all.find(webview_label);
  return it == all.end() ? 0 : it->second.size();
}

}  // namespace tova
