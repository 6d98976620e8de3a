/*
 * Decides what a press or release of a global shortcut leads to. An event must first be admitted
 * by the registry, then goes either to a running recording or, through its binding, to run_action.
 * Window work is handed to the main loop and the clipboard toggle to the blocking pool, so the
 * event handler does not wait for them. Subsystems are reached through hooks kept in one slot;
 * each event works on its own copy, so replacing the hooks does not affect an event halfway
 * through.
 */
#include "core/hook_slot.h"
#include "shell/shortcut_routing.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "commands/managed_state.h"
#include "core/events.h"
#include "core/runtime.h"
#include "global_shortcuts/registry.h"
#include "platform/global_shortcuts.h"
#include "platform/window_host.h"
#include "shell/setup.h"
#include "shell/window_control.h"

namespace tova {

namespace {

// Built on first use, so hooks can be set without depending on the initialisation order of other
// statics.
HookSlot<ShortcutRoutingHooks>& routing_hooks_slot() {
  static HookSlot<ShortcutRoutingHooks> slot;
  return slot;
}
ShortcutRoutingHooks routing_hooks() { return routing_hooks_slot().get(); }

// A system clock set before 1970 gives 0, but a hook's value passes through unchanged and may be
// negative.
std::int64_t wall_clock_ms(const ShortcutRoutingHooks& hooks) {
  if (hooks.now_ms) return hooks.now_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// The process in front is read before the event goes out, because the page's reaction may change
// which one that is.
void emit_flow_event(const ShortcutRoutingHooks& hooks, std::string_view name) {
  ShortcutFlowTriggered payload;
  payload.target = hooks.frontmost_process_id ? hooks.frontmost_process_id() : 0;
  payload.captured_at = wall_clock_ms(hooks);
  events().emit(name, json::encode(payload));
}

void run_action(StateRegistry& states, Runtime& runtime, WindowHost* windows, const ShortcutRoutingHooks& hooks,
                const ShortcutAction& action) {
  using Kind = ShortcutAction::Kind;
  auto capture = [&hooks](ShortcutCaptureRequest request) {
    if (hooks.start_screenshot_capture) hooks.start_screenshot_capture(request);
  };
  switch (action.kind) {
    case Kind::ScreenshotOutput:
      // The fields are positional: mode, output kind, annotate, engine. This is the one case that
      // sets an output kind, and the engine goes with it.
      capture({"region", std::string(output_mode_name(action.mode)), false,
               std::string(output_engine_capture_name(action.engine))});
      break;
    case Kind::RegionScreenshot:
      capture({"region", std::nullopt, false, std::nullopt});
      break;
    case Kind::AnnotatedScreenshot:
      capture({"region", std::nullopt, true, std::nullopt});
      break;
    case Kind::ScrollCaptureManual:
      capture({"scroll_manual", std::nullopt, false, std::nullopt});
      break;
    case Kind::ScrollCaptureAuto:
      capture({"scroll_auto", std::nullopt, false, std::nullopt});
      break;
    case Kind::MergeToggle:
      events().emit("screenshot-recording-toggle", json::Value(nullptr));
      break;
    // The queued call may run after this function has returned, so the registry and the window
    // host must outlive it.
    case Kind::ToggleWindow:
      // Window work belongs to the main loop.
      if (windows) windows->run_on_main([&states, windows] { toggle_main_window_from_shortcut(states, *windows); });
      break;
    case Kind::ClipboardCollection:
      runtime.spawn_blocking([] { run_clipboard_collection_shortcut_toggle(); });
      break;
    case Kind::TextPaste:
      emit_flow_event(hooks, "text-paste-shortcut-triggered");
      break;
    case Kind::PathReference:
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
  // The description is built once and shared by later calls. The JSON name capturedAt differs from
  // the C++ field name.
  static const auto& r = json::describe_record<R>("ShortcutFlowTriggered", [](auto& r) {
    r.field("target", &R::target).required();
    r.field("capturedAt", &R::captured_at).required();
  });
  return r;
}

void set_shortcut_routing_hooks(ShortcutRoutingHooks hooks) { routing_hooks_slot().set(std::move(hooks)); }

ShortcutRoutingHooks shortcut_routing_hooks() { return routing_hooks(); }


void handle_global_shortcut_event(StateRegistry& states, Runtime& runtime, WindowHost* windows,
                                  const GlobalShortcut& shortcut, bool pressed) {
  auto registry = states.try_get<ShortcutRegistry>();
  if (!registry) return;
  // Holds the event's admission until it is released or goes out of scope. Cleanup of a recording
  // waits for such holders.
  ShortcutDispatch dispatch(*registry);
  if (!dispatch.admitted()) return;  // the registrations are being changed
  const std::optional<ShortcutBinding> found = find_registered_binding(*registry, shortcut);

  const ShortcutRoutingHooks hooks = routing_hooks();
  // Token 0 means that no recording runs. With any other token the event ends in this block, so a
  // shortcut pressed while recording does not start its action.
  if (const std::uint64_t token = registry->recording_token.load(); token != 0) {
    const std::int64_t now = wall_clock_ms(hooks);
    // The sign is tested first because -1 cast to unsigned would be a huge number and count as
    // expired. With an expiry of 5000, an event at 5000 is still captured and one at 5001 ends the
    // recording.
    if (now >= 0 && static_cast<std::uint64_t>(now) > registry->recording_expires_at_ms.load()) {
      // An expired recording ends; the cleanup waits for the dispatches, so it runs elsewhere.
      dispatch.release();
      runtime.spawn_blocking([&states] { cleanup_shortcut_recording(states); });
      return;
    }
    // Sent as text, a token above 2^53 keeps all its digits in a reader that holds numbers as
    // doubles.
    ShortcutRecordingCaptured payload{std::to_string(token),
                                      canonical_shortcut_text(shortcut),
                                      pressed ? "pressed" : "released"};
    events().emit("shortcut-recording-captured", json::encode(payload));
    return;
  }
  if (!found) return;
  // Press and release both arrive here, and one of them runs the action. For an action that fires
  // on release, the press gives true == true and stops, and the release gives true == false and
  // goes on.
  if (shortcut_action_fires_on_release(found->action) == pressed) return;
  run_action(states, runtime, windows, hooks, found->action);
}

void toggle_main_window_from_shortcut(StateRegistry& states, WindowHost& windows) {
  auto flags = states.try_get<RuntimeFlags>();
  if (!flags || !flags->main_window_ready.load()) return;
  if (!windows.has_window("main")) return;
  // A failed query counts as no. If visibility or focus cannot be read, the window is therefore
  // restored rather than hidden.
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
  // Runs later on another thread, so it takes its own copy of the hooks instead of the event's.
  const ShortcutRoutingHooks hooks = routing_hooks();
  ClipboardToggleFailure failure;
  if (hooks.toggle_clipboard_collection) {
    auto toggled = hooks.toggle_clipboard_collection();
    if (toggled) return;
    failure = toggled.error();
  } else {
    failure.text = "clipboard collection is not available";
  }
  // The first event gives no reason and the second only the code; failure.text is in neither.
  events().emit("clipboard-collection-toggle-failed", json::Value(nullptr));
  events().emit("clipboard-collection-shortcut-toggle-failed",
                json::Value(failure.code == ClipboardToggleFailure::Code::NoTypes ? "no_types" : "save_failed"));
}

}  // namespace tova
