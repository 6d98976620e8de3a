/*
 * Changes which devices this one knows and trusts, and replaces its own identity. Such a change
 * may touch the discovery table, the remembered group's blocked list, the trust file, the stored
 * links and the running session, so the order of steps decides what remains after a failure.
 * Dismissing and forgetting lock the runtime slot first and the session operation second, and hold
 * both to the end; a reset locks the network settings and then the slot. The forget commands
 * finish by calling a replaceable revocation hook.
 */
#include "lan_sync/discovery/identity_commands.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/discovery/runtime.h"
#include "lan_sync/hub/rekey_handover.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/recovery/network/server.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "storage/config_dir_pointer.h"

namespace tova::lan_sync {

namespace {

// A function-local static is built on first use, and its initialization is thread-safe, so the
// slot does not depend on the order in which globals are constructed.
HookSlot<TrustRevocationHook>& identity_revocation_slot() {
  static HookSlot<TrustRevocationHook> slot;
  return slot;
}

// What a forget works on, taken from the slot it keeps locked.
struct IdentityForgetParts {
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<RecoveryState> recovery;
  std::shared_ptr<DeviceTrustState> trust;
};

// Tests every pointer the forget commands dereference later, in one place, so a partly built
// runtime is refused before anything is changed.
Result<IdentityForgetParts> identity_forget_parts(const LanRuntime& runtime) {
  const auto& context = runtime.context;
  if (!context || !context->lan || !context->shared || !context->shared->recovery || !context->trust)
    return err(std::string(kSyncStateUnavailable));
  return IdentityForgetParts{context, context->shared->recovery, context->trust};
}

// Ids may arrive in either case: "AB12" and "ab12" name the same device.
bool identity_same_device(std::string_view a, std::string_view b) { return equal_ignore_ascii_case(a, b); }

// Whether `id` (any case) is among the trusted devices; with none, whether any device is.
bool identity_was_trusted(DeviceTrustState& trust, const std::optional<std::string>& id) {
  PoisonLock lock(trust.mutex);
  const auto& peers = trust.document.peers;
  if (!id) return !peers.empty();
  return std::any_of(peers.begin(), peers.end(), [&](const trust::Peer& p) { return identity_same_device(p.id, *id); });
}

// Writes `next` as the trust state's document, the caller holding its lock; on failure the old
// document stays and the error is kept as the store's last error.
Status<> identity_write_trust(DeviceTrustState& trust, trust::Document next) {
  auto written = write_device_identity_file(trust.path, next);
  if (!written) {
    trust.last_trust_save_error = written.error();
    return written;
  }
  trust.document = std::move(next);
  // A successful write also clears an error left by an earlier failed one.
  trust.last_trust_save_error.reset();
  return ok_status();
}

// Compares exactly, unlike the device id comparison above: both sides are peer ids of the session.
bool identity_is_session_peer(const LanSyncStatus& status, std::string_view peer) {
  return std::any_of(status.peers.begin(), status.peers.end(), [&](const PeerInfo& p) { return p.id == peer; });
}

// Whether the discovered device takes part in the group this device runs.
bool identity_device_in_running_group(const DiscoveredDevice& device, std::string_view device_id,
                                      const std::vector<InvitationListing>& invitations,
                                      const LanSyncStatus& status) {
  // In any other state there is no group for the device to belong to, whatever old invitations
  // say.
  if (status.state != kLanStateHosting && status.state != kLanStateConnected) return false;
  // First way to belong: the device announces the room of the current invitation and its peer is
  // in the session. An invitation that yields no room falls through to the second way, a connected
  // invitation for this device whose peer is in the session.
  if (status.invitation) {
    auto room = room_id_from_invitation(*status.invitation);
    if (room && *room == device.room && identity_is_session_peer(status, device.peer)) return true;
  }
  return std::any_of(invitations.begin(), invitations.end(), [&](const InvitationListing& i) {
    return identity_same_device(i.device_id, device_id) && i.phase == kInvitationConnected && i.peer_id &&
           identity_is_session_peer(status, *i.peer_id);
  });
}

}  // namespace

void set_trust_revocation_hook(TrustRevocationHook hook) { identity_revocation_slot().set(std::move(hook)); }

TrustRevocationHook trust_revocation_hook() {
  // An empty slot means the default, so callers get the hub's revocation unless another hook was
  // set.
  if (auto hook = identity_revocation_slot().get()) return hook;
  return revoke_device_trust;
}

Status<> dismiss_lan_device(DiscoveryState& discovery, std::string_view device_id) {
  TOVA_TRY(auto slot, lock_running_runtime(discovery));
  LanRuntime& runtime = **slot;
  if (!runtime.context || !runtime.context->shared || !runtime.context->shared->status || !runtime.devices ||
      !runtime.invitations)
    return err(std::string(kSyncStateUnavailable));
  LanRuntimeShared& shared = *runtime.context->shared;
  // The order is slot, session operation, then device table. Code that takes these locks in
  // another order while holding one of them could deadlock with this.
  TOVA_TRY(auto operation, lock_for_change(shared.session_change, shared));
  TOVA_TRY(auto devices, lock_for_change(runtime.devices->mutex, runtime.devices->devices));
  // The invitations and the status are copied while the table is locked, so the device cannot
  // change in the table between the checks and the erase.
  const std::vector<InvitationListing> invitations = list_lan_invitations(*runtime.invitations);
  const LanSyncStatus status = lan_sync_status_snapshot(*shared.status);
  TOVA_CHECK(validate_peer_id(device_id));

  // The table keeps ids as announced; the UI passes them back as shown, in any case.
  auto found = devices->find(std::string(device_id));
  if (found == devices->end())
    found = std::find_if(devices->begin(), devices->end(),
                         [&](const auto& entry) { return identity_same_device(entry.first, device_id); });
  if (found == devices->end()) return ok_status();
  // A reference into the table, valid only until the erase below.
  const DiscoveredDevice& device = found->second;
  if (device.online) return err(std::string(kSyncDiscoveryDeviceOnline));
  // Only an invitation in an active phase blocks the dismissal; a finished one for the same device
  // does not.
  if (std::any_of(invitations.begin(), invitations.end(), [&](const InvitationListing& i) {
        return identity_same_device(i.device_id, device_id) && is_active_invitation_phase(i.phase);
      }))
    return err(std::string(kSyncPairAlreadyPending));
  if (identity_device_in_running_group(device, device_id, invitations, status))
    return err(std::string(kSyncPairDeviceBusy));
  devices->erase(found);
  return ok_status();
}

Result<std::shared_ptr<DeviceTrustState>> create_fresh_device_identity(const std::filesystem::path& config_dir) {
  // The id is drawn before the disk is touched, so a random failure leaves no directory or file
  // behind.
  TOVA_TRY(std::string id, new_random_hex_id());
  trust::Document document{1, std::move(id), {}};
  std::error_code ec;
  // With the error code overload a failure is reported in ec instead of thrown, and an existing
  // directory is no error.
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return err(std::string(kSyncTrustSaveFailed));
  const std::filesystem::path path = config_dir / kDeviceIdentityFileName;
  // The state is built only after the file is written, so a returned state always has its identity
  // on disk.
  TOVA_CHECK(write_device_identity_file(path, document));
  auto state = std::make_shared<DeviceTrustState>();
  state->path = path;
  state->document = std::move(document);
  return state;
}

Status<> reset_lan_device_identity(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                   const std::shared_ptr<StorageState>& storage) {
  // Both locks are held to the end, so neither the setting nor the slot can change between the
  // stop and the restart.
  TOVA_TRY(auto network, lock_for_change(discovery.network_mutex, discovery.network));
  TOVA_TRY(auto slot, lock_for_change(discovery.runtime_mutex, discovery.runtime));
  TOVA_CHECK(check_lan_sync_state(*lan));

  std::shared_ptr<DeviceTrustState> trust;
  if (*slot) {
    // Copied before the stop, so the trust state outlives whatever happens to the runtime in the
    // slot.
    if ((*slot)->context) trust = (*slot)->context->trust;
    TOVA_CHECK(stop_lan_runtime_in_slot(*slot));
  }
  // A failed stop returns here, before the id or the trusted devices are changed.
  TOVA_CHECK(stop_lan_session(*lan));
  auto config_dir = ensure_config_dir();
  if (!config_dir) return err(std::string(kSyncTrustSaveFailed));

  // An existing trust state is changed in place, so other holders of the same object see the new
  // id. Without a runtime there is none, and a new file and state are made.
  if (trust) {
    TOVA_TRY(auto held, lock_for_change(trust->mutex, *trust));
    ++held->trust_generation;
    // With generation 7 before, both values become 8. The marks of single devices are at most 7,
    // so the reset mark covers them and they can be dropped.
    held->trust_reset_generation = held->trust_generation;
    held->forgotten_peer_generations.clear();
    trust::Document next = held->document;
    // Drawn into the copy, so a failure leaves the current document with its old id.
    TOVA_TRY(next.id, new_random_hex_id());
    next.peers.clear();
    TOVA_CHECK(identity_write_trust(*held, std::move(next)));
  } else {
    TOVA_TRY(trust, create_fresh_device_identity(*config_dir));
  }
  publish_identity_snapshot(discovery, *trust);
  // The secrets shared under the old id go with it; a failure here stops nothing of the reset.
  const Status<> unlinked = forget_all_device_links(*config_dir);
  // Must follow the change of identity: the id is read from the trust state at this moment, and
  // the fresh recovery file is to carry the new one.
  TOVA_CHECK(reset_group_recovery_file(*lan->runtime->recovery, *config_dir, hex_encode_bytes(local_device_id(*trust))));

  // A failed restart is the status's to show, not the reset's.
  std::optional<std::string> start_error;
  if (network->enabled == true) {
    // Once discovery has been stopped, no new runtime is started; the reason is recorded as the
    // start error instead.
    if (discovery.stopped.load()) {
      start_error = std::string(kSyncStopped);
    } else {
      auto started = start_lan_runtime(lan, storage);
      if (started)
        *slot = std::move(started).value();
      else
        start_error = std::move(started).error();
    }
  }
  PoisonLock last_error_lock(discovery.last_error_mutex);
  // Assigned in every case, so a successful start, or a setting that is off, also clears an older
  // error.
  discovery.last_error = std::move(start_error);
  return unlinked;
}

// Blocks first and removes trust second: if a later step fails, the device is already blocked. The
// slot and the session operation stay locked through the hook call.
Status<> forget_lan_device(DiscoveryState& discovery, std::string_view device_id) {
  TOVA_TRY(auto slot, lock_running_runtime(discovery));
  TOVA_TRY(IdentityForgetParts parts, identity_forget_parts(**slot));
  TOVA_TRY(auto operation, lock_for_change(parts.context->shared->session_change, *parts.context->shared));
  TOVA_TRY(const DeviceId device, validate_peer_id(device_id));
  // The form this program stores ids in; any case names the same device.
  const std::string id = hex_encode_bytes(device);
  // Refused before the remembered group is touched: blocking this device's own id would lock it
  // out of its own group.
  if (device == local_device_id(*parts.trust)) return err(std::string(kSyncInvalidPeer));
  // Must be read before the peer is removed below, or the hook would be told that the device had
  // never been trusted.
  const bool was_trusted = identity_was_trusted(*parts.trust, id);

  {
    RecoveryState& recovery = *parts.recovery;
    PoisonLock lock(recovery.mutex);
    // Raised even when the device is already blocked, so a repeated forget also marks earlier
    // recovery work as outdated.
    ++recovery.generation;
    recovery::Document next = recovery.document;
    const bool listed = std::any_of(next.blocked.begin(), next.blocked.end(),
                                    [&](const std::string& b) { return identity_same_device(b, id); });
    // A device takes only one place in the list. When the list is full, forgetting a device
    // already on it still works, while a new one is refused before the blocked list or the trust
    // changes.
    if (!listed) {
      if (next.blocked.size() >= kMaxBlockedDevices) return err(std::string(kSyncRecoveryLimit));
      next.blocked.push_back(id);
    }
    std::erase_if(recovery.peer_table, [&](const auto& entry) { return identity_same_device(entry.first, id); });
    // Set in memory before the save, so the block holds even if the save fails; the command then
    // returns with the trust still unchanged.
    recovery.document.blocked = next.blocked;
    TOVA_CHECK(save_group_recovery_state(recovery, next));
  }
  TOVA_CHECK(refresh_hosted_member_peer_ids(*parts.context->lan));

  {
    TOVA_TRY(auto trust, lock_for_change(parts.trust->mutex, *parts.trust));
    const auto& peers = trust->document.peers;
    // A device that was not trusted causes no file write and no new generation here, though it has
    // been blocked above.
    if (std::any_of(peers.begin(), peers.end(), [&](const trust::Peer& p) { return identity_same_device(p.id, id); })) {
      trust::Document next = trust->document;
      std::erase_if(next.peers, [&](const trust::Peer& p) { return identity_same_device(p.id, id); });
      TOVA_CHECK(identity_write_trust(*trust, std::move(next)));
      ++trust->trust_generation;
      // Recorded after the write has succeeded. With generation 7 before, the generation and this
      // device's mark both become 8; the key is the normalized id, so one device has one entry.
      trust->forgotten_peer_generations[id] = trust->trust_generation;
    }
  }
  // The secret shared with the device goes with its trust; the re-key runs all the same.
  const Status<> unlinked = forget_device_link(parts.trust->path.parent_path(), id);
  if (auto revoke = trust_revocation_hook()) revoke(*parts.context, id, was_trusted);
  return unlinked;
}

Status<> forget_lan_devices(DiscoveryState& discovery) {
  TOVA_TRY(auto slot, lock_running_runtime(discovery));
  TOVA_TRY(IdentityForgetParts parts, identity_forget_parts(**slot));
  TOVA_TRY(auto operation, lock_for_change(parts.context->shared->session_change, *parts.context->shared));
  // Read before the peers are cleared; afterwards the answer would always be no.
  const bool was_trusted = identity_was_trusted(*parts.trust, std::nullopt);

  // The group is left before trust is dropped, so a failure here returns with the trusted devices
  // intact.
  TOVA_CHECK(leave_recovery_group(*parts.recovery));
  TOVA_CHECK(refresh_hosted_member_peer_ids(*parts.context->lan));
  {
    TOVA_TRY(auto trust, lock_for_change(parts.trust->mutex, *parts.trust));
    ++trust->trust_generation;
    // One mark stands for all devices, so the marks of single ones are cleared, as in the identity
    // reset.
    trust->trust_reset_generation = trust->trust_generation;
    trust->forgotten_peer_generations.clear();
    trust::Document next = trust->document;
    next.peers.clear();
    TOVA_CHECK(identity_write_trust(*trust, std::move(next)));
  }
  const Status<> unlinked = forget_all_device_links(parts.trust->path.parent_path());
  // No id tells the hook that every device was forgotten.
  if (auto revoke = trust_revocation_hook()) revoke(*parts.context, std::nullopt, was_trusted);
  return unlinked;
}

void register_lan_identity_commands(CommandRegistry& registry) {
  registry.bind("dismiss_lan_device", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_id, ctx.arg<std::string>("deviceId"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    // The task owns the id string, which the operation only views; a view of the handler's local
    // could dangle if the task outlived the handler.
    return run_lan_task(ctx, [discovery = states.discovery, device_id = std::move(device_id)] {
      return lan_discovery_reply(*discovery, dismiss_lan_device(*discovery, device_id));
    });
  });
  registry.bind("reset_lan_device_identity", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(LanStates states, lan_states(ctx));
    // Captures all the states, because a restart needs the LAN and storage states besides
    // discovery.
    return run_lan_task(ctx, [states] {
      return lan_discovery_reply(*states.discovery, reset_lan_device_identity(*states.discovery, states.lan, states.storage));
    });
  });
  registry.bind("forget_lan_device", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_id, ctx.arg<std::string>("deviceId"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery, device_id = std::move(device_id)] {
      return lan_discovery_reply(*discovery, forget_lan_device(*discovery, device_id));
    });
  });
  registry.bind("forget_lan_devices", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery] {
      return lan_discovery_reply(*discovery, forget_lan_devices(*discovery));
    });
  });
}

}  // namespace tova::lan_sync
