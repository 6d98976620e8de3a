// Whether the configured shortcuts are in effect: the main screenshot shortcut's status, the
// notice of bindings that are not, and the commands that report them or register again.
#pragma once

#include <optional>

#include "core/json_record.h"
#include "core/result.h"
#include "global_shortcuts/registry.h"

namespace tova {

class CommandRegistry;

const json::Enum<ShortcutFailureReason>& describe(json::Tag<ShortcutFailureReason>);
// {"feature", "shortcut", "reason"}.
const json::Record<RegistrationFailure>& describe(json::Tag<RegistrationFailure>);
// {"failures", "hasActiveShortcuts", "hasOtherErrors"}; an absent notice is null.
const json::Record<RegistrationNotice>& describe(json::Tag<RegistrationNotice>);
// {"enabled", "shortcut", "registered", "recording", "repairing", "conflict"}.
const json::Record<ScreenshotShortcutStatus>& describe(json::Tag<ScreenshotShortcutStatus>);

// The bindings of the current settings that are not in effect, none when every one is and the
// whole table could be built. During a recording, the notice the last registration pass stored.
// Takes settings_write_lock() and `operation_lock`; changes nothing.
Result<std::optional<RegistrationNotice>> build_shortcut_registration_notice(ShortcutRegistry& registry,
                                                                             const GlobalShortcutBackend& backend);

void register_shortcut_status_commands(CommandRegistry& registry);

}  // namespace tova
