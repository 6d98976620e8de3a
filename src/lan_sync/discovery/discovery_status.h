// What the UI shows about the local network: whether LAN networking is on, this device's id, the
// devices found, the invitations in progress, the remembered group with its repair and reconnect
// switches, and the errors of each. Built afresh from DiscoveryState on every call; nothing keeps
// it. Every discovery, invitation and remembered-group command answers with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/trust/recovery_file.h"
#include "core/poison.h"

namespace tova::lan_sync {

struct DiscoveryState;
struct RecoveryState;
struct LanRuntime;

// The four values of LanDiscoveryStatus::state.
inline constexpr std::string_view kDiscoveryReady = "ready";
inline constexpr std::string_view kDiscoveryStarting = "starting";
inline constexpr std::string_view kDiscoveryDisabled = "disabled";
inline constexpr std::string_view kDiscoveryError = "error";

// One device found on the network: five fields copied from its table entry, four derived.
struct LanDeviceStatus {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  std::string availability;
  bool same_session = false;           // a member of this device's running group
  std::optional<std::string> peer_id;  // only while online and in the running group
  bool previous_group_member = false;  // a member of the usable remembered group
  bool can_rejoin = false;             // the remembered group can be rejoined through it
  bool operator==(const LanDeviceStatus&) const = default;
};

// One entry of the invitation table, field for field.
struct LanInvitationStatus {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string direction;
  std::string phase;
  std::optional<std::string> pairing_code;
  std::int64_t expires_at = 0;  // ms since the Unix epoch
  std::uint64_t revision = 0;
  SyncScope scope;
  std::vector<PeerInfo> members;
  std::optional<std::string> error;
  std::optional<std::string> peer_id;
  bool operator==(const LanInvitationStatus&) const = default;
};

struct LanDiscoveryStatus {
  bool enabled = false;
  bool activation_configured = false;
  bool has_previous_group = false;
  std::optional<std::string> previous_group_id;
  bool auto_recovery_active = false;
  bool auto_repair = false;
  bool repair_paused = false;
  std::string repair_state = "idle";
  std::optional<std::string> repair_error;
  std::string state{kDiscoveryDisabled};
  std::optional<std::string> device_id;
  std::vector<LanDeviceStatus> devices;
  std::vector<LanInvitationStatus> invitations;
  std::optional<std::string> error;
  bool auto_connect = false;
  bool auto_connect_available = false;
  std::optional<std::string> auto_connect_error;
  std::vector<PeerInfo> remembered_devices;  // the trusted devices, in stored order
  bool operator==(const LanDiscoveryStatus&) const = default;
};

// Keys in declaration order; every absent optional written as null.
const json::Record<LanDeviceStatus>& describe(json::Tag<LanDeviceStatus>);
const json::Record<LanInvitationStatus>& describe(json::Tag<LanInvitationStatus>);
const json::Record<LanDiscoveryStatus>& describe(json::Tag<LanDiscoveryStatus>);

// Never fails: every lock it takes is taken over when poisoned. It takes the network setting, the
// runtime slot and then the parts of a running runtime, so a caller holds none of them.
LanDiscoveryStatus build_lan_discovery_status(DiscoveryState& discovery);

// One compact JSON object.
std::string serialize_lan_discovery_status(const LanDiscoveryStatus& status);

// The answer of a discovery command whose body ended with `body`: its error unchanged, or the
// status built now (the body has released its locks) as JSON.
CommandResult lan_discovery_reply(DiscoveryState& discovery, Status<> body);

// The runtime slot locked for a discovery command: SYNC_STATE_UNAVAILABLE when poisoned,
// SYNC_DISCOVERY_FAILED when no runtime runs.
Result<PoisonGuard<std::unique_ptr<LanRuntime>>> lock_running_runtime(DiscoveryState& discovery);

}  // namespace tova::lan_sync

