/*
 * Implements the commands through which the window reads and stores the device transfer targets,
 * and reads and acknowledges a pending transfer input. Both live in the automation state's fields
 * and are touched only under its lock. Target calls first check a copy of the LAN status, so
 * targets are tied to the local peer id of a running session. Inputs stay in place when read and
 * go when their version is acknowledged.
 */
#include "automation/device/commands.h"

#include <utility>

#include "automation/commands.h"
#include "automation/state/lock.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation {

namespace {

// A copy of the LAN status, taken and released before the automation state is locked.
Result<lan_sync::LanSyncStatus> lan_status_copy(CallContext& ctx) {
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  // A missing status becomes an error code here, before the dereference below.
  if (!lan->status) return err(std::string(lan_sync::kSyncStateUnavailable));
  return lan_sync::lan_sync_status_snapshot(*lan->status);
}

}  // namespace

const json::Record<StoredTargets>& describe(json::Tag<StoredTargets>) {
  static const auto& r = json::describe_record<StoredTargets>("StoredTargets", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("target", &StoredTargets::target).required();
    r.field("revision", &StoredTargets::revision).required();
  });
  return r;
}

// Passes only when the session is hosting or connected and its id is present and equal to the
// given one. Presence is tested before the id is dereferenced.
Status<> check_local_peer(const lan_sync::LanSyncStatus& status, const std::string& local_peer_id) {
  // A stopped session keeps its local peer id in the status, so the state tells whether it runs.
  const bool running = status.state == lan_sync::kLanStateHosting || status.state == lan_sync::kLanStateConnected;
  if (!running || !status.local_peer_id || *status.local_peer_id != local_peer_id)
    return err(std::string(lan_sync::kSyncSessionExpired));
  return ok_status();
}

Result<StoredTargets> read_device_transfer_targets(const lan_sync::LanSyncStatus& status, AutomationState& state,
                                                   const std::string& local_peer_id) {
  TOVA_CHECK(check_local_peer(status, local_peer_id));
  TOVA_TRY(auto locked, lock_automation_state(state));
  const std::optional<DeviceTargets>& stored = locked.fields().device_targets;
  // Targets kept under another peer id count as none, so a new session does not see an earlier
  // one's choice. The answer is copied while the lock is held.
  if (stored && stored->local_peer_id == local_peer_id) return StoredTargets{stored->target, stored->revision};
  return StoredTargets{};
}

// Checks that need only the status run before the lock is taken. Nothing is stored until every
// check has passed, so a refused write leaves the earlier targets as they were.
Status<> apply_device_transfer_targets(const lan_sync::LanSyncStatus& status, AutomationState& state,
                                       const std::string& local_peer_id, const Target& target,
                                       std::uint64_t revision, std::uint64_t automation_version) {
  TOVA_CHECK(check_local_peer(status, local_peer_id));
  // Only a non-empty selection is checked; "all" and an empty list are stored as chosen.
  if (const auto* selected = std::get_if<Target::Selected>(&target.mode); selected && !selected->device_ids.empty())
    TOVA_CHECK(resolve_transfer_targets(status, target));
  TOVA_TRY(auto locked, lock_automation_state(state));
  // The counter first: a UI write based on a stale snapshot is refused whatever its revision.
  if (automation_version != locked.state().automation_version) return err(std::string(kTransferInputChanged));
  // Zero is refused even when nothing is stored yet, so a stored revision is at least 1.
  if (revision == 0) return err(std::string(lan_sync::kSyncInvalidData));
  std::optional<DeviceTargets>& stored = locked.fields().device_targets;
  // A late or repeated write succeeds without changing anything. With revision 5 stored for this
  // peer, 4 and 5 are ignored and 6 replaces it. Under a different peer id the comparison is
  // skipped and any revision from 1 up is stored.
  if (stored && stored->local_peer_id == local_peer_id && stored->revision >= revision) return ok_status();
  // The record is replaced as a whole, so peer id, target and revision belong to the same write.
  stored = DeviceTargets{local_peer_id, target, revision};
  return ok_status();
}

Result<std::optional<DeviceTransferInput>> read_device_transfer_input(AutomationState& state) {
  TOVA_TRY(auto locked, lock_automation_state(state));
  // Returns a copy and leaves the input stored, so repeated reads give the same input until it is
  // acknowledged or replaced.
  return locked.fields().device_input;
}

// Succeeds whether or not something was removed, so acknowledging twice is harmless.
Status<> ack_device_transfer_input(AutomationState& state, std::uint64_t version) {
  TOVA_TRY(auto locked, lock_automation_state(state));
  std::optional<DeviceTransferInput>& input = locked.fields().device_input;
  // An acknowledgement of an older version leaves the newer input in place.
  if (input && input->version == version) input.reset();
  return ok_status();
}

void register_device_commands(CommandRegistry& registry) {
  registry.bind("get_device_transfer_targets", [](CallContext& ctx) -> CommandResult {
    // Arguments are read first, so a missing or mistyped one ends the command before any state is
    // looked up.
    TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(const auto status, lan_status_copy(ctx));
    TOVA_TRY(auto stored, read_device_transfer_targets(status, *automation, local_peer_id));
    return json::encode(stored);
  });
  registry.bind("set_device_transfer_targets", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
    TOVA_TRY(auto target, ctx.arg<Target>("target"));
    TOVA_TRY(auto revision, ctx.arg<std::uint64_t>("revision"));
    TOVA_TRY(auto automation_version, ctx.arg<std::uint64_t>("automationVersion"));
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    // This copy must stay ahead of the call below, which locks the automation state.
    TOVA_TRY(const auto status, lan_status_copy(ctx));
    TOVA_CHECK(apply_device_transfer_targets(status, *automation, local_peer_id, target, revision, automation_version));
    return json::Value();
  });
  registry.bind("get_device_transfer_input", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(auto input, read_device_transfer_input(*automation));
    // No pending input is a normal answer, not an error: the window gets a default JSON value.
    if (!input) return json::Value();
    return serialize_device_transfer_input(*input);
  });
  registry.bind("ack_device_transfer_input", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto version, ctx.arg<std::uint64_t>("version"));
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_CHECK(ack_device_transfer_input(*automation, version));
    return json::Value();
  });
}

}  // namespace tova::automation
