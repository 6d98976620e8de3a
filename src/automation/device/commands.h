// The device-transfer editor's commands as plain functions over the LAN status copy and the
// automation state, so tests and the automation tools call them without the dispatcher. The
// caller takes the status copy (lan_sync_status_snapshot) before any of these locks the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "automation/device/targets.h"
#include "core/result.h"

namespace tova {
struct AutomationState;
}

namespace tova::automation {

// The answer of get_device_transfer_targets: {"target", "revision"}, in this order.
struct StoredTargets {
  Target target;
  std::uint64_t revision = 0;
  bool operator==(const StoredTargets&) const = default;
};
const json::Record<StoredTargets>& describe(json::Tag<StoredTargets>);

// "SYNC_SESSION_EXPIRED" unless a session runs (hosting or connected) and the status carries a
// local peer id byte-equal to `local_peer_id`.
Status<> check_local_peer(const lan_sync::LanSyncStatus& status, const std::string& local_peer_id);

// The targets stored for `local_peer_id`, or the target all with revision 0 when none are or they
// belong to another peer. "SYNC_SESSION_EXPIRED", "TRANSFER_STATE_UNAVAILABLE".
Result<StoredTargets> read_device_transfer_targets(const lan_sync::LanSyncStatus& status, AutomationState& state,
                                                   const std::string& local_peer_id);

// The body of set_device_transfer_targets: the peer check, a non-empty selection resolved against
// the status, then under the state's lock the automation version, revision 0, and an equal or
// older revision for the same peer kept as success without change. Writes no file, emits nothing.
Status<> apply_device_transfer_targets(const lan_sync::LanSyncStatus& status, AutomationState& state,
                                       const std::string& local_peer_id, const Target& target,
                                       std::uint64_t revision, std::uint64_t automation_version);

// The pending editor input, or none. "TRANSFER_STATE_UNAVAILABLE".
Result<std::optional<DeviceTransferInput>> read_device_transfer_input(AutomationState& state);

// Clears the pending input when its version is `version`; any other version changes nothing.
Status<> ack_device_transfer_input(AutomationState& state, std::uint64_t version);

}  // namespace tova::automation
