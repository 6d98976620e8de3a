/*
 * Keeps the recorded list of bindings in step with what the desktop backend holds. Two routes
 * change it: a full pass that follows the settings and keeps whatever succeeds, and a transaction
 * that plans targets, settles the recording's temporary shortcut, then adds and removes, undoing
 * its steps on failure. Both ask the backend what is still registered before they decide, and both
 * make their changes inside a change scope, so events are kept out until the new list is in place.
 * Scopes follow one another and must not nest, because a second begin would make the sequence even
 * again.
 */
#include "global_shortcuts/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/clock.h"

namespace tova {

namespace {

// Compares the key combination alone, so a binding whose action differs still counts as holding
// the shortcut. Use holds_binding where the action matters too.
bool holds_shortcut(const std::vector<ShortcutBinding>& list, const ParsedShortcut& shortcut) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ShortcutBinding& b) { return b.shortcut == shortcut; });
}

bool holds_binding(const std::vector<ShortcutBinding>& list, const ShortcutBinding& binding) {
  return std::find(list.begin(), list.end(), binding) != list.end();
}

// The pointer leads into `list` and is valid only until that list changes; callers copy the
// binding before then.
const ShortcutBinding* binding_with_shortcut(const std::vector<ShortcutBinding>& list,
                                             const ParsedShortcut& shortcut) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ShortcutBinding& b) { return b.shortcut == shortcut; });
  return it == list.end() ? nullptr : &*it;
}

void remove_shortcut(std::vector<ShortcutBinding>& list, const ParsedShortcut& shortcut) {
  std::erase_if(list, [&](const ShortcutBinding& b) { return b.shortcut == shortcut; });
}

// The list is complete before the lock is taken, so readers see either the old list or the new
// one, and the exclusive lock covers just a move.
void replace_registered(ShortcutRegistry& registry, std::vector<ShortcutBinding> list) {
  std::unique_lock lock(registry.registered_mutex);
  registry.registered = std::move(list);
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

// A hint to the processor inside a spin loop; on other architectures it does nothing and the loop
// still works.
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::vector<ShortcutBinding> registered_bindings(ShortcutRegistry& registry) {
  std::shared_lock lock(registry.registered_mutex);
  return registry.registered;
}

std::optional<RegistrationNotice> registration_notice(ShortcutRegistry& registry) {
  std::lock_guard lock(registry.notice_mutex);
  return registry.notice;
}

void set_registration_notice(ShortcutRegistry& registry, std::optional<RegistrationNotice> notice) {
  std::lock_guard lock(registry.notice_mutex);
  registry.notice = std::move(notice);
}

std::optional<TemporaryShortcut> temporary_shortcut(ShortcutRegistry& registry) {
  std::lock_guard lock(registry.temporary_mutex);
  return registry.temporary_shortcut;
}

void set_temporary_shortcut(ShortcutRegistry& registry, std::optional<TemporaryShortcut> shortcut) {
  std::lock_guard lock(registry.temporary_mutex);
  registry.temporary_shortcut = std::move(shortcut);
}

// The order matters: the sequence turns odd first, then the count is read. An event raises the
// count first and then reads the sequence again, so at least one side notices the other. A thread
// with an admitted dispatch must release it before it comes here, or it waits for itself.
void begin_shortcut_change(ShortcutRegistry& registry) {
  registry.change_seq.fetch_add(1);
  // The count only falls: events arriving from now on see an odd sequence and stay out.
  for (;;) {
    // Dispatches are expected to be brief, so 64 quick checks come before the thread gives up its
    // time slice.
    for (int i = 0; i < 64; ++i) {
      if (registry.dispatches_in_flight.load() == 0) return;
      cpu_pause();
    }
    std::this_thread::yield();
  }
}

void end_shortcut_change(ShortcutRegistry& registry) { registry.change_seq.fetch_add(1); }

ShortcutDispatch::ShortcutDispatch(ShortcutRegistry& registry) : registry_(registry) {
  const std::uint64_t seq = registry_.change_seq.load();
  if (seq % 2 != 0) return;
  registry_.dispatches_in_flight.fetch_add(1);
  // The second read catches a change that began between the first read and the count. With 4 read
  // first, a writer that has begun gives 5 and one that has also finished gives 6; both differ
  // from 4, so the count is taken back and the event is not admitted.
  if (registry_.change_seq.load() != seq) {
    registry_.dispatches_in_flight.fetch_sub(1);
    return;
  }
  admitted_ = true;
}

void ShortcutDispatch::release() {
  if (!admitted_) return;
  // Clearing the flag makes a second call harmless: the destructor calls release() again, and
  // another subtraction would wrap the unsigned count below zero or hide a different event's
  // dispatch.
  admitted_ = false;
  registry_.dispatches_in_flight.fetch_sub(1);
}

std::optional<ShortcutBinding> find_registered_binding(ShortcutRegistry& registry,
                                                       const ParsedShortcut& shortcut) {
  std::shared_lock lock(registry.registered_mutex);
  // The binding is copied while the lock is held, so the caller's result does not depend on the
  // list staying as it is.
  if (const auto* b = binding_with_shortcut(registry.registered, shortcut)) return *b;
  return std::nullopt;
}

std::vector<ShortcutBinding> live_registered_bindings(ShortcutRegistry& registry,
                                                      const GlobalShortcutBackend& backend) {
  auto list = registered_bindings(registry);  // the lock is released before the backend is asked
  std::erase_if(list, [&](const ShortcutBinding& b) { return !backend.is_registered(b.shortcut); });
  return list;
}

// Works without rollback: each shortcut that can be registered is kept, and the others are
// collected as failures and joined into the returned error.
Status<> apply_global_shortcuts(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                const AppSettings& settings) {
  std::vector<std::string> errors;
  std::vector<RegistrationFailure> failures;

  std::vector<ShortcutBinding> desired;
  auto all = build_all_shortcut_bindings(settings);
  if (all.ok()) {
    desired = std::move(all).value();
  } else {
    // The complete set could not be built, but the table alone may still be usable. Its bindings
    // are then applied, and the first error is still returned at the end.
    errors.push_back(std::move(all).error());
    auto table = build_shortcut_table(settings);
    if (!table.ok()) {
      // Nothing is registered or unregistered.
      const bool active = !registered_bindings(registry).empty();
      set_registration_notice(registry, RegistrationNotice{{}, active, true});
      return err(std::move(table).error());
    }
    desired = std::move(table).value();
  }
  // Read before any registration is tried, so it covers errors other than a refused shortcut.
  // Refused ones are listed in `failures` and do not set it.
  bool other_error = !errors.empty();

  const auto recorded = registered_bindings(registry);
  auto live = recorded;
  std::erase_if(live, [&](const ShortcutBinding& b) { return !backend.is_registered(b.shortcut); });

  // Both comparisons are needed: the backend may have lost a recorded shortcut, or the settings
  // may have changed. Order counts as well, so the same bindings in another order lead to a change
  // that only rewrites the list.
  const bool unchanged = live == desired && desired == recorded;
  std::optional<ShortcutChangeScope> change;
  if (!unchanged) change.emplace(registry);

  for (const auto& binding : desired) {
    // The match is on the key combination alone. If a shortcut moves from one action to another,
    // its entry is rewritten here and the backend is not asked to register it twice.
    auto held = std::find_if(live.begin(), live.end(),
                             [&](const ShortcutBinding& b) { return b.shortcut == binding.shortcut; });
    if (held != live.end()) {
      *held = binding;  // the action follows the settings; the registration stays
      continue;
    }
    auto registered = backend.register_shortcut(binding.shortcut);
    if (registered.ok()) {
      live.push_back(binding);
    } else {
      failures.push_back(match_shortcut_action(settings, binding, registered.error()));
      errors.push_back(fmt::format("Failed to register shortcut {}: {}", canonical_shortcut_text(binding.shortcut),
                                   registered.error()));
    }
  }

  // The loop walks a copy because each successful removal shortens `live`.
  const auto snapshot = live;
  for (const auto& entry : snapshot) {
    if (holds_shortcut(desired, entry.shortcut)) continue;
    auto removed = backend.unregister_shortcut(entry.shortcut);
    if (removed.ok()) {
      remove_shortcut(live, entry.shortcut);
    } else {
      errors.push_back(fmt::format("Failed to unregister shortcut {}: {}", canonical_shortcut_text(entry.shortcut),
                                   removed.error()));
      // The entry stays in `live`, so the recorded list goes on naming a shortcut the desktop
      // still holds.
      other_error = true;
    }
  }

  // Bindings from the settings come first, in their own order, followed by those that could not be
  // unregistered. With A and B desired, B refused and C stuck, the list becomes A, C.
  std::vector<ShortcutBinding> next;
  for (const auto& binding : desired)
    if (holds_binding(live, binding)) next.push_back(binding);
  for (const auto& entry : live)
    if (!holds_binding(desired, entry)) next.push_back(entry);

  // Replaced while the change is still open, so an event admitted afterwards looks up its action
  // in the new list.
  if (change) replace_registered(registry, next);

  if (failures.empty() && !other_error)
    set_registration_notice(registry, std::nullopt);
  else
    set_registration_notice(registry, RegistrationNotice{std::move(failures), !next.empty(), other_error});

  change.reset();
  if (errors.empty()) return ok_status();
  return err(join(errors, "; "));
}

// Succeeds when there is nothing to release. If the backend refuses, the slot keeps its shortcut
// so that a later call can try again.
Status<> release_temporary_shortcut(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                    std::optional<std::uint64_t> token) {
  std::lock_guard lock(registry.temporary_mutex);
  auto& slot = registry.temporary_shortcut;
  if (!slot) return ok_status();
  if (token && *token != slot->token) return ok_status();  // another recording's shortcut
  // The desktop no longer holds it, so forgetting the slot is enough.
  if (!backend.is_registered(slot->shortcut)) {
    slot.reset();
    return ok_status();
  }
  auto removed = backend.unregister_shortcut(slot->shortcut);
  if (!removed.ok())
    return err(fmt::format("Failed to release temporary shortcut {}: {}", canonical_shortcut_text(slot->shortcut),
                           removed.error()));
  slot.reset();
  return ok_status();
}

Result<bool> refresh_shortcut_registration(ShortcutRegistry& registry, GlobalShortcutBackend& backend) {
  std::lock_guard config(settings_write_lock());
  std::lock_guard operation(registry.operation_lock);

  // A token of 0 means that no recording is active.
  if (registry.recording_token.load() != 0) {
    const std::int64_t now = clock().now_ms();
    // A clock before the epoch counts as not expired.
    const bool expired = now >= 0 && registry.recording_expires_at_ms.load() < static_cast<std::uint64_t>(now);
    if (expired) {
      // This scope ends with the block, before apply_global_shortcuts opens its own. The temporary
      // shortcut is released before the token is cleared.
      ShortcutChangeScope change(registry);
      TOVA_CHECK(release_temporary_shortcut(registry, backend, std::nullopt));
      registry.recording_token.store(0);
      registry.recording_expires_at_ms.store(0);
    }
  }
  if (registry.recording_token.load() != 0) return false;

  TOVA_TRY(const auto settings, current_settings());
  TOVA_CHECK(apply_global_shortcuts(registry, backend, settings));
  return true;
}

Result<ScreenshotShortcutStatus> screenshot_shortcut_status(ShortcutRegistry& registry,
                                                            const GlobalShortcutBackend& backend,
                                                            const RuntimeFlags& flags) {
  std::lock_guard config(settings_write_lock());
  std::lock_guard operation(registry.operation_lock);
  TOVA_TRY(const auto settings, current_settings());

  ScreenshotShortcutStatus status;
  status.shortcut = settings.screenshot_shortcut;
  status.recording = registry.recording_token.load() != 0;
  status.repairing = flags.shortcut_repair.load();
  status.conflict = false;
  // Returning before the parse means that an unreadable shortcut text is no error while the
  // shortcut is switched off.
  if (!settings.screenshot_shortcut_enabled) return status;

  status.enabled = true;
  auto parsed = parse_shortcut(settings.screenshot_shortcut);
  if (!parsed.ok())
    return err(fmt::format("Invalid screenshot shortcut '{}': {}", settings.screenshot_shortcut, parsed.error()));
  TOVA_TRY(const auto action, parse_screenshot_capture_mode(settings.screenshot_shortcut_capture_mode));
  // The action is part of the comparison below, so a shortcut registered for another capture mode
  // is reported as not registered.
  const ShortcutBinding binding{*parsed, action};
  bool held = false;
  {
    std::shared_lock lock(registry.registered_mutex);
    held = holds_binding(registry.registered, binding);
  }
  // The recorded list supplies the action and the backend confirms the key combination; neither
  // alone is enough.
  status.registered = held && backend.is_registered(binding.shortcut);
  return status;
}

Result<std::vector<ShortcutBinding>> plan_shortcut_targets(const std::vector<ShortcutBinding>& live,
                                                           const AppSettings& previous,
                                                           const AppSettings& next,
                                                           const std::vector<std::string>& touched) {
  auto old_built = build_all_shortcut_bindings(previous);
  // If the previous settings cannot be built, the old list is empty, so every binding of `next`
  // counts as new and is kept.
  const std::vector<ShortcutBinding> old = old_built.ok() ? std::move(old_built).value() : std::vector<ShortcutBinding>{};
  TOVA_TRY(const auto fresh, build_all_shortcut_bindings(next));

  std::vector<ShortcutBinding> targets;
  for (const auto& binding : fresh) {
    // A binding is kept if it is live, new or touched. One that is in both settings but not live
    // failed earlier; leaving it out stops that old failure from undoing an unrelated change.
    const bool keep = holds_binding(live, binding) || !holds_binding(old, binding) ||
                      std::find(touched.begin(), touched.end(), shortcut_binding_action_name(next, binding)) !=
                          touched.end();
    if (keep) targets.push_back(binding);
  }
  return targets;
}

// Empties the slot on success, so from then on only the returned binding tells the caller about a
// promoted registration. If the release fails, the slot is left as it was.
Result<std::optional<ShortcutBinding>> settle_temporary_shortcut(ShortcutRegistry& registry,
                                                                 GlobalShortcutBackend& backend,
                                                                 const std::vector<ShortcutBinding>& targets) {
  std::lock_guard lock(registry.temporary_mutex);
  auto& slot = registry.temporary_shortcut;
  if (!slot) return std::optional<ShortcutBinding>{};
  if (!backend.is_registered(slot->shortcut)) {
    slot.reset();
    return std::optional<ShortcutBinding>{};
  }
  if (const auto* target = binding_with_shortcut(targets, slot->shortcut)) {
    // The recording's registration now serves the binding.
    ShortcutBinding promoted = *target;
    slot.reset();
    return std::optional<ShortcutBinding>{std::move(promoted)};
  }
  auto removed = backend.unregister_shortcut(slot->shortcut);
  if (!removed.ok())
    return err(fmt::format("Failed to release temporary shortcut {}: {}", canonical_shortcut_text(slot->shortcut),
                           removed.error()));
  slot.reset();
  return std::optional<ShortcutBinding>{};
}

std::string join_rollback_errors(std::string error, const std::vector<std::string>& rollback_errors) {
  if (rollback_errors.empty()) return error;
  return fmt::format("{}; rollback also failed: {}", error, join(rollback_errors, "; "));
}

// `current` follows the backend step by step, so whenever a step fails it can be stored as the
// true state.
Status<> apply_shortcut_targets(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                const std::vector<ShortcutBinding>& targets,
                                const std::optional<ShortcutBinding>& promoted) {
  ShortcutChangeScope change(registry);
  auto current = live_registered_bindings(registry, backend);

  std::optional<ParsedShortcut> promotion;
  // A promoted shortcut is registered but not yet in the recorded list. Adding it to `current`
  // keeps it from being registered a second time below.
  if (promoted) {
    const auto* target = binding_with_shortcut(targets, promoted->shortcut);
    if (target && backend.is_registered(promoted->shortcut) && !holds_shortcut(current, promoted->shortcut)) {
      current.push_back(*target);
      promotion = promoted->shortcut;
    }
  }

  // Both lists compare key combinations only. With B and C current and A and B as targets, A is
  // added and C removed; a new action for B needs no backend call and arrives with the final list.
  std::vector<ShortcutBinding> to_add;
  for (const auto& t : targets)
    if (!holds_shortcut(current, t.shortcut)) to_add.push_back(t);
  std::vector<ShortcutBinding> to_remove;
  for (const auto& c : current)
    if (!holds_shortcut(targets, c.shortcut)) to_remove.push_back(c);

  std::optional<std::string> error;
  std::vector<std::string> rollback_errors;
  std::vector<ShortcutBinding> added;
  std::vector<ShortcutBinding> removed;

  // Undoes this call's additions, newest first. One that cannot be undone stays in `current` and
  // adds its error to the rollback text.
  auto unregister_added = [&] {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      auto r = backend.unregister_shortcut(it->shortcut);
      if (r.ok())
        remove_shortcut(current, it->shortcut);
      else
        rollback_errors.push_back(fmt::format("could not unregister newly added shortcut {}: {}",
                                              canonical_shortcut_text(it->shortcut), r.error()));
    }
  };

  // Additions come before removals, so a refused shortcut ends the attempt while the old ones are
  // still registered.
  for (const auto& binding : to_add) {
    auto r = backend.register_shortcut(binding.shortcut);
    if (!r.ok()) {
      error = fmt::format("Failed to register shortcut {}: {}", canonical_shortcut_text(binding.shortcut), r.error());
      unregister_added();
      break;
    }
    current.push_back(binding);
    added.push_back(binding);
  }

  if (!error) {
    for (const auto& entry : to_remove) {
      auto r = backend.unregister_shortcut(entry.shortcut);
      if (!r.ok()) {
        error = fmt::format("Failed to unregister shortcut {}: {}", canonical_shortcut_text(entry.shortcut), r.error());
        // Removed shortcuts are registered again before the added ones go. A restored entry is
        // appended, so the order of `current` may differ from before.
        for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
          auto back = backend.register_shortcut(it->shortcut);
          if (back.ok())
            current.push_back(*it);
          else
            rollback_errors.push_back(
                fmt::format("could not restore shortcut {}: {}", canonical_shortcut_text(it->shortcut), back.error()));
        }
        unregister_added();
        break;
      }
      remove_shortcut(current, entry.shortcut);
      removed.push_back(entry);
    }
  }

  if (error) {
    error = join_rollback_errors(std::move(*error), rollback_errors);
    // The temporary slot was already emptied when the shortcut was promoted, so a failed
    // transaction has to release it here. If that fails too, it stays in the list.
    if (promotion && holds_shortcut(current, *promotion)) {
      auto r = backend.unregister_shortcut(*promotion);
      if (r.ok())
        remove_shortcut(current, *promotion);
      else
        error = fmt::format("{}; rollback also failed: {}", *error,
                            fmt::format("could not release promoted shortcut {}: {}",
                                        canonical_shortcut_text(*promotion), r.error()));
    }
    replace_registered(registry, std::move(current));
    return err(std::move(*error));
  }

  // The targets replace `current` whole, which brings in their order and any changed actions.
  replace_registered(registry, targets);
  set_registration_notice(registry, std::nullopt);
  return ok_status();
}

Status<> update_shortcut_registration(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                      const std::vector<ShortcutBinding>& live, const AppSettings& previous,
                                      const AppSettings& next, const std::vector<std::string>& touched) {
  TOVA_TRY(const auto targets, plan_shortcut_targets(live, previous, next, touched));
  Result<std::optional<ShortcutBinding>> promoted = std::optional<ShortcutBinding>{};
  {
    // Closed before apply_shortcut_targets opens its own scope. Events may be admitted in between,
    // and they still find the old list.
    ShortcutChangeScope change(registry);
    promoted = settle_temporary_shortcut(registry, backend, targets);
  }
  if (!promoted.ok()) return err(std::move(promoted).error());
  return apply_shortcut_targets(registry, backend, targets, *promoted);
}

}  // namespace tova
