/*
 * Assembles the network status for the UI from the discovery state and writes it as JSON. The
 * builder holds the network and runtime locks throughout and takes one of two paths: with a
 * runtime it combines the session, device table, trust, recovery and invitations, without one it
 * falls back on the stored identity and the last start error. Commands get their answer through
 * the reply function, which builds the status anew after their own work is done. The lock helper
 * at the end gives such commands the runtime slot.
 */
#include "lan_sync/discovery/discovery_status.h"

#include <algorithm>
#include <utility>

#include "lan_sync/command_support.h"
#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

// The static reference makes the record on the first call and later calls return the same one. The
// strings are the JSON keys readers depend on, and the order of the calls is the order of the
// output, so a new member goes at the same place here as in the struct.
const json::Record<LanDeviceStatus>& describe(json::Tag<LanDeviceStatus>) {
  static const auto& r = json::describe_record<LanDeviceStatus>("LanDeviceStatus", [](auto& r) {
    r.field("id", &LanDeviceStatus::id);
    r.field("name", &LanDeviceStatus::name);
    r.field("platform", &LanDeviceStatus::platform);
    r.field("online", &LanDeviceStatus::online);
    r.field("availability", &LanDeviceStatus::availability);
    r.field("sameSession", &LanDeviceStatus::same_session);
    r.field("peerId", &LanDeviceStatus::peer_id);
    r.field("previousGroupMember", &LanDeviceStatus::previous_group_member);
    r.field("canRejoin", &LanDeviceStatus::can_rejoin);
  });
  return r;
}

const json::Record<LanInvitationStatus>& describe(json::Tag<LanInvitationStatus>) {
  static const auto& r = json::describe_record<LanInvitationStatus>("LanInvitationStatus", [](auto& r) {
    r.field("id", &LanInvitationStatus::id);
    r.field("deviceId", &LanInvitationStatus::device_id);
    r.field("deviceName", &LanInvitationStatus::device_name);
    r.field("direction", &LanInvitationStatus::direction);
    r.field("phase", &LanInvitationStatus::phase);
    r.field("pairingCode", &LanInvitationStatus::pairing_code);
    r.field("expiresAt", &LanInvitationStatus::expires_at);
    r.field("revision", &LanInvitationStatus::revision);
    r.field("scope", &LanInvitationStatus::scope);
    r.field("members", &LanInvitationStatus::members);
    r.field("error", &LanInvitationStatus::error);
    r.field("peerId", &LanInvitationStatus::peer_id);
  });
  return r;
}

const json::Record<LanDiscoveryStatus>& describe(json::Tag<LanDiscoveryStatus>) {
  static const auto& r = json::describe_record<LanDiscoveryStatus>("LanDiscoveryStatus", [](auto& r) {
    r.field("enabled", &LanDiscoveryStatus::enabled);
    r.field("activationConfigured", &LanDiscoveryStatus::activation_configured);
    r.field("hasPreviousGroup", &LanDiscoveryStatus::has_previous_group);
    r.field("previousGroupId", &LanDiscoveryStatus::previous_group_id);
    r.field("autoRecoveryActive", &LanDiscoveryStatus::auto_recovery_active);
    r.field("autoRepair", &LanDiscoveryStatus::auto_repair);
    r.field("repairPaused", &LanDiscoveryStatus::repair_paused);
    r.field("repairState", &LanDiscoveryStatus::repair_state);
    r.field("repairError", &LanDiscoveryStatus::repair_error);
    r.field("state", &LanDiscoveryStatus::state);
    r.field("deviceId", &LanDiscoveryStatus::device_id);
    r.field("devices", &LanDiscoveryStatus::devices);
    r.field("invitations", &LanDiscoveryStatus::invitations);
    r.field("error", &LanDiscoveryStatus::error);
    r.field("autoConnect", &LanDiscoveryStatus::auto_connect);
    r.field("autoConnectAvailable", &LanDiscoveryStatus::auto_connect_available);
    r.field("autoConnectError", &LanDiscoveryStatus::auto_connect_error);
    r.field("rememberedDevices", &LanDiscoveryStatus::remembered_devices);
  });
  return r;
}

namespace {

// A failed save or load of the recovery file hides the remembered group from every view of it.
// The room of the group this device runs now: from the invitation of a hosting or connected
// status; an invitation that cannot be read names the empty room.
std::optional<std::string> discovery_current_room(const LanSyncStatus& status) {
  if (status.state != kLanStateHosting && status.state != kLanStateConnected) return std::nullopt;
  if (!status.invitation) return std::nullopt;
  auto room = room_id_from_invitation(*status.invitation);
  return room ? std::move(room).value() : std::string();
}

bool discovery_is_session_peer(const LanSyncStatus& status, const std::string& peer) {
  return std::any_of(status.peers.begin(), status.peers.end(), [&](const PeerInfo& p) { return p.id == peer; });
}

// The derived fields build on each other, so their order matters: peer_id needs same_session, and
// can_rejoin needs both previous_group_member and same_session.
LanDeviceStatus discovery_device_status(const DiscoveredDevice& device, const std::optional<std::string>& current_room,
                                        const LanSyncStatus& session, const std::optional<recovery::Room>& remembered,
                                        const std::string& remembered_room_id) {
  LanDeviceStatus out;
  out.id = device.id;
  out.name = device.name;
  out.platform = device.platform;
  out.online = device.online;
  out.availability = device.availability;
  // Both halves are needed: the device advertises the current room and its peer id is in the
  // session's peer list. With no current room this is false, while an unreadable invitation gives
  // the empty room, which only a device with an empty room matches.
  out.same_session = current_room && device.room == *current_room && discovery_is_session_peer(session, device.peer);
  if (out.online && out.same_session) out.peer_id = device.peer;
  // Membership goes by device id, not by the peer id used for the session. A remembered member
  // that now advertises another room doesn't count.
  out.previous_group_member =
      remembered && device.room == remembered_room_id && remembered->members.contains(device.id);
  // A recovery port of 0 rules the device out: an online, compatible member of the remembered
  // group with port 0 still gets false, as does one already in the running session.
  out.can_rejoin = out.online && out.availability != "incompatible" && device.recovery_port != 0 &&
                   out.previous_group_member && !out.same_session;
  return out;
}

LanInvitationStatus discovery_invitation_status(InvitationListing listing) {
  LanInvitationStatus out;
  out.id = std::move(listing.id);
  out.device_id = std::move(listing.device_id);
  out.device_name = std::move(listing.device_name);
  out.direction = std::move(listing.direction);
  out.phase = std::move(listing.phase);
  out.pairing_code = std::move(listing.pairing_code);
  out.expires_at = listing.expires_at;
  out.revision = listing.revision;
  out.scope = std::move(listing.scope);
  out.members = std::move(listing.members);
  out.error = std::move(listing.error);
  out.peer_id = std::move(listing.peer_id);
  return out;
}

// Only the id and the name are copied, so whatever else a trust entry holds stays out of the
// status.
std::vector<PeerInfo> discovery_peer_infos(const std::vector<trust::Peer>& peers) {
  std::vector<PeerInfo> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(PeerInfo{p.id, p.name});
  return out;
}

// The caller holds the network lock, which covers the reads of discovery.network below. The
// identity and error locks are each held just long enough to copy a value, one after the other.
void discovery_fill_stopped(DiscoveryState& discovery, LanDiscoveryStatus& out) {
  std::optional<IdentitySnapshot> identity;
  {
    PoisonLock lock(discovery.identity_mutex);
    identity = discovery.identity;
  }
  std::optional<std::string> start_error;
  {
    PoisonLock lock(discovery.last_error_mutex);
    start_error = discovery.last_error;
  }
  // A start error wins over the setting, so it shows even when networking is off. The test against
  // true treats an unset choice like false: both give the disabled state, and "starting" is left
  // for enabled without a runtime or an error.
  if (start_error)
    out.state = std::string(kDiscoveryError);
  else if (discovery.network.enabled != true)
    out.state = std::string(kDiscoveryDisabled);
  else
    out.state = std::string(kDiscoveryStarting);
  out.repair_state = "idle";
  if (identity) {
    out.device_id = identity->device_id;
    for (const auto& d : identity->trusted) out.remembered_devices.push_back(PeerInfo{d.id, d.name});
    out.auto_connect_error = identity->trust_error;
  }
  out.error = std::move(start_error);
}

// Runs under the caller's runtime lock, which keeps the runtime in its slot. The context, shared
// record, recovery, devices, trust and invitations may each be null; their fields then keep the
// defaults.
void discovery_fill_running(LanRuntime& runtime, LanDiscoveryStatus& out) {
  const LanRuntimeContext* context = runtime.context.get();
  LanRuntimeShared* shared = context ? context->shared.get() : nullptr;
  RecoveryState* recovery = shared ? shared->recovery.get() : nullptr;

  // One snapshot serves the whole device list, so the devices are all compared with the same
  // session even if the status changes meanwhile.
  const LanSyncStatus session = shared && shared->status ? lan_sync_status_snapshot(*shared->status) : LanSyncStatus{};
  const std::optional<std::string> current_room = discovery_current_room(session);

  const std::optional<recovery::Room> remembered = recovery ? remembered_recovery_group(*recovery) : std::nullopt;
  std::string remembered_room_id;
  if (remembered) {
    // The status carries the id derived from the group's secret, not the secret itself.
    remembered_room_id = room_id_from_group_key(remembered->secret);
    out.has_previous_group = true;
    out.previous_group_id = remembered_room_id;
  }

  // Declared outside the block so that the device lock lasts to the end of the function, where the
  // table's error is read. The trust and recovery locks below are thus taken while it is held;
  // code that holds either of them must not then wait for the device lock, or the two could block
  // each other.
  std::optional<PoisonLock> devices_lock;
  if (runtime.devices) {
    devices_lock.emplace(runtime.devices->mutex);
    for (const auto& [id, device] : runtime.devices->devices)
      out.devices.push_back(discovery_device_status(device, current_room, session, remembered, remembered_room_id));
    std::stable_sort(out.devices.begin(), out.devices.end(), [](const LanDeviceStatus& a, const LanDeviceStatus& b) {
      // Online devices come first, then names in byte order, then ids as the tie-break. An online
      // "Zed" precedes an offline "Amy", and equal names keep a fixed order between calls.
      if (a.online != b.online) return a.online;
      if (a.name != b.name) return a.name < b.name;
      return a.id < b.id;
    });
  }

  std::optional<std::string> trust_error;
  if (context && context->trust) {
    PoisonLock lock(context->trust->mutex);
    out.remembered_devices = discovery_peer_infos(context->trust->document.peers);
    trust_error = context->trust->last_trust_save_error;
  }

  std::optional<std::string> connection_error;
  if (recovery) {
    {
      // This lock ends before auto_recovery_room gets the recovery state. The recovery fields are
      // read in several separate holds, so they need not all come from the same moment.
      PoisonLock lock(recovery->mutex);
      out.auto_repair = recovery->document.enabled;
      out.repair_paused = recovery->document.left;
      out.repair_state = recovery->worker_state;
      connection_error = recovery->storage_error;
    }
    out.auto_recovery_active = auto_recovery_room(*recovery).has_value();
    PoisonLock lock(recovery->mutex);
    out.repair_error = recovery->repair_error;
  }

  out.state = std::string(kDiscoveryReady);
  out.device_id = hex_encode_bytes(runtime.device_id);
  // The listings belong to this loop, so each is moved into its status entry.
  if (runtime.invitations)
    for (auto& listing : list_lan_invitations(*runtime.invitations))
      out.invitations.push_back(discovery_invitation_status(std::move(listing)));
  if (runtime.devices) out.error = runtime.devices->error;
  if (recovery) {
    PoisonLock lock(recovery->mutex);
    out.auto_connect = recovery->document.startup;
  }
  out.auto_connect_available = true;
  // One field serves two sources: the recovery file's storage error comes first, and the trust
  // save error shows only when there is none.
  out.auto_connect_error = connection_error ? std::move(connection_error) : std::move(trust_error);
}

}  // namespace

LanDiscoveryStatus build_lan_discovery_status(DiscoveryState& discovery) {
  LanDiscoveryStatus out;
  // Network before runtime is the lock order here; code that needs both must take them in the same
  // order. Both stay held until the status is complete, so the runtime can't be swapped while it
  // is read.
  PoisonLock network_lock(discovery.network_mutex);
  PoisonLock runtime_lock(discovery.runtime_mutex);
  if (discovery.runtime)
    discovery_fill_running(*discovery.runtime, out);
  else
    discovery_fill_stopped(discovery, out);
  // Set for both paths, and it separates three cases: unset gives enabled false and configured
  // false, a stored false gives false and true, a stored true gives true and true.
  out.enabled = discovery.network.enabled == true;
  out.activation_configured = discovery.network.enabled.has_value();
  return out;
}

std::string serialize_lan_discovery_status(const LanDiscoveryStatus& status) { return json::encode_text(status); }

// A guard from lock_running_runtime must be gone before this call, because building the status
// takes the runtime lock again. After an error no status is built.
CommandResult lan_discovery_reply(DiscoveryState& discovery, Status<> body) {
  if (!body) return err(std::move(body).error());
  return json::encode(build_lan_discovery_status(discovery));
}

}  // namespace tova::lan_sync

namespace tova::lan_sync {

// On success the returned guard still holds the lock and its pointer is not null, so the runtime
// may be used for as long as the guard lives. Unlike the status builder, this refuses a poisoned
// lock, since its callers may change the runtime.
Result<PoisonGuard<std::unique_ptr<LanRuntime>>> lock_running_runtime(DiscoveryState& discovery) {
  TOVA_TRY(auto slot, lock_for_change(discovery.runtime_mutex, discovery.runtime));
  if (!*slot) return err(std::string(kSyncDiscoveryFailed));
  return slot;
}

}  // namespace tova::lan_sync
