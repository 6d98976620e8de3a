#include "core/hook_slot.h"
#include "shell/shortcut_routing.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "commands/managed_state.h"
#include "core/events.h"
#include "core/runtime.h"
#include "platform/window_host.h"
#include "shell/setup.h"
#include "shell/window_control.h"

namespace tova {

namespace {

HookSlot<ShortcutRoutingHooks>& hooks_slot() {
  static HookSlot<ShortcutRoutingHooks> slot;
  return slot;
}
ShortcutRoutingHooks routing_hooks() { return hooks_slot().get(); }

std::int64_t wall_clock_ms(const ShortcutRoutingHooks& hooks) {
  if (hooks.now_ms) return hooks.now_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

void emit_flow_event(const ShortcutRoutingHooks& hooks, std::string_view name) {
  ShortcutFlowTriggered payload;
  payload.target = hooks.frontmost_process_id ? hooks.frontmost_process_id() : 0;
  payload.captured_at = wall_clock_ms(hooks);
  events().emit(name, json::encode(payload));
}

// Leaves the delivery count as it found it, whichever way the handler returns.
struct Delivery {
  ShortcutRegistry& registry;
  ~Delivery() { registry.deliveries_in_progress.fetch_sub(1); }
};

void run_action(StateRegistry& states, Runtime& runtime, WindowHost* windows, const ShortcutRoutingHooks& hooks,
                ShortcutAction action, const std::string& argument) {
  auto capture = [&hooks](ShortcutCaptureRequest request) {
    if (hooks.start_screenshot_capture) hooks.start_screenshot_capture(request);
  };
  switch (action) {
    case ShortcutAction::ScreenshotOutput:
      capture({"region", argument, false});
      break;
    case ShortcutAction::CaptureRegion:
      capture({"region", std::nullopt, false});
      break;
    case ShortcutAction::CaptureAndAnnotate:
      capture({"region", std::nullopt, true});
      break;
    case ShortcutAction::ScrollCaptureManual:
      capture({"scroll_manual", std::nullopt, false});
      break;
    case ShortcutAction::ScrollCaptureAuto:
      capture({"scroll_auto", std::nullopt, false});
      break;
    case ShortcutAction::MergeScreenshotOutput:
      events().emit("screenshot-recording-toggle", json::Value(nullptr));
      break;
    case ShortcutAction::ToggleWindow:
      // Window work belongs to the main loop.
      if (windows) windows->run_on_main([&states, windows] { toggle_main_window_from_shortcut(states, *windows); });
      break;
    case ShortcutAction::ClipboardCollection:
      runtime.spawn_blocking([] { run_clipboard_collection_shortcut_toggle(); });
      break;
    case ShortcutAction::PastedContent:
      emit_flow_event(hooks, "text-paste-shortcut-triggered");
      break;
    case ShortcutAction::FileReference:
      emit_flow_event(hooks, "path-reference-shortcut-triggered");
      break;
  }
}

}  // namespace

const json::Record<ShortcutRecordingCaptured>& describe(json::Tag<ShortcutRecordingCaptured>) {
  using R = ShortcutRecordingCaptured;
  static const auto& r = json::describe_record<R>("ShortcutRecordingCaptured", [](auto& r) {
    r.field("token", &R::token).required();
    r.field("shortcut", &R::shortcut).required();
    r.field("state", &R::state).required();
  });
  return r;
}

const json::Record<ShortcutFlowTriggered>& describe(json::Tag<ShortcutFlowTriggered>) {
  using R = ShortcutFlowTriggered;
  static const auto& r = json::describe_record<R>("ShortcutFlowTriggered", [](auto& r) {
    r.field("target", &R::target).required();
    r.field("capturedAt", &R::captured_at).required();
  });
  return r;
}

void set_shortcut_routing_hooks(ShortcutRoutingHooks hooks) { hooks_slot().set(std::move(hooks)); }

ShortcutRoutingHooks shortcut_routing_hooks() { return routing_hooks(); }

bool fires_on_release(ShortcutAction action) {
  return action == ShortcutAction::MergeScreenshotOutput || action == ShortcutAction::ClipboardCollection;
}

void handle_global_shortcut_event(StateRegistry& states, Runtime& runtime, WindowHost* windows,
                                  const GlobalShortcut& shortcut, bool pressed) {
  auto registry = states.try_get<ShortcutRegistry>();
  if (!registry) return;
  const std::uint64_t counter = registry->change_counter.load();
  if (counter % 2 != 0) return;  // the registrations are being changed
  registry->deliveries_in_progress.fetch_add(1);
  Delivery delivery{*registry};
  if (registry->change_counter.load() != counter) return;

  std::optional<std::pair<ShortcutAction, std::string>> found;
  {
    std::shared_lock table(registry->table_mutex);
    for (const auto& entry : registry->actions) {
      if (entry.shortcut == shortcut) {
        found.emplace(entry.action, entry.argument);
        break;
      }
    }
  }

  const ShortcutRoutingHooks hooks = routing_hooks();
  if (const std::uint64_t token = registry->recording_token.load(); token != 0) {
    if (registry->recording_expiry_ms.load() < wall_clock_ms(hooks)) {
      // An expired recording ends; the cleanup waits for this delivery, so it runs elsewhere.
      runtime.spawn_blocking([&states] { cleanup_shortcut_recording(states); });
      return;
    }
    ShortcutRecordingCaptured payload{std::to_string(token),
                                      hooks.shortcut_text ? hooks.shortcut_text(shortcut) : shortcut.key,
                                      pressed ? "pressed" : "released"};
    events().emit("shortcut-recording-captured", json::encode(payload));
    return;
  }
  if (!found) return;
  if (fires_on_release(found->first) == pressed) return;
  run_action(states, runtime, windows, hooks, found->first, found->second);
}

void toggle_main_window_from_shortcut(StateRegistry& states, WindowHost& windows) {
  auto flags = states.try_get<RuntimeFlags>();
  if (!flags || !flags->main_window_ready.load()) return;
  if (!windows.has_window("main")) return;
  auto yes = [](const Result<bool>& r) { return r && *r; };
  const bool shown = yes(windows.is_visible("main")) && !yes(windows.is_minimized("main")) &&
                     yes(windows.is_focused("main"));
  if (shown) {
    if (auto hidden = windows.hide("main"); !hidden)
      std::fprintf(stderr, "Failed to hide the main window from its shortcut: Failed to hide the main window: %s\n",
                   hidden.error().c_str());
    return;
  }
  if (auto restored = restore_main_window(windows); !restored)
    std::fprintf(stderr, "Failed to restore the main window from its shortcut: %s\n", restored.error().c_str());
}

void run_clipboard_collection_shortcut_toggle() {
  const ShortcutRoutingHooks hooks = routing_hooks();
  ClipboardToggleFailure failure;
  if (hooks.toggle_clipboard_collection) {
    auto toggled = hooks.toggle_clipboard_collection();
    if (toggled) return;
    failure = toggled.error();
  } else {
    failure.text = "clipboard collection is not available";
  }
  events().emit("clipboard-collection-toggle-failed", json::Value(nullptr));
  events().emit("clipboard-collection-shortcut-toggle-failed",
                json::Value(failure.code == ClipboardToggleFailure::Code::NoTypes ? "no_types" : "save_failed"));
}

}  // namespace tova
