// The binding table: which parsed shortcut starts which action, built from the shortcut settings,
// the check run before a shortcut change is saved, and the names and labels of the actions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/global_shortcuts.h"
#include "settings/settings.h"

namespace tova {

// The engine whose output shortcuts are bound; chosen from `ocr_engine` by exact comparison.
enum class OutputEngine { Local, Ollama, LlamaCpp };

// In the field order of ScreenshotOutputShortcutProfile.
enum class OutputMode { None, Image, ImagePath, OcrMarkdown, OcrPlaintext };

inline constexpr OutputMode kAllOutputModes[] = {OutputMode::None, OutputMode::Image,
                                                 OutputMode::ImagePath, OutputMode::OcrMarkdown,
                                                 OutputMode::OcrPlaintext};

// What a bound shortcut does.
struct ShortcutAction {
  enum class Kind {
    RegionScreenshot,
    AnnotatedScreenshot,
    MergeToggle,
    ScrollCaptureManual,
    ScrollCaptureAuto,
    ScreenshotOutput,
    ToggleWindow,
    ClipboardCollection,
    TextPaste,
    PathReference,
  };
  Kind kind = Kind::RegionScreenshot;
  // Meaningful only for ScreenshotOutput.
  OutputEngine engine = OutputEngine::Local;
  OutputMode mode = OutputMode::None;

  static ShortcutAction of(Kind kind) { return {kind, OutputEngine::Local, OutputMode::None}; }
  static ShortcutAction output(OutputEngine engine, OutputMode mode) {
    return {Kind::ScreenshotOutput, engine, mode};
  }
  // Engine and mode count only for the output action.
  friend bool operator==(const ShortcutAction& a, const ShortcutAction& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::ScreenshotOutput || (a.engine == b.engine && a.mode == b.mode);
  }
};

struct ShortcutBinding {
  ParsedShortcut shortcut;
  ShortcutAction action;
  bool operator==(const ShortcutBinding&) const = default;
};

enum class ShortcutFailureReason { Conflict, Unavailable };

// One binding whose registration failed: its canonical shortcut text, its action name, and why.
struct RegistrationFailure {
  std::string shortcut;
  std::string feature;
  ShortcutFailureReason reason = ShortcutFailureReason::Unavailable;
  bool operator==(const RegistrationFailure&) const = default;
};

// The action's name in notices and change plans: "screenshot", "output_image", … A scrolling
// capture is "scroll_capture" here; bound from the screenshot shortcut it is named "screenshot"
// by match_shortcut_action.
std::string shortcut_action_name(const ShortcutAction& action);
// The action's label in the binding table's messages ("capture and annotate", "local image
// screenshot output", …).
std::string shortcut_action_label(const ShortcutAction& action);
// The merge toggle and the clipboard-collection switch act on release; every other action on press.
bool shortcut_action_fires_on_release(const ShortcutAction& action);

OutputEngine output_engine_for(std::string_view ocr_engine);
// "local", "Ollama", "llama.cpp".
std::string_view output_engine_label(OutputEngine engine);
// The engine in action names: "local", or "ollama" for both engines sharing that profile.
std::string_view output_engine_action_name(OutputEngine engine);
// The engine's word in a capture trigger: "local", "ollama" or "llama_cpp".
std::string_view output_engine_capture_name(OutputEngine engine);
// "none", "image", "image_path", "ocr_markdown", "ocr_plaintext".
std::string_view output_mode_name(OutputMode mode);
std::string_view output_mode_label(OutputMode mode);
// The profile of the engine and the mode's text in a profile.
const ScreenshotOutputShortcutProfile& output_profile_for(const AppSettings& settings, OutputEngine engine);
const std::string& output_profile_text(const ScreenshotOutputShortcutProfile& profile, OutputMode mode);

// "region", "scroll_manual" or "scroll_auto" (exact) to the screenshot shortcut's action.
Result<ShortcutAction> parse_screenshot_capture_mode(std::string_view mode);

// Appends {parsed text, action}; refuses a blank text, a text the parser refuses, and a key
// combination the list already holds.
Status<> add_shortcut_binding(std::vector<ShortcutBinding>& bindings, std::string_view label,
                              const std::string& text, const ShortcutAction& action);

// The action shortcuts that are switched on, in table order.
Result<std::vector<ShortcutBinding>> build_shortcut_table(const AppSettings& settings);
// The action shortcuts followed by the output shortcuts of the active engine.
Result<std::vector<ShortcutBinding>> build_all_shortcut_bindings(const AppSettings& settings);
// Both output profiles must build together with the action shortcuts, whatever engine is active.
Status<> check_shortcut_bindings(const AppSettings& settings);

// `conflict` when the error, ASCII-lower-cased, contains "already registered" or "os error 1409".
ShortcutFailureReason shortcut_failure_reason(std::string_view error);
// The registration failure of a binding (never fails).
RegistrationFailure match_shortcut_action(const AppSettings& settings, const ShortcutBinding& binding,
                                          std::string_view error);
// The binding's name in a change plan: the feature match_shortcut_action gives, prefixed by the
// engine's action name and a point for an output binding ("ollama.output_ocr_plaintext").
std::string shortcut_binding_action_name(const AppSettings& settings, const ShortcutBinding& binding);

}  // namespace tova
