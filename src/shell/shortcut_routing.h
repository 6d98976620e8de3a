// Routing of system-wide shortcut events: a recording in progress captures them; otherwise the
// shortcut's action from the registry's table starts (captures, the main-window toggle, the
// clipboard-collection toggle, the page flows). The handler never waits for slow work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/global_shortcuts.h"

namespace tova {

class Runtime;
class StateRegistry;
class WindowHost;

// What a shortcut asks the capture to do.
struct ShortcutCaptureRequest {
  std::string mode;                        // "region", "scroll_manual", "scroll_auto"
  std::optional<std::string> output_kind;  // an output override of the active engine
  bool annotate = false;
  // With an output override: the engine whose profile the shortcut belongs to ("local", "ollama",
  // "llama_cpp"), so the capture recognises with that engine and puts that output kind out.
  std::optional<std::string> ocr_engine;
  bool operator==(const ShortcutCaptureRequest&) const = default;
};

// The payload of "shortcut-recording-captured".
struct ShortcutRecordingCaptured {
  std::string token;  // decimal digits
  std::string shortcut;
  std::string state;  // "pressed" or "released"
};
const json::Record<ShortcutRecordingCaptured>& describe(json::Tag<ShortcutRecordingCaptured>);

// The payload of "text-paste-shortcut-triggered" and "path-reference-shortcut-triggered".
struct ShortcutFlowTriggered {
  std::int64_t target = 0;       // the frontmost application's process id, 0 when none
  std::int64_t captured_at = 0;  // ms since the Unix epoch
};
const json::Record<ShortcutFlowTriggered>& describe(json::Tag<ShortcutFlowTriggered>);

// Why a clipboard-collection toggle failed: the code the page is told, and the text.
struct ClipboardToggleFailure {
  enum class Code { NoTypes, SaveFailed } code = Code::SaveFailed;
  std::string text;
};

// The hooks of the subsystems the actions reach; an empty one does nothing (the clipboard toggle
// then fails with "save_failed", the frontmost application is 0, the clock is the system's).
struct ShortcutRoutingHooks {
  std::function<void(const ShortcutCaptureRequest&)> start_screenshot_capture;
  std::function<std::int64_t()> frontmost_process_id;
  std::function<Result<Unit, ClipboardToggleFailure>()> toggle_clipboard_collection;
  std::function<std::int64_t()> now_ms;
};
void set_shortcut_routing_hooks(ShortcutRoutingHooks hooks);
ShortcutRoutingHooks shortcut_routing_hooks();

void handle_global_shortcut_event(StateRegistry& states, Runtime& runtime, WindowHost* windows,
                                  const GlobalShortcut& shortcut, bool pressed);
// Hides "main" when it is shown, not minimised and focused; otherwise restores it. Nothing before
// the main page's first load.
void toggle_main_window_from_shortcut(StateRegistry& states, WindowHost& windows);
// Toggles the clipboard collection and tells the page of a failure.
void run_clipboard_collection_shortcut_toggle();

}  // namespace tova
