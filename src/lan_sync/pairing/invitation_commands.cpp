/*
 * Tests and records the UI's three invitation commands. Inviting picks the device, makes sure this
 * device hosts, and hands a start request to the given steps, while answering and cancelling only
 * change the phase of a table entry. The command bodies take the runtime holder's lock first and
 * keep it to the end. Further locks nest inside it, the status lock before the table lock, and
 * that order must be kept. Refusals come back as codes.
 */
#include "lan_sync/pairing/invitation_commands.h"

#include <chrono>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/pairing/initiator.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/device_name.h"
#include "lan_sync/status/scope_arguments.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kInvitationAvailable = "available";

// The entry's direction, empty when there is none (an entry's direction never changes).
Result<std::string> invitation_commands_direction(InvitationTable& table, std::string_view id) {
  // The flag is read with the lock held, and a poisoned table is reported rather than searched.
  // The other lock and test pairs here follow the same pattern.
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(id));
  // An empty direction is not an error here. The answer then takes the path for incoming entries,
  // whose own lookup reports the missing entry as expired.
  return found == table.entries.end() ? std::string() : found->second.direction;
}

}  // namespace

Status<> check_pairing_device_idle(const LanSyncStatus& status) {
  if (status.state == kLanStateConnected || status.state == kLanStateHosting) return err(kSyncPairDeviceBusy);
  return ok_status();
}

Status<> check_local_sending_unchanged(const LanSyncStatus& status, const std::optional<SelectionRule>& local_sending) {
  // Tested first, so even a rule equal to the one in the status is refused while the sending rule
  // failed to load.
  if (status.error == kSyncSendingLoadFailed) return err(kSyncSendingLoadFailed);
  if (!local_sending || *local_sending != status.scope.selection) return err(kSyncLocalSendingChanged);
  return ok_status();
}

// Ends a pending entry as accepted or declined in one critical section, so two answers to the same
// entry cannot both succeed: the second finds it no longer pending.
Status<> answer_pending_invitation(InvitationTable& table, std::string_view id, bool accept, std::uint64_t revision,
                                   std::string_view pairing_code, std::string_view direction) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  prune_lan_invitations(table.entries);
  if (table.entries.empty()) return err(kSyncPairExpired);
  // Declining skips this test. It runs before the lookup, so accepting any id reports busy while
  // another incoming entry is accepted or connecting.
  if (accept && direction == kInvitationIncoming) {
    // Only one incoming invitation can be on its way to completion.
    for (const auto& [other_id, other] : table.entries) {
      if (other_id != id && other.direction == kInvitationIncoming &&
          (other.phase == kInvitationConnecting || other.phase == kInvitationAccepted))
        return err(kSyncPairDeviceBusy);
    }
  }
  auto found = table.entries.find(std::string(id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  InvitationEntry& entry = found->second;
  const auto age = clock().monotonic() - entry.created;
  // The limit itself counts as expired: an entry created at 10 s on the monotonic clock and
  // answered at 70 s is 60 s old and too late. Its code is dropped, and the phase test below then
  // refuses the answer. Entries in an inactive phase keep the outcome they have.
  if (age >= std::chrono::milliseconds(kInvitationLifetimeMs) && is_active_invitation_phase(entry.phase)) {
    entry.phase = std::string(kInvitationExpired);
    entry.pairing_code.reset();
  }
  // A wrong direction, an entry already answered and one just marked expired all give the same
  // code.
  if (entry.direction != direction || entry.phase != kInvitationPending) return err(kSyncPairExpired);
  // An acceptance must match what the user was shown. If the screen showed revision 3 and the
  // entry now has revision 4, it is refused even with an equal code, and the entry stays pending
  // for a new answer. A decline needs neither value.
  if (accept && (revision != entry.revision || !entry.pairing_code || *entry.pairing_code != pairing_code))
    return err(kSyncPairOfferChanged);
  entry.phase = std::string(accept ? kInvitationAccepted : kInvitationDeclined);
  return ok_status();
}

Status<> cancel_lan_invitation_body(DiscoveryState& discovery, std::string_view id) {
  PoisonLock holder(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(kSyncStateUnavailable);
  if (!discovery.runtime || !discovery.runtime->invitations) return err(kSyncDiscoveryFailed);
  // The table is used through a plain reference into the runtime, so the holder must stay locked
  // for as long as it is in use.
  InvitationTable& table = *discovery.runtime->invitations;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  InvitationEntry& entry = found->second;
  if (entry.direction != kInvitationOutgoing) return err(kSyncInvalidPeer);
  // An accepted entry can still be withdrawn; once its thread is connecting or connected it is too
  // late.
  if (entry.phase == kInvitationConnecting || entry.phase == kInvitationConnected) return err(kSyncPairAlreadyAccepted);
  // The invitation's thread sees this, tells the other device and ends.
  entry.phase = std::string(kInvitationCancelled);
  return ok_status();
}

Status<> answer_lan_invitation_body(DiscoveryState& discovery, LanSyncState& lan, std::string_view id, bool accept,
                                    std::uint64_t revision, std::string_view pairing_code,
                                    const std::optional<SelectionRule>& local_sending) {
  PoisonLock holder(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(kSyncStateUnavailable);
  if (!discovery.runtime || !discovery.runtime->invitations) return err(kSyncDiscoveryFailed);
  InvitationTable& table = *discovery.runtime->invitations;
  // This short lock is released before answer_pending_invitation takes the table's lock itself.
  // The entry may disappear in between, which that call reports as expired.
  TOVA_TRY(const std::string direction, invitation_commands_direction(table, id));
  if (direction == kInvitationOutgoing) {
    // The host's confirmation of the code: no sending rule changes, since this device keeps its room.
    if (lan_sync_status_snapshot(*lan.status).state != kLanStateHosting) return err(kSyncPairHostRequired);
    return answer_pending_invitation(table, id, accept, revision, pairing_code, kInvitationOutgoing);
  }
  // Declining is possible in any LAN state and needs no sending rule, so it goes ahead of both
  // tests.
  if (!accept) return answer_pending_invitation(table, id, false, revision, pairing_code);

  TOVA_CHECK(check_pairing_device_idle(lan_sync_status_snapshot(*lan.status)));
  // Held until the answer is recorded: the rule the user saw is the rule in force when accepted.
  PoisonLock status_lock(lan.status->mutex);
  if (lan.status->mutex.poisoned()) return err(kSyncStateUnavailable);
  TOVA_CHECK(check_local_sending_unchanged(lan.status->status, local_sending));
  return answer_pending_invitation(table, id, true, revision, pairing_code);
}

namespace {

// Copies the device out under the table's lock, so its addresses can be used after the lock is
// released. Unknown and offline devices are both unreachable, while an online device with any
// availability other than "available" is busy.
Result<OutgoingInvitationTarget> invitation_commands_reachable_device(DiscoveredDeviceTable& devices,
                                                                      std::string_view device_id) {
  PoisonLock lock(devices.mutex);
  if (devices.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = devices.devices.find(std::string(device_id));
  if (found == devices.devices.end() || !found->second.online) return err(kSyncPeerUnreachable);
  const DiscoveredDevice& device = found->second;
  if (device.availability != kInvitationAvailable) return err(kSyncPairDeviceBusy);
  return OutgoingInvitationTarget{device.id, device.name, device.addresses};
}

}  // namespace

Status<> invite_lan_device_body(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                const std::shared_ptr<StorageState>& storage, std::string_view device_id,
                                std::string_view device_name, const SyncScope& scope, const InvitationSteps& steps) {
  const std::optional<std::string> name = validated_device_name(device_name);
  if (!name) return err(kSyncInvalidDeviceName);

  // The runtime holder is held throughout, so two invitations cannot both start hosting.
  PoisonLock holder(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(kSyncStateUnavailable);
  if (!discovery.runtime || !discovery.runtime->devices || !discovery.runtime->invitations)
    return err(kSyncDiscoveryFailed);
  LanRuntime& runtime = *discovery.runtime;
  // The identity must be usable, but its lock is not kept: hosting reads this device's id under it.
  if (auto trust = current_trust_state(*lan->runtime)) {
    // Taken only to read the poison flag and released at the end of this block. With no trust
    // state present the test is skipped.
    PoisonLock identity(trust->mutex);
    if (trust->mutex.poisoned()) return err(kSyncStateUnavailable);
  }
  // Looked up before hosting starts, so an unreachable or busy device does not leave this device
  // hosting a group for nothing.
  TOVA_TRY(const OutgoingInvitationTarget target, invitation_commands_reachable_device(*runtime.devices, device_id));

  // Serves only to decide whether to host. The room is remembered from a newer snapshot, since
  // this one may predate the session.
  const LanSyncStatus status = lan_sync_status_snapshot(*lan->status);
  if (status.state == kLanStateConnected) return err(kSyncPairHostRequired);
  // A session that is already hosting is used as it is: the given name, scope and storage matter
  // only when one is started here.
  if (status.state != kLanStateHosting) {
    StartSyncHostRequest request;
    request.lan = lan;
    request.storage = storage;
    request.device_name = *name;
    request.interval_seconds = 5;
    request.scope = scope;
    TOVA_CHECK(lan->steps->host(request));
  }
  // Called for its error alone: if no offer can be made from the hosted room, the command ends
  // before the invitation is started.
  TOVA_CHECK(steps.host_context(*lan));
  // Forced, like a start or a join: after a stop the remembered group is marked left, and an unforced
  // call would keep it so, leaving the new group unclaimed for a member that restarts.
  (void)remember_recovery_room(*lan->runtime->recovery, lan_sync_status_snapshot(*lan->status), /*force=*/true);
  // The shared pointers keep the tables, stop flag and context alive for a thread that runs on
  // after this call has returned and unlocked the holder.
  OutgoingInvitationStart start;
  start.lan = lan;
  start.invitations = runtime.invitations;
  start.pairing_sockets = runtime.pairing_sockets;
  start.context = runtime.context;
  start.stop = runtime.stop;
  start.device_id = runtime.device_id;
  start.target = target;
  return steps.start_outgoing(start);
}

}  // namespace tova::lan_sync
