// The shortcut settings update that every shortcut-changing command goes through, and the eight
// commands that change the key combination of one action.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/settings.h"

namespace tova {

class CommandRegistry;
class GlobalShortcutBackend;
class StateRegistry;
struct ShortcutRegistry;
namespace diag {
class CaptureDiagnostics;
}

// The caller's change to the new settings record; a refusal ends the update with nothing changed.
using ShortcutSettingsChange = std::function<Status<>(AppSettings&)>;

// Under settings_write_lock() and `operation_lock`: reads the settings, applies `change` to a copy,
// checks the bindings of both engine profiles, moves the registrations (the bindings named in
// `touched` are always among the targets), saves, and puts the registrations back when the save
// fails. The registration notice is left as it was. Records at most one capture event (none when
// `capture` is null).
Status<> update_shortcut_settings(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                  diag::CaptureDiagnostics* capture, const ShortcutSettingsChange& change,
                                  const std::vector<std::string>& touched);

// The run of one shortcut-changing command on the blocking pool: looks up the registry (a registry
// that was never managed ends the task, as any missing state does), runs the update, and turns a
// task that ends abnormally into `task_failure` followed by its description.
Status<> run_shortcut_settings_task(StateRegistry& states, std::string_view task_failure,
                                    const ShortcutSettingsChange& change, const std::vector<std::string>& touched);

// Binds the eight `update_*_shortcut` commands.
void register_shortcut_update_commands(CommandRegistry& registry);

}  // namespace tova
