/*
 * Turns the shortcut settings into a list of ShortcutBinding and names the actions for messages,
 * failure reports and change plans. build_all_shortcut_bindings takes the action shortcuts from
 * build_shortcut_table and appends the output shortcuts of the profile that the OCR engine
 * selects. Both append through add_shortcut_binding, so the first blank, unparsable or duplicate
 * text ends the build with an error instead of a partial list. match_shortcut_action goes the
 * other way, from a binding back to the setting that holds its keys. Nothing is kept between
 * calls: the functions read the settings they are given, and some return references into them.
 */
#include "global_shortcuts/bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/text_util.h"

namespace tova {

namespace {

using Kind = ShortcutAction::Kind;

// Compares parsed shortcuts, not texts or actions: two spellings that parse to equal values are
// the same combination, and a combination can be bound once even if both uses would start the same
// action.
bool binding_holds_shortcut(const std::vector<ShortcutBinding>& list, const ParsedShortcut& shortcut) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ShortcutBinding& b) { return b.shortcut == shortcut; });
}

}  // namespace

// These words must stay equal to the mode names output_slot accepts in modes.cpp: both sides build
// action names such as "output_image" from them.
std::string_view output_mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::None: return "none";
    case OutputMode::Image: return "image";
    case OutputMode::ImagePath: return "image_path";
    case OutputMode::OcrMarkdown: return "ocr_markdown";
    case OutputMode::OcrPlaintext: return "ocr_plaintext";
  }
  // The switch has no default, so a mode added to the enum but not to the cases ends up here and
  // is named like None.
  return "none";
}

std::string_view output_mode_label(OutputMode mode) {
  switch (mode) {
    case OutputMode::None: return "no-copy screenshot output";
    case OutputMode::Image: return "image screenshot output";
    case OutputMode::ImagePath: return "image-path screenshot output";
    case OutputMode::OcrMarkdown: return "Markdown screenshot output";
    case OutputMode::OcrPlaintext: return "plain-text screenshot output";
  }
  return "";
}

// Any text other than the two exact names selects Ollama, so "Local" with a capital L does too. No
// error is raised for an unknown engine.
OutputEngine output_engine_for(std::string_view ocr_engine) {
  if (ocr_engine == "local") return OutputEngine::Local;
  if (ocr_engine == "llama_cpp") return OutputEngine::LlamaCpp;
  return OutputEngine::Ollama;
}

std::string_view output_engine_label(OutputEngine engine) {
  switch (engine) {
    case OutputEngine::Local: return "local";
    case OutputEngine::Ollama: return "Ollama";
    case OutputEngine::LlamaCpp: return "llama.cpp";
  }
  return "";
}

// Ollama and llama.cpp read the same profile, so they share one action name: switching between
// them leaves the names of the output bindings unchanged.
std::string_view output_engine_action_name(OutputEngine engine) {
  return engine == OutputEngine::Local ? "local" : "ollama";
}

// Unlike the action name, this keeps the two engines that share a profile apart.
std::string_view output_engine_capture_name(OutputEngine engine) {
  switch (engine) {
    case OutputEngine::Local: return "local";
    case OutputEngine::Ollama: return "ollama";
    case OutputEngine::LlamaCpp: return "llama_cpp";
  }
  return "local";
}

// The result refers into `settings`, which must outlive its use.
const ScreenshotOutputShortcutProfile& output_profile_for(const AppSettings& settings, OutputEngine engine) {
  return engine == OutputEngine::Local ? settings.local_screenshot_output_shortcuts
                                       : settings.ollama_screenshot_output_shortcuts;
}

const std::string& output_profile_text(const ScreenshotOutputShortcutProfile& profile, OutputMode mode) {
  switch (mode) {
    case OutputMode::None: return profile.none;
    case OutputMode::Image: return profile.image;
    case OutputMode::ImagePath: return profile.image_path;
    case OutputMode::OcrMarkdown: return profile.ocr_markdown;
    case OutputMode::OcrPlaintext: return profile.ocr_plaintext;
  }
  return profile.none;
}

// Both scroll captures share one name, so changing between manual and automatic does not rename
// the action.
std::string shortcut_action_name(const ShortcutAction& action) {
  switch (action.kind) {
    case Kind::RegionScreenshot: return "screenshot";
    case Kind::AnnotatedScreenshot: return "screenshot_annotate";
    case Kind::MergeToggle: return "screenshot_merge";
    case Kind::ScrollCaptureManual:
    case Kind::ScrollCaptureAuto: return "scroll_capture";
    case Kind::ScreenshotOutput: return fmt::format("output_{}", output_mode_name(action.mode));
    case Kind::ToggleWindow: return "toggle_window";
    case Kind::ClipboardCollection: return "clipboard_collection";
    case Kind::TextPaste: return "text_paste";
    case Kind::PathReference: return "path_reference";
  }
  return "shortcut";
}

// For an output action the engine comes first: LlamaCpp with Image gives "llama.cpp image
// screenshot output". This keeps the engine's own label, although its profile is the one shared
// with Ollama.
std::string shortcut_action_label(const ShortcutAction& action) {
  switch (action.kind) {
    case Kind::RegionScreenshot: return "screenshot";
    case Kind::AnnotatedScreenshot: return "capture and annotate";
    case Kind::MergeToggle: return "merge screenshot output";
    case Kind::ScrollCaptureManual:
    case Kind::ScrollCaptureAuto: return "scroll capture";
    case Kind::ScreenshotOutput:
      return fmt::format("{} {}", output_engine_label(action.engine), output_mode_label(action.mode));
    case Kind::ToggleWindow: return "toggle window";
    case Kind::ClipboardCollection: return "clipboard collection";
    case Kind::TextPaste: return "pasted content";
    case Kind::PathReference: return "file reference";
  }
  return "shortcut";
}

bool shortcut_action_fires_on_release(const ShortcutAction& action) {
  return action.kind == Kind::MergeToggle || action.kind == Kind::ClipboardCollection;
}

// The screenshot shortcut can also start a scrolling capture, so a binding made from it may carry
// a kind that the scroll capture shortcut uses as well.
Result<ShortcutAction> parse_screenshot_capture_mode(std::string_view mode) {
  if (mode == "region") return ShortcutAction::of(Kind::RegionScreenshot);
  if (mode == "scroll_manual") return ShortcutAction::of(Kind::ScrollCaptureManual);
  if (mode == "scroll_auto") return ShortcutAction::of(Kind::ScrollCaptureAuto);
  return err(fmt::format("Unknown screenshot shortcut capture mode: {}", mode));
}

// On any error the list is left as it was. When two texts collide, the one added first stays and
// the later one is reported.
Status<> add_shortcut_binding(std::vector<ShortcutBinding>& bindings, std::string_view label,
                              const std::string& text, const ShortcutAction& action) {
  // Tested before parsing so that a text of nothing but white space gets its own message. The
  // trimmed copy is dropped: the parser receives the text as it was stored.
  if (trim_white_space(text).empty()) return err(fmt::format("The {} shortcut is empty", label));
  auto parsed = parse_shortcut(text);
  if (!parsed.ok()) return err(fmt::format("Invalid {} shortcut '{}': {}", label, text, parsed.error()));
  if (binding_holds_shortcut(bindings, *parsed)) return err(fmt::format("Shortcut '{}' is assigned more than once", text));
  bindings.push_back(ShortcutBinding{std::move(parsed).value(), action});
  return ok_status();
}

Result<std::vector<ShortcutBinding>> build_shortcut_table(const AppSettings& s) {
  // Both modes are checked first, even for shortcuts that are switched off.
  TOVA_TRY(const auto screenshot_action, parse_screenshot_capture_mode(s.screenshot_shortcut_capture_mode));
  // The two modes use different words: "auto" and "manual" here, "scroll_auto" and "scroll_manual"
  // for the screenshot shortcut. Neither setting accepts the other's words.
  ShortcutAction scroll_action;
  if (s.scroll_capture_shortcut_mode == "auto")
    scroll_action = ShortcutAction::of(Kind::ScrollCaptureAuto);
  else if (s.scroll_capture_shortcut_mode == "manual")
    scroll_action = ShortcutAction::of(Kind::ScrollCaptureManual);
  else
    return err(fmt::format("Unknown scroll capture shortcut mode: {}", s.scroll_capture_shortcut_mode));

  // `text` refers into the settings, so an entry is valid only while `s` is.
  struct Entry {
    bool enabled;
    std::string_view label;
    const std::string& text;
    ShortcutAction action;
  };
  // The order of these rows is the order of the result, and it decides which of two equal
  // shortcuts is reported. Labels are written out because shortcut_action_label would call the
  // screenshot shortcut "scroll capture" when its mode is "scroll_auto".
  const Entry entries[] = {
      {s.screenshot_shortcut_enabled, "screenshot", s.screenshot_shortcut, screenshot_action},
      {s.screenshot_annotate_shortcut_enabled, "capture and annotate", s.screenshot_annotate_shortcut,
       ShortcutAction::of(Kind::AnnotatedScreenshot)},
      {s.screenshot_merge_shortcut_enabled, "merge screenshot output", s.screenshot_merge_shortcut,
       ShortcutAction::of(Kind::MergeToggle)},
      {s.scroll_capture_shortcut_enabled, "scroll capture", s.scroll_capture_shortcut, scroll_action},
      {s.toggle_window_shortcut_enabled, "toggle window", s.toggle_window_shortcut,
       ShortcutAction::of(Kind::ToggleWindow)},
      {s.clipboard_collection_shortcut_enabled, "clipboard collection", s.clipboard_collection_shortcut,
       ShortcutAction::of(Kind::ClipboardCollection)},
      {s.text_paste_shortcut_enabled, "pasted content", s.text_paste_shortcut,
       ShortcutAction::of(Kind::TextPaste)},
      {s.path_ref_shortcut_enabled, "file reference", s.path_ref_shortcut,
       ShortcutAction::of(Kind::PathReference)},
  };
  std::vector<ShortcutBinding> table;
  for (const Entry& e : entries) {
    // Skipped before parsing, so a shortcut that is switched off may be blank, malformed or equal
    // to another one without failing the build.
    if (!e.enabled) continue;
    TOVA_CHECK(add_shortcut_binding(table, e.label, e.text, e.action));
  }
  return table;
}

// Output shortcuts have no on/off switch, so each mode bound here needs a valid text. With all
// eight action shortcuts on, the local engine gives 8 + 4 = 12 bindings and the other engines 8 +
// 5 = 13.
Result<std::vector<ShortcutBinding>> build_all_shortcut_bindings(const AppSettings& settings) {
  TOVA_TRY(auto table, build_shortcut_table(settings));
  const OutputEngine engine = output_engine_for(settings.ocr_engine);
  const auto& profile = output_profile_for(settings, engine);
  for (OutputMode mode : kAllOutputModes) {
    // The local engine has no Markdown output.
    if (engine == OutputEngine::Local && mode == OutputMode::OcrMarkdown) continue;
    const auto action = ShortcutAction::output(engine, mode);
    TOVA_CHECK(add_shortcut_binding(table, shortcut_action_label(action), output_profile_text(profile, mode), action));
  }
  return table;
}

// "ollama" also covers llama.cpp, which reads the same profile. The profiles are built one at a
// time, so a combination may appear in both but not in a profile and an enabled action shortcut.
// The engine is changed in a copy, leaving the caller's settings alone.
Status<> check_shortcut_bindings(const AppSettings& settings) {
  for (const char* engine : {"local", "ollama"}) {
    AppSettings copy = settings;
    copy.ocr_engine = engine;
    auto built = build_all_shortcut_bindings(copy);
    if (!built.ok()) return err(std::move(built).error());
  }
  return ok_status();
}

// The test is on message text, so "OS Error 1409" counts as a conflict after folding. Any other
// text, the empty one included, gives Unavailable.
ShortcutFailureReason shortcut_failure_reason(std::string_view error) {
  const std::string folded = ascii_lower(error);
  if (folded.find("already registered") != std::string::npos ||
      folded.find("os error 1409") != std::string::npos)
    return ShortcutFailureReason::Conflict;
  return ShortcutFailureReason::Unavailable;
}

// Looks the feature up by key combination, not by action kind. With the capture mode
// "scroll_auto", the screenshot shortcut's action is ScrollCaptureAuto, which shortcut_action_name
// calls "scroll_capture"; here the first row holds the same keys and gives "screenshot".
RegistrationFailure match_shortcut_action(const AppSettings& s, const ShortcutBinding& binding,
                                          std::string_view error) {
  RegistrationFailure failure;
  if (binding.action.kind == Kind::ScreenshotOutput) {
    failure.feature = shortcut_action_name(binding.action);
  } else {
    struct Configured {
      bool enabled;
      const std::string& text;
      const char* feature;
    };
    const Configured configured[] = {
        {s.screenshot_shortcut_enabled, s.screenshot_shortcut, "screenshot"},
        {s.screenshot_annotate_shortcut_enabled, s.screenshot_annotate_shortcut, "screenshot_annotate"},
        {s.screenshot_merge_shortcut_enabled, s.screenshot_merge_shortcut, "screenshot_merge"},
        {s.scroll_capture_shortcut_enabled, s.scroll_capture_shortcut, "scroll_capture"},
        {s.toggle_window_shortcut_enabled, s.toggle_window_shortcut, "toggle_window"},
        {s.clipboard_collection_shortcut_enabled, s.clipboard_collection_shortcut, "clipboard_collection"},
        {s.text_paste_shortcut_enabled, s.text_paste_shortcut, "text_paste"},
        {s.path_ref_shortcut_enabled, s.path_ref_shortcut, "path_reference"},
    };
    // Stays in place when no enabled setting holds the binding's keys, for instance when the
    // settings passed in differ from those the binding was built from.
    failure.feature = "shortcut";
    for (const Configured& c : configured) {
      // A switched-off shortcut may hold the same keys as an active one, because the table does
      // not compare it; without this test the wrong feature could be named.
      if (!c.enabled) continue;
      auto parsed = parse_shortcut(c.text);
      // A text that does not parse is passed over, which keeps this function free of errors.
      if (parsed.ok() && *parsed == binding.shortcut) {
        failure.feature = c.feature;
        break;
      }
    }
  }
  failure.reason = shortcut_failure_reason(error);
  failure.shortcut = canonical_shortcut_text(binding.shortcut);
  return failure;
}

// The error text is empty because only the feature is used and the reason is dropped. Local with
// Image gives "local.output_image", the same form output_action_name builds in modes.cpp.
std::string shortcut_binding_action_name(const AppSettings& settings, const ShortcutBinding& binding) {
  std::string feature = match_shortcut_action(settings, binding, "").feature;
  if (binding.action.kind != Kind::ScreenshotOutput) return feature;
  return fmt::format("{}.{}", output_engine_action_name(binding.action.engine), feature);
}

}  // namespace tova
