/*
 * Binds five commands that edit the shortcut settings, and gives access to an output profile's
 * texts by mode name. Each command reads its arguments, then gives run_mode_update a change
 * function, the names of the actions it touches and a function for the reply. The change runs
 * later on the blocking pool, through run_shortcut_settings_task, and refuses bad values there by
 * returning an error. The reply is made only after that task succeeds: null for four commands, the
 * resulting profile for the swap.
 */
#include "global_shortcuts/modes.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "global_shortcuts/bindings.h"
#include "global_shortcuts/updates.h"

namespace tova {
namespace {

// The named mode's text in a profile, const or not; null for any other name.
template <typename Profile>
auto output_slot(Profile& profile, std::string_view mode) -> decltype(&profile.none) {
  // The return type follows the constness of the profile, so one lookup serves both the reading
  // and the writing function below. The pointer refers into the profile and is valid only as long
  // as that is.
  if (mode == "none") return &profile.none;
  if (mode == "image") return &profile.image;
  if (mode == "image_path") return &profile.image_path;
  if (mode == "ocr_markdown") return &profile.ocr_markdown;
  if (mode == "ocr_plaintext") return &profile.ocr_plaintext;
  return nullptr;
}

// Shared by the getter and the setter so that both refuse an unknown mode with the same words.
std::string unknown_output_mode(std::string_view mode) {
  return fmt::format("Unknown screenshot output mode: {}", mode);
}

constexpr std::string_view kNoLocalMarkdown = "Local PP-OCRv6 does not support Markdown output";

// The profile that an engine name selects: "local" or "ollama", nothing else.
Result<ScreenshotOutputShortcutProfile*> output_profile_named(AppSettings& settings, std::string_view engine) {
  // Stricter than output_engine_for, which takes any unknown name as Ollama: here even "llama_cpp"
  // is refused, and the profile it shares must be addressed as "ollama".
  if (engine == "local") return &settings.local_screenshot_output_shortcuts;
  if (engine == "ollama") return &settings.ollama_screenshot_output_shortcuts;
  return err(fmt::format("Unknown OCR engine: {}", engine));
}

// Has the form of shortcut_binding_action_name, for example "ollama.output_image". The parts are
// not checked here; a wrong engine or mode is refused later by the change function.
std::string output_action_name(std::string_view engine, std::string_view mode) {
  return fmt::format("{}.output_{}", engine, mode);
}

// Pairs a switch's name with a pointer to its bool member, so one loop can set any of the
// switches.
struct ToggleKey {
  std::string_view key;
  bool AppSettings::*field;
};
// The keys are also passed on as the touched action names, so they must stay equal to the features
// match_shortcut_action gives.
constexpr ToggleKey kToggleKeys[] = {
    {"screenshot", &AppSettings::screenshot_shortcut_enabled},
    {"screenshot_annotate", &AppSettings::screenshot_annotate_shortcut_enabled},
    {"screenshot_merge", &AppSettings::screenshot_merge_shortcut_enabled},
    {"scroll_capture", &AppSettings::scroll_capture_shortcut_enabled},
    {"clipboard_collection", &AppSettings::clipboard_collection_shortcut_enabled},
    {"text_paste", &AppSettings::text_paste_shortcut_enabled},
    {"path_reference", &AppSettings::path_ref_shortcut_enabled},
    {"toggle_window", &AppSettings::toggle_window_shortcut_enabled},
};

// Runs one shortcut settings update on the blocking pool; `answer` turns success into the reply.
CommandResult run_mode_update(CallContext& ctx, std::string task_failure, ShortcutSettingsChange change,
                              std::vector<std::string> touched, std::function<json::Value()> answer) {
  // Taken out of the context first so that the closure, which runs on another thread, holds no
  // reference to `ctx`. The other values are moved in and belong to the closure.
  StateRegistry* states = &ctx.states();
  return ctx.run_blocking([states, task_failure = std::move(task_failure), change = std::move(change),
                           touched = std::move(touched), answer = std::move(answer)]() -> CommandResult {
    auto updated = run_shortcut_settings_task(*states, task_failure, change, touched);
    // Returning here skips `answer`, so a failed update never produces a success reply.
    if (!updated) return err(std::move(updated).error());
    return answer();
  });
}

json::Value null_answer() { return json::Value(); }

}  // namespace

// The pointer refers into `profile`: a later write to the same mode changes the text it points at.
Result<const std::string*> output_shortcut_for_mode(const ScreenshotOutputShortcutProfile& profile,
                                                    std::string_view mode) {
  const std::string* slot = output_slot(profile, mode);
  if (!slot) return err(unknown_output_mode(mode));
  return slot;
}

// Stores the text as it is, without parsing it or comparing it with other shortcuts.
Status<> set_output_shortcut_for_mode(ScreenshotOutputShortcutProfile& profile, std::string_view mode,
                                      std::string text) {
  std::string* slot = output_slot(profile, mode);
  if (!slot) return err(unknown_output_mode(mode));
  *slot = std::move(text);
  return ok_status();
}

void register_shortcut_mode_commands(CommandRegistry& commands) {
  commands.bind("update_screenshot_shortcut_capture_mode", [](CallContext& ctx) -> CommandResult {
    auto mode = ctx.arg<std::string>("mode");
    if (!mode) return err(std::move(mode).error());
    return run_mode_update(
        ctx, "screenshot shortcut mode update task failed: ",
        [mode = *mode](AppSettings& settings) -> Status<> {
          // Called only for its refusal. The action is dropped and the text is stored, to be
          // parsed again by build_shortcut_table.
          TOVA_CHECK(parse_screenshot_capture_mode(mode));
          settings.screenshot_shortcut_capture_mode = mode;
          // The name is "screenshot" even for a scrolling mode, because the touched shortcut is
          // the screenshot one whatever it starts.
          return ok_status();
        },
        {"screenshot"}, null_answer);
  });

  commands.bind("update_scroll_capture_shortcut_mode", [](CallContext& ctx) -> CommandResult {
    auto mode = ctx.arg<std::string>("mode");
    if (!mode) return err(std::move(mode).error());
    return run_mode_update(
        ctx, "scroll capture shortcut mode update task failed: ",
        [mode = *mode](AppSettings& settings) -> Status<> {
          // Must accept the same two words as build_shortcut_table, which fails the whole table on
          // any other.
          if (mode != "auto" && mode != "manual")
            return err(fmt::format("Unknown scroll capture shortcut mode: {}", mode));
          settings.scroll_capture_shortcut_mode = mode;
          return ok_status();
        },
        {"scroll_capture"}, null_answer);
  });

  commands.bind("toggle_shortcut_enabled", [](CallContext& ctx) -> CommandResult {
    auto key = ctx.arg<std::string>("key");
    if (!key) return err(std::move(key).error());
    auto enabled = ctx.arg<bool>("enabled");
    if (!enabled) return err(std::move(enabled).error());
    return run_mode_update(
        ctx, "shortcut toggle task failed: ",
        [key = *key, enabled = *enabled](AppSettings& settings) -> Status<> {
          for (const ToggleKey& entry : kToggleKeys) {
            if (entry.key != key) continue;
            // Sets the given state and does not flip it, so repeating the call with the same value
            // changes nothing more.
            settings.*entry.field = enabled;
            return ok_status();
          }
          return err(fmt::format("Unknown shortcut key: {}", key));
        },
        {*key}, null_answer);
  });

  commands.bind("update_screenshot_output_shortcut", [](CallContext& ctx) -> CommandResult {
    auto engine = ctx.arg<std::string>("engine");
    if (!engine) return err(std::move(engine).error());
    auto mode = ctx.arg<std::string>("mode");
    if (!mode) return err(std::move(mode).error());
    auto shortcut = ctx.arg<std::string>("shortcut");
    if (!shortcut) return err(std::move(shortcut).error());
    // Built before the change closure so that the names exist when the update starts; the closure
    // takes its own copies of the arguments.
    std::vector<std::string> touched{output_action_name(*engine, *mode)};
    return run_mode_update(
        ctx, "screenshot output shortcut update task failed: ",
        [engine = *engine, mode = *mode, shortcut = *shortcut](AppSettings& settings) -> Status<> {
          // The local engine's table skips this mode, so a text stored for it would never be
          // bound.
          if (engine == "local" && mode == "ocr_markdown") return err(std::string(kNoLocalMarkdown));
          TOVA_TRY(ScreenshotOutputShortcutProfile* profile, output_profile_named(settings, engine));
          return set_output_shortcut_for_mode(*profile, mode, shortcut);
        },
        std::move(touched), null_answer);
  });

  // Exchanging in one change matters: two separate updates would pass through a state where both
  // modes hold the same text, which add_shortcut_binding refuses as a duplicate when that profile
  // is built.
  commands.bind("swap_screenshot_output_shortcuts", [](CallContext& ctx) -> CommandResult {
    auto engine = ctx.arg<std::string>("engine");
    if (!engine) return err(std::move(engine).error());
    auto source = ctx.arg<std::string>("sourceMode");
    if (!source) return err(std::move(source).error());
    auto target = ctx.arg<std::string>("targetMode");
    if (!target) return err(std::move(target).error());
    std::vector<std::string> touched{output_action_name(*engine, *source), output_action_name(*engine, *target)};
    // Filled by the change step; answered only when the whole update succeeded.
    auto swapped = std::make_shared<ScreenshotOutputShortcutProfile>();
    // The change and the reply are separate closures and share ownership of `swapped`, through
    // which the result passes from one to the other.
    return run_mode_update(
        ctx, "screenshot output shortcut swap task failed: ",
        [engine = *engine, source = *source, target = *target, swapped](AppSettings& settings) -> Status<> {
          if (source == target) return err("Choose two different screenshot output modes");
          if (engine == "local" && (source == "ocr_markdown" || target == "ocr_markdown"))
            return err(std::string(kNoLocalMarkdown));
          TOVA_TRY(ScreenshotOutputShortcutProfile* profile, output_profile_named(settings, engine));
          TOVA_TRY(const std::string* source_text, output_shortcut_for_mode(*profile, source));
          // A copy is needed because `source_text` points into the profile and the first write
          // below replaces what it points at. With source "Ctrl+1" and target "Ctrl+2", `a` keeps
          // "Ctrl+1" for the target after the source has become "Ctrl+2".
          std::string a = *source_text;
          // Both names are resolved before the first write, so an unknown target leaves the
          // source's text unchanged.
          TOVA_TRY(const std::string* target_text, output_shortcut_for_mode(*profile, target));
          std::string b = *target_text;
          TOVA_CHECK(set_output_shortcut_for_mode(*profile, source, std::move(b)));
          TOVA_CHECK(set_output_shortcut_for_mode(*profile, target, std::move(a)));
          *swapped = *profile;
          return ok_status();
        },
        std::move(touched), [swapped] { return json::encode(*swapped); });
  });
}

}  // namespace tova
