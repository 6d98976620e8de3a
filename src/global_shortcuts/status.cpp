/*
 * Answers the page's commands about shortcut registration: the screenshot shortcut's state, the
 * notice of failed shortcuts, and a repair and a retry that register again first. Each command
 * looks up its shared states, then runs its work as a blocking task and encodes the result as JSON
 * through the descriptions below. The notice is worked out afresh from the settings, the recorded
 * list and the backend, and takes only the failure reasons from the last stored one. The functions
 * called in the tasks take the settings and operation locks themselves, so the commands hold
 * neither.
 */
#include "global_shortcuts/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "commands/command_registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/global_shortcuts.h"
#include "settings/settings.h"

namespace tova {

// These texts are what the page receives for a reason, so changing one changes the reply format.
const json::Enum<ShortcutFailureReason>& describe(json::Tag<ShortcutFailureReason>) {
  static const json::Enum<ShortcutFailureReason> e(
      {{"conflict", ShortcutFailureReason::Conflict}, {"unavailable", ShortcutFailureReason::Unavailable}});
  return e;
}

const json::Record<RegistrationFailure>& describe(json::Tag<RegistrationFailure>) {
  using R = RegistrationFailure;
  static const auto& r = json::describe_record<R>("RegistrationFailure", [](auto& r) {
    r.field("feature", &R::feature).required();
    r.field("shortcut", &R::shortcut).required();
    r.field("reason", &R::reason).required();
  });
  return r;
}

// The JSON keys are in camel case and differ from the member names; the page depends on the keys.
const json::Record<RegistrationNotice>& describe(json::Tag<RegistrationNotice>) {
  using R = RegistrationNotice;
  static const auto& r = json::describe_record<R>("RegistrationNotice", [](auto& r) {
    r.field("failures", &R::failures).required();
    r.field("hasActiveShortcuts", &R::has_active_shortcuts).required();
    r.field("hasOtherErrors", &R::has_other_errors).required();
  });
  return r;
}

const json::Record<ScreenshotShortcutStatus>& describe(json::Tag<ScreenshotShortcutStatus>) {
  using R = ScreenshotShortcutStatus;
  static const auto& r = json::describe_record<R>("ScreenshotShortcutStatus", [](auto& r) {
    r.field("enabled", &R::enabled).required();
    r.field("shortcut", &R::shortcut).required();
    r.field("registered", &R::registered).required();
    r.field("recording", &R::recording).required();
    r.field("repairing", &R::repairing).required();
    r.field("conflict", &R::conflict).required();
  });
  return r;
}

// Reads the stored notice but does not replace it. An empty result means there is nothing to
// report.
Result<std::optional<RegistrationNotice>> build_shortcut_registration_notice(ShortcutRegistry& registry,
                                                                             const GlobalShortcutBackend& backend) {
  std::lock_guard config(settings_write_lock());
  std::lock_guard operation(registry.operation_lock);
  TOVA_TRY(const AppSettings settings, current_settings());

  const std::optional<RegistrationNotice> stored = registration_notice(registry);
  // A recording owns the shortcuts: the last pass's notice stands.
  if (registry.recording_token.load() != 0) return stored;

  RegistrationNotice notice;
  std::vector<ShortcutBinding> bindings;
  // Falls back to the table alone, as the registration pass does, so the notice judges the same
  // bindings. If neither can be built, only the general error is reported.
  if (auto all = build_all_shortcut_bindings(settings); all.ok()) {
    bindings = std::move(all).value();
  } else {
    notice.has_other_errors = true;
    if (auto table = build_shortcut_table(settings); table.ok()) bindings = std::move(table).value();
  }

  const std::vector<ShortcutBinding> registered = registered_bindings(registry);
  for (const auto& binding : bindings) {
    // The whole binding must match, so a shortcut recorded with an outdated action is reported as
    // a failure. The backend is asked as well, because the desktop may have dropped a recorded
    // shortcut.
    const bool listed = std::find(registered.begin(), registered.end(), binding) != registered.end();
    if (listed && backend.is_registered(binding.shortcut)) {
      notice.has_active_shortcuts = true;
      continue;
    }
    // There is no backend error at this point, so the call gets an empty text and supplies the
    // other fields; the reason is set separately.
    RegistrationFailure failure = match_shortcut_action(settings, binding, "");
    failure.reason = ShortcutFailureReason::Unavailable;
    if (stored) {
      // The reason the registration pass saw, when it failed on the same key combination.
      auto same = std::find_if(stored->failures.begin(), stored->failures.end(), [&](const RegistrationFailure& f) {
        // Parsed forms are compared, so two spellings of one key combination match. A stored text
        // that does not parse matches nothing, and the reason stays Unavailable.
        auto parsed = parse_shortcut(f.shortcut);
        return parsed.ok() && *parsed == binding.shortcut;
      });
      if (same != stored->failures.end()) failure.reason = same->reason;
    }
    notice.failures.push_back(std::move(failure));
  }

  // A notice is given only for a failure or another error; active shortcuts alone do not produce
  // one.
  if (notice.failures.empty() && !notice.has_other_errors) return std::optional<RegistrationNotice>{};
  return std::optional<RegistrationNotice>{std::move(notice)};
}

namespace {

// The states every status command reads, looked up before its task starts.
struct StatusStates {
  std::shared_ptr<ShortcutRegistry> registry;
  std::shared_ptr<RuntimeFlags> flags;
};

// Without `with_flags` the flags pointer stays null, so only a command that asked for the flags
// may dereference it.
Result<StatusStates> status_states(CallContext& ctx, bool with_flags) {
  auto registry = ctx.state<ShortcutRegistry>("registry");
  if (!registry) return err(std::move(registry).error());
  StatusStates states{std::move(registry).value(), nullptr};
  if (with_flags) {
    auto flags = ctx.state<RuntimeFlags>("flags");
    if (!flags) return err(std::move(flags).error());
    states.flags = std::move(flags).value();
  }
  return states;
}

// Runs `work` as the command's blocking task; an exception ending it gives the command's own text.
CommandResult run_status_task(CallContext& ctx, std::string prefix, std::function<CommandResult()> work) {
  // The closure owns the prefix and the work, so it does not refer to this function's parameters
  // once they are gone.
  return ctx.run_blocking([prefix = std::move(prefix), work = std::move(work)]() -> CommandResult {
    try {
      return work();
    } catch (...) {
      return err(task_failure_text(prefix, std::current_exception()));
    }
  });
}

// Takes the settings and operation locks through the notice builder, so the caller must hold
// neither; a second lock on the same thread would not be allowed.
CommandResult notice_reply(ShortcutRegistry& registry, const GlobalShortcutBackend& backend) {
  auto notice = build_shortcut_registration_notice(registry, backend);
  if (!notice) return err(std::move(notice).error());
  return json::encode(notice.value());
}

}  // namespace

void register_shortcut_status_commands(CommandRegistry& registry) {
  registry.bind("get_screenshot_shortcut_registration_status", [](CallContext& ctx) -> CommandResult {
    auto states = status_states(ctx, true);
    if (!states) return err(std::move(states).error());
    // Capturing `s` by value copies the shared pointers into the task, which therefore does not
    // rely on the handler's local variables.
    return run_status_task(ctx, "shortcut status task failed: ", [s = states.value()]() -> CommandResult {
      auto status = screenshot_shortcut_status(*s.registry, *global_shortcut_backend(), *s.flags);
      if (!status) return err(std::move(status).error());
      return json::encode(status.value());
    });
  });

  registry.bind("repair_screenshot_shortcut", [](CallContext& ctx) -> CommandResult {
    auto states = status_states(ctx, true);
    if (!states) return err(std::move(states).error());
    return run_status_task(ctx, "shortcut repair task failed: ", [s = states.value()]() -> CommandResult {
      const auto backend = global_shortcut_backend();
      // The result is kept, not returned at once, because the status is read whatever the outcome.
      // The two calls lock separately, so another operation may run between them.
      auto refreshed = refresh_shortcut_registration(*s.registry, *backend);
      auto status = screenshot_shortcut_status(*s.registry, *backend, *s.flags);
      // A status error is reported ahead of a refresh error when both occur.
      if (!status) return err(std::move(status).error());
      if (!refreshed) return err(std::move(refreshed).error());
      const ScreenshotShortcutStatus& st = status.value();
      // A disabled shortcut has nothing to repair, and during a recording the refresh leaves the
      // settings unapplied. In both cases an unregistered shortcut is a normal reply, not an
      // error.
      if (st.enabled && !st.registered && !st.recording)
        return err(fmt::format("Screenshot shortcut '{}' is still not registered", st.shortcut));
      return json::encode(st);
    });
  });

  registry.bind("get_shortcut_registration_notice", [](CallContext& ctx) -> CommandResult {
    auto states = status_states(ctx, false);
    if (!states) return err(std::move(states).error());
    return run_status_task(ctx, "shortcut notice task failed: ", [s = states.value()]() -> CommandResult {
      return notice_reply(*s.registry, *global_shortcut_backend());
    });
  });

  // Replies with the notice even when registering fails, so the page learns which shortcuts are
  // affected.
  registry.bind("retry_shortcut_registration", [](CallContext& ctx) -> CommandResult {
    // Decoded so that a call without it is refused; the retry is the same either way.
    auto automatic = ctx.arg<bool>("automatic");
    if (!automatic) return err(std::move(automatic).error());
    auto states = status_states(ctx, false);
    if (!states) return err(std::move(states).error());
    return run_status_task(ctx, "shortcut retry task failed: ", [s = states.value()]() -> CommandResult {
      const auto backend = global_shortcut_backend();
      // The failure goes to standard error only. The notice below is computed after the attempt
      // and shows what is still not registered.
      if (auto refreshed = refresh_shortcut_registration(*s.registry, *backend); !refreshed)
        std::fprintf(stderr, "Shortcut registration retry: %s\n", refreshed.error().c_str());
      return notice_reply(*s.registry, *backend);
    });
  });
}

}  // namespace tova
