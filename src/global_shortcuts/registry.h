// The shortcut registry: which bindings are registered with the desktop, the outcome of the last
// full registration, the state of a shortcut recording and its temporary shortcut, and the change
// sequence through which the event handler stays out of the way while registrations change.
//
// Lock order: settings_write_lock(), then `operation_lock`, then at most one of the `registered`,
// `notice` and `temporary_shortcut` locks, each held only around a copy, a lookup or an assignment.
// No backend call is made while the `registered` lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "global_shortcuts/bindings.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/global_shortcuts.h"
#include "settings/settings.h"

namespace tova {

// A shortcut registered only for a recording; never an entry of `registered`.
struct TemporaryShortcut {
  std::uint64_t token = 0;
  ParsedShortcut shortcut;
  bool operator==(const TemporaryShortcut&) const = default;
};

struct RegistrationNotice {
  std::vector<RegistrationFailure> failures;  // in binding-table order
  bool has_active_shortcuts = false;
  bool has_other_errors = false;
  bool operator==(const RegistrationNotice&) const = default;
};

// One per process, created empty at start-up. Every access to the atomics is sequentially
// consistent.
struct ShortcutRegistry {
  // Held by every compound shortcut operation.
  std::mutex operation_lock;
  std::mutex notice_mutex;
  std::optional<RegistrationNotice> notice;  // guarded by notice_mutex
  // Odd while registrations change.
  std::atomic<std::uint64_t> change_seq{0};
  // Events whose action is being looked up or dispatched.
  std::atomic<std::uint64_t> dispatches_in_flight{0};
  std::shared_mutex registered_mutex;
  std::vector<ShortcutBinding> registered;  // guarded by registered_mutex
  std::atomic<std::uint64_t> recording_token{0};
  std::atomic<std::uint64_t> last_token{0};
  std::atomic<std::uint64_t> recording_expires_at_ms{0};
  std::mutex temporary_mutex;
  std::optional<TemporaryShortcut> temporary_shortcut;  // guarded by temporary_mutex
};

// Copies under the inner locks.
std::vector<ShortcutBinding> registered_bindings(ShortcutRegistry& registry);
std::optional<RegistrationNotice> registration_notice(ShortcutRegistry& registry);
void set_registration_notice(ShortcutRegistry& registry, std::optional<RegistrationNotice> notice);
std::optional<TemporaryShortcut> temporary_shortcut(ShortcutRegistry& registry);
void set_temporary_shortcut(ShortcutRegistry& registry, std::optional<TemporaryShortcut> shortcut);

// The writer's side of the handshake: begin makes `change_seq` odd and waits until no event is in
// dispatch; end makes it even again.
void begin_shortcut_change(ShortcutRegistry& registry);
void end_shortcut_change(ShortcutRegistry& registry);
// Begins a change for its lifetime.
class ShortcutChangeScope {
 public:
  explicit ShortcutChangeScope(ShortcutRegistry& registry) : registry_(registry) {
    begin_shortcut_change(registry_);
  }
  ~ShortcutChangeScope() { end_shortcut_change(registry_); }
  ShortcutChangeScope(const ShortcutChangeScope&) = delete;
  ShortcutChangeScope& operator=(const ShortcutChangeScope&) = delete;

 private:
  ShortcutRegistry& registry_;
};

// The event handler's side: admitted only when no change is under way and none began meanwhile;
// an admitted dispatch counts in `dispatches_in_flight` until release() or destruction. The
// handler never waits: an event that meets a change is dropped.
class ShortcutDispatch {
 public:
  explicit ShortcutDispatch(ShortcutRegistry& registry);
  ~ShortcutDispatch() { release(); }
  ShortcutDispatch(const ShortcutDispatch&) = delete;
  ShortcutDispatch& operator=(const ShortcutDispatch&) = delete;
  bool admitted() const { return admitted_; }
  // Leaves the count early (before work that waits for the count, such as the recording clean-up).
  void release();

 private:
  ShortcutRegistry& registry_;
  bool admitted_ = false;
};

// The binding of a shortcut in `registered`, looked up under the read lock.
std::optional<ShortcutBinding> find_registered_binding(ShortcutRegistry& registry,
                                                       const ParsedShortcut& shortcut);

// A copy of `registered` without the bindings the backend does not report as registered. The
// caller holds `operation_lock`.
std::vector<ShortcutBinding> live_registered_bindings(ShortcutRegistry& registry,
                                                      const GlobalShortcutBackend& backend);

// Brings the registrations in line with the settings; unchanged settings make no backend call and
// leave `change_seq` alone. Errors are joined with "; ". The caller holds `operation_lock` (and,
// except at start-up, settings_write_lock() before it).
Status<> apply_global_shortcuts(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                const AppSettings& settings);

// Ends an expired recording, then applies the current settings: true when applied, false when a
// recording still owns the shortcuts. Takes settings_write_lock() and `operation_lock`.
Result<bool> refresh_shortcut_registration(ShortcutRegistry& registry, GlobalShortcutBackend& backend);

// Unregisters the recording's temporary shortcut; with a token, only that recording's. The caller
// holds `operation_lock`.
Status<> release_temporary_shortcut(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                    std::optional<std::uint64_t> token);

struct ScreenshotShortcutStatus {
  std::string shortcut;  // as stored
  bool enabled = false;
  bool registered = false;
  bool recording = false;
  bool repairing = false;
  bool conflict = false;  // always false
  bool operator==(const ScreenshotShortcutStatus&) const = default;
};
// The main screenshot shortcut's state. Takes settings_write_lock() and `operation_lock`.
Result<ScreenshotShortcutStatus> screenshot_shortcut_status(ShortcutRegistry& registry,
                                                            const GlobalShortcutBackend& backend,
                                                            const RuntimeFlags& flags);

// The registration transaction. The caller holds settings_write_lock() and `operation_lock`;
// `live` comes from live_registered_bindings under those locks; `touched` are the action names of
// the shortcuts the command changes (shortcut_binding_action_name).
Status<> update_shortcut_registration(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                      const std::vector<ShortcutBinding>& live, const AppSettings& previous,
                                      const AppSettings& next, const std::vector<std::string>& touched);
// The bindings of `next` to register: a binding that failed before and that the command does not
// touch is left out.
Result<std::vector<ShortcutBinding>> plan_shortcut_targets(const std::vector<ShortcutBinding>& live,
                                                           const AppSettings& previous,
                                                           const AppSettings& next,
                                                           const std::vector<std::string>& touched);
// Hands the recording's temporary registration to the target with its shortcut (the promoted
// binding), or releases it.
Result<std::optional<ShortcutBinding>> settle_temporary_shortcut(ShortcutRegistry& registry,
                                                                 GlobalShortcutBackend& backend,
                                                                 const std::vector<ShortcutBinding>& targets);
// Moves the registrations to the targets; on failure rolls back and `registered` lists what is
// registered afterwards.
Status<> apply_shortcut_targets(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                const std::vector<ShortcutBinding>& targets,
                                const std::optional<ShortcutBinding>& promoted);

// "{error}; rollback also failed: {errors joined by "; "}", or the error alone without rollback errors.
std::string join_rollback_errors(std::string error, const std::vector<std::string>& rollback_errors);

}  // namespace tova
