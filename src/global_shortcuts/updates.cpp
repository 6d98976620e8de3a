/*
 * Changes one or more shortcut settings and moves the live hotkey registrations with them, as one
 * step under two locks. A command takes the new key text, hands a small edit function to a task on
 * the blocking pool, and the task finds the shared state and runs the update. The update registers
 * first and saves second, so a combination that cannot be registered never reaches the stored
 * settings. A failed save is answered by applying the bindings that were live beforehand.
 */
#include "global_shortcuts/updates.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <string_view>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "global_shortcuts/bindings.h"
#include "global_shortcuts/registry.h"
#include "platform/global_shortcuts.h"

namespace tova {
namespace {

// Best effort: the result of recording is dropped, so a diagnostics failure cannot change the
// outcome of the update.
void record_shortcut_registration_event(diag::CaptureDiagnostics* capture, bool succeeded,
                                        bool screenshot_shortcut_enabled) {
  if (!capture) return;
  diag::CaptureEvent event;
  event.details.stage = succeeded ? diag::CaptureStage::ShortcutRegistrationSucceeded
                                  : diag::CaptureStage::ShortcutRegistrationFailed;
  event.details.outcome = succeeded ? diag::CaptureOutcome::Success : diag::CaptureOutcome::Error;
  if (!succeeded) event.details.error_kind = diag::CaptureErrorKind::ShortcutRegistrationFailed;
  event.details.screenshot_shortcut_enabled = screenshot_shortcut_enabled;
  (void)diag::record_capture_event(*capture, diag::CaptureEventSource::Backend, std::move(event), std::nullopt);
}

struct KeyUpdateCommand {
  std::string_view name;
  // Pointer to member, so one handler serves every row: for "update_text_paste_shortcut" it writes
  // text_paste_shortcut and passes {"text_paste"} as `touched`.
  std::string AppSettings::*field;
  std::string_view action;
  // Ends in ": " because the description of the exception is appended to it. Errors the update
  // returns normally do not get this prefix.
  std::string_view task_failure;
};

constexpr KeyUpdateCommand kKeyUpdateCommands[] = {
    {"update_global_shortcut", &AppSettings::screenshot_shortcut, "screenshot", "shortcut update task failed: "},
    {"update_screenshot_annotate_shortcut", &AppSettings::screenshot_annotate_shortcut, "screenshot_annotate",
     "capture and annotate shortcut update task failed: "},
    {"update_screenshot_merge_shortcut", &AppSettings::screenshot_merge_shortcut, "screenshot_merge",
     "merge screenshot shortcut update failed: "},
    {"update_scroll_capture_shortcut", &AppSettings::scroll_capture_shortcut, "scroll_capture",
     "scroll capture shortcut update task failed: "},
    {"update_clipboard_collection_shortcut", &AppSettings::clipboard_collection_shortcut, "clipboard_collection",
     "clipboard collection shortcut update failed: "},
    {"update_text_paste_shortcut", &AppSettings::text_paste_shortcut, "text_paste",
     "pasted content shortcut update task failed: "},
    {"update_path_ref_shortcut", &AppSettings::path_ref_shortcut, "path_reference",
     "file reference shortcut update task failed: "},
    {"update_toggle_window_shortcut", &AppSettings::toggle_window_shortcut, "toggle_window",
     "window shortcut update task failed: "},
};

}  // namespace

Status<> update_shortcut_settings(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                  diag::CaptureDiagnostics* capture, const ShortcutSettingsChange& change,
                                  const std::vector<std::string>& touched) {
  // Declared in this order so that `operation_lock` is released first.
  std::lock_guard config(settings_write_lock());
  std::lock_guard operation(registry.operation_lock);

  TOVA_TRY(const AppSettings previous, current_settings());
  // `previous` stays unmodified because the planning below needs both the old and the new
  // settings.
  AppSettings next = previous;
  TOVA_CHECK(change(next));
  // Runs before any registration is touched, so a refusal here has nothing to undo and records no
  // event.
  TOVA_CHECK(check_shortcut_bindings(next));

  // Both snapshots must be taken before the registrations move: `live` is what a failed save goes
  // back to, and `notice` is written back on either outcome of the save.
  const std::vector<ShortcutBinding> live = live_registered_bindings(registry, backend);
  const std::optional<RegistrationNotice> notice = registration_notice(registry);

  TOVA_TRY(const std::vector<ShortcutBinding> targets, plan_shortcut_targets(live, previous, next, touched));
  // Declared outside the block so that the result outlives the scope object; the error is looked
  // at only after that scope has ended.
  Result<std::optional<ShortcutBinding>> promoted = std::optional<ShortcutBinding>{};
  {
    ShortcutChangeScope scope(registry);
    promoted = settle_temporary_shortcut(registry, backend, targets);
  }
  if (!promoted) return err(std::move(promoted).error());
  if (auto applied = apply_shortcut_targets(registry, backend, targets, *promoted); !applied) {
    record_shortcut_registration_event(capture, false, next.screenshot_shortcut_enabled);
    return applied;
  }

  if (auto saved = persist_settings(next); !saved) {
    std::string message = "Failed to save shortcut settings: " + saved.error();
    // The targets are the bindings live at the start, not those in the previous settings, and no
    // promoted binding is passed.
    auto restored = apply_shortcut_targets(registry, backend, live, std::nullopt);
    set_registration_notice(registry, notice);
    // When both steps fail the caller gets both reasons, the save error first.
    if (!restored) message += "; failed to restore previous shortcuts: " + restored.error();
    return err(std::move(message));
  }
  set_registration_notice(registry, notice);
  // Waits for the save, so an update whose settings were not stored is not recorded as a success.
  record_shortcut_registration_event(capture, true, next.screenshot_shortcut_enabled);
  return ok_status();
}

Status<> run_shortcut_settings_task(StateRegistry& states, std::string_view task_failure,
                                    const ShortcutSettingsChange& change, const std::vector<std::string>& touched) {
  try {
    auto registry = states.try_get<ShortcutRegistry>();
    // Thrown inside the try, so it reaches the caller as an error text starting with
    // `task_failure`.
    if (!registry)
      throw std::logic_error("state() called before manage() for " + demangled_type_name(typeid(ShortcutRegistry)));
    // May be null, which is passed on: the update then runs without recording events.
    auto capture = states.try_get<diag::CaptureDiagnostics>();
    return update_shortcut_settings(*registry, *global_shortcut_backend(), capture.get(), change, touched);
  } catch (...) {
    return err(task_failure_text(task_failure, std::current_exception()));
  }
}

void register_shortcut_update_commands(CommandRegistry& commands) {
  for (const KeyUpdateCommand& command : kKeyUpdateCommands) {
    commands.bind(command.name, [command](CallContext& ctx) -> CommandResult {
      auto shortcut = ctx.arg<std::string>("shortcut");
      if (!shortcut) return err(std::move(shortcut).error());
      StateRegistry* states = &ctx.states();
      // The task owns its copy of the row and the text but only points at the state registry,
      // which must outlive it.
      return ctx.run_blocking([command, states, text = std::move(shortcut).value()]() -> CommandResult {
        auto updated = run_shortcut_settings_task(
            *states, command.task_failure,
            [&](AppSettings& settings) {
              settings.*command.field = text;
              return ok_status();
            },
            {std::string(command.action)});
        if (!updated) return err(std::move(updated).error());
        return json::Value();
      });
    });
  }
}

}  // namespace tova
