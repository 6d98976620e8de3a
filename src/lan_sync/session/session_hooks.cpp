/*
 * Holds one process-wide slot for each session step that is installed from elsewhere, with a
 * setter and a caller for each. The callers fetch the hook anew on every call, so the order that
 * counts is installing before calling. An empty slot is an error for hosting and joining, which
 * must return a status, but the two clean-ups simply do nothing.
 */
#include "lan_sync/session/session_hooks.h"

#include <utility>

#include "core/hook_slot.h"
#include "lan_sync/command_support.h"

namespace tova::lan_sync {

namespace {

// The slots are function-local statics, built on first use, so a hook can be set even during
// another file's static initialization.
HookSlot<StartSyncHostHook>& session_hooks_host_slot() {
  static HookSlot<StartSyncHostHook> slot;
  return slot;
}
HookSlot<LanJoinHook>& session_hooks_join_slot() {
  static HookSlot<LanJoinHook> slot;
  return slot;
}
HookSlot<std::function<void()>>& session_hooks_dropped_files_slot() {
  static HookSlot<std::function<void()>> slot;
  return slot;
}
HookSlot<std::function<void(const std::string&)>>& session_hooks_session_drops_slot() {
  static HookSlot<std::function<void(const std::string&)>> slot;
  return slot;
}

}  // namespace

void set_start_sync_host_hook(StartSyncHostHook hook) { session_hooks_host_slot().set(std::move(hook)); }

Result<LanSyncStatus> start_sync_host(const StartSyncHostRequest& request) {
  // Taken into a local first, so the check and the call below use the same hook.
  auto hook = session_hooks_host_slot().get();
  if (!hook) return err(not_part_of_this_build("the LAN hub"));
  return hook(request);
}

void set_lan_join_hook(LanJoinHook hook) { session_hooks_join_slot().set(std::move(hook)); }

Result<LanSyncStatus> run_lan_join_session(const LanJoinRequest& request) {
  auto hook = session_hooks_join_slot().get();
  if (!hook) return err(not_part_of_this_build("the LAN member join"));
  return hook(request);
}

void set_clear_pending_dropped_files_hook(std::function<void()> hook) {
  session_hooks_dropped_files_slot().set(std::move(hook));
}

void clear_pending_dropped_files() {
  if (auto hook = session_hooks_dropped_files_slot().get()) hook();
}

void set_discard_session_drops_hook(std::function<void(const std::string&)> hook) {
  session_hooks_session_drops_slot().set(std::move(hook));
}

void discard_session_drops(const std::string& local_peer_id) {
  if (auto hook = session_hooks_session_drops_slot().get()) hook(local_peer_id);
}

}  // namespace tova::lan_sync
