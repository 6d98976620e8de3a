/*
 * Carries one outgoing invitation from dialling the device to recording how it ended.
 * launch_outgoing_invitation queues a table entry and starts a thread, which connects, runs the
 * handshake, repeats the offer until both users have accepted, and only then sends the invitation
 * text. The table entry is where the thread and this device's user meet: the flow reads its phase
 * again in every round, so a decision made elsewhere takes effect at the next check. An error from
 * the flow becomes the entry's failed phase, while a decline, cancel or expiry counts as a normal
 * end.
 */
#include "lan_sync/pairing/initiator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "lan_sync/lan_state.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/pairing/pairing_sockets.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/pairing/handshake.h"
#include "lan_sync/pairing/host_context.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_codes.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/pairing/table_checks.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/network_failures.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// Without a stop flag the flow never counts as stopped.
bool initiator_stopped(const OutgoingInvitation& in) { return in.stop && in.stop->load(); }

// The wait is not given the stop flag; confirm() reads the flag at the top of its next round. A
// pause function, when set, replaces the clock wait entirely.
void initiator_pause(const OutgoingInvitation& in) {
  if (in.pause) {
    in.pause(kInviteOfferPause);
    return;
  }
  sleep_until_on_clock(clock().monotonic() + kInviteOfferPause);
}

// The registry keeps a close-on-exec duplicate, so a runtime stop can shut the connection down
// under the thread's blocked read or write.
Status<> initiator_register_socket(const OutgoingInvitation& in, int socket) {
  const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return err(kSyncPairFailed);
  PoisonLock lock(in.pairing_sockets->mutex);
  if (in.pairing_sockets->mutex.poisoned()) {
    ::close(duplicate);
    return err(kSyncStateUnavailable);
  }
  // Registering hands back a descriptor it displaced under the same id, and closing that one here
  // keeps it from leaking.
  if (auto replaced = register_pairing_socket(in.pairing_sockets->sockets, in.invitation_id, duplicate))
    ::close(*replaced);
  return ok_status();
}

// Tells the invited device the invitation is over; nothing is read back and a failure is moot.
void initiator_send_cancel(PairingChannel& channel) {
  (void)write_client_message(channel.connection, channel.keys, channel.request_id,
                             ClientMessage{ClientMessage::Cancel{}});
}

// These phases are answers rather than faults. Callers end with ok on them, so
// run_outgoing_invitation writes no failure.
bool initiator_ended_by_user_or_age(std::string_view phase) {
  return phase == kInvitationExpired || phase == kInvitationCancelled || phase == kInvitationDeclined;
}

// One offer of the hosted room as it is now; a room other than the one the confirmation began
// with ends the invitation.
Result<InvitationHostContext> initiator_same_room_context(LanSyncState& lan, std::string_view room_id) {
  TOVA_TRY(InvitationHostContext context, hosted_invitation_context(lan));
  if (context.room_id != room_id) return err(kSyncPairExpired);
  return context;
}

// Made for a single run of one invitation. It keeps references into the invitation and its
// context, so the pointers must be checked before it is built and the invitation must live until
// run() returns.
class OutgoingFlow {
 public:
  explicit OutgoingFlow(OutgoingInvitation& in)
      : in_(in), lan_(*in.context->lan), trust_(*in.context->trust), table_(*in.invitations) {}

  // Ok when the flow ended without a failure of its own (declined, cancelled, expired, connected).
  Status<> run() {
    if (initiator_stopped(in_)) return err(kSyncStopped);
    TOVA_TRY(UniqueFd socket, connect_invited_device(in_.addresses, in_.connect_timeout));
    // Registered before the handshake, whose reads can block, so a stop can already break them
    // off.
    TOVA_CHECK(initiator_register_socket(in_, socket.get()));
    // Noted before the first message and passed to every later revocation check and to the final
    // trust step, so they all measure against the moment the pairing began.
    generation_ = pairing_trust_generation(trust_);
    // The id was copied at launch. If this device's id has changed since, the hello would name a
    // device that no longer exists under it.
    if (local_device_id(trust_) != in_.local_device_id) return err(kSyncAuthFailed);
    TOVA_TRY(SyncConnection connection, open_pairing_connection(std::move(socket), in_.stop));
    TOVA_TRY(PairingHandshake handshake,
             run_initiator_handshake(connection, in_.local_device_id, in_.device_id, in_.invitation_id));
    channel_.emplace(PairingChannel{std::move(connection), handshake.keys.session, RequestId{}});
    // Kept past the handshake because every round passes the code to the table, and grant() needs
    // the link secret after the join.
    keys_ = std::move(handshake.keys);
    TOVA_TRY(const InvitationHostContext first, hosted_invitation_context(lan_));
    room_id_ = first.room_id;
    return confirm();
  }

 private:
  // Offers the room until the invited device's user and this device's user both accepted it.
  Status<> confirm() {
    // The loop ends only by returning. A wait or a changed room starts a new round, which repeats
    // every check and builds a fresh offer.
    for (;;) {
      if (initiator_stopped(in_)) return err(kSyncStopped);
      if (!pairing_not_revoked(trust_, generation_, in_.device_id)) return err(kSyncPairExpired);
      TOVA_TRY(const InvitationHostContext context, initiator_same_room_context(lan_, room_id_));
      const Offer offer = offer_from_host_context(context);
      TOVA_TRY(const std::string phase, refresh_pairing_invitation(table_, in_.invitation_id, offer, keys_.code));
      if (initiator_ended_by_user_or_age(phase)) {
        initiator_send_cancel(*channel_);
        return ok_status();
      }
      TOVA_TRY(const ServerMessage reply, channel_->exchange(ClientMessage{ClientMessage::Offer{offer}}));
      if (std::holds_alternative<ServerMessage::Waiting>(reply.message)) {
        initiator_pause(in_);
        continue;
      }
      if (std::holds_alternative<ServerMessage::Declined>(reply.message)) {
        set_invitation_phase(table_, in_.invitation_id, kInvitationDeclined, std::nullopt, std::nullopt);
        return ok_status();
      }
      if (const auto* failed = std::get_if<ServerMessage::Failed>(&reply.message))
        return err(pairing_failure_code(failed->code));
      // A reply that is valid elsewhere, such as Joined, is out of turn here and ends the flow as
      // well.
      if (!std::holds_alternative<ServerMessage::Accepted>(reply.message)) return err(kSyncInvalidMessage);

      // The invited user accepted; the group key leaves only once this device's user confirmed
      // the same code too, so a device answering in another's name gets nothing.
      TOVA_TRY(const std::string own, current_invitation_state(table_, in_.invitation_id));
      // The invited device's acceptance is not remembered: the next round sends the offer again
      // and needs a fresh Accepted.
      if (own == kInvitationPending) {
        initiator_pause(in_);
        continue;
      }
      // The other device has accepted and may be waiting for the grant, so it is told first.
      // Expired, cancelled and declined then end normally; another phase is an error.
      if (own != kInvitationAccepted) {
        initiator_send_cancel(*channel_);
        if (initiator_ended_by_user_or_age(own)) return ok_status();
        return err(kSyncPairExpired);
      }
      // The exchange may have blocked for a while, so trust and room are read again right before
      // the grant.
      if (!pairing_not_revoked(trust_, generation_, in_.device_id)) return err(kSyncPairExpired);
      TOVA_TRY(const InvitationHostContext now, hosted_invitation_context(lan_));
      // A room that changed since the offer is offered again at once and must be accepted again.
      if (!offers_equal(offer_from_host_context(now), offer)) continue;
      // The last gate before the grant: it succeeds only if the entry can still move on from
      // accepted with this same offer. On false nothing has been handed over yet, so a cancel is
      // enough.
      if (!begin_pairing_join(table_, in_.invitation_id, kInvitationAccepted, offer)) {
        initiator_send_cancel(*channel_);
        return ok_status();
      }
      return grant(now, offer);
    }
  }

  // The offers carried the room id, name, scope and members; the invitation text leaves this
  // device here for the first time. From this point a changed phase is an error, no longer a quiet
  // end as in confirm().
  Status<> grant(const InvitationHostContext& context, const Offer& offer) {
    TOVA_TRY(const ServerMessage reply,
             channel_->exchange(ClientMessage{ClientMessage::Grant{context.invitation, offer}}));
    if (const auto* failed = std::get_if<ServerMessage::Failed>(&reply.message)) {
      std::string code = pairing_failure_code(failed->code);
      // A join that could not connect is reported under the same code outgoing_failure_code gives
      // for the connecting phase.
      if (code == kSyncJoinConnectFailed) code = std::string(kSyncInviteJoinFailed);
      return err(std::move(code));
    }
    const auto* joined = std::get_if<ServerMessage::Joined>(&reply.message);
    if (!joined) return err(kSyncInvalidMessage);
    const std::string& peer_id = joined->peer_id;
    TOVA_CHECK(validate_peer_id(peer_id));
    // The joined id must be new to the room. Case is ignored, so an existing member's id in other
    // letters is refused too.
    for (const PeerInfo& member : offer.members)
      if (equal_ignore_ascii_case(member.id, peer_id)) return err(kSyncInvalidPeer);
    // Joining takes time on the other device, so stop, phase and trust are all checked once more
    // before the member is bound. The phase must still be the connecting one that
    // begin_pairing_join led to.
    if (initiator_stopped(in_)) return err(kSyncPairExpired);
    TOVA_TRY(const std::string phase, current_invitation_state(table_, in_.invitation_id));
    if (phase != kInvitationConnecting) return err(kSyncPairExpired);
    if (!pairing_not_revoked(trust_, generation_, in_.device_id)) return err(kSyncPairExpired);
    TOVA_CHECK(bind_invited_member(lan_, in_.device_id, peer_id, room_id_));
    TOVA_TRY(const std::string name, invitation_device_name(table_, in_.invitation_id));
    // The member is in the room whatever the trust step gives; its failure shows as the error.
    Status<> trusted = trust_paired_device(*in_.context, in_.device_id, name, generation_, keys_.link_secret);
    std::optional<std::string> error;
    if (!trusted) error = std::move(trusted).error();
    set_invitation_phase(table_, in_.invitation_id, kInvitationConnected, std::move(error), peer_id);
    return ok_status();
  }

  OutgoingInvitation& in_;
  LanSyncState& lan_;
  DeviceTrustState& trust_;
  InvitationTable& table_;
  std::uint64_t generation_ = 0;
  // Empty until the handshake has succeeded. confirm() and grant() use it without a check, so they
  // may run only after run() has filled it.
  std::optional<PairingChannel> channel_;
  PairingKeys keys_;
  std::string room_id_;
};

}  // namespace

// Tries the addresses in order and returns the first that connects. Each gets the full timeout, so
// three silent addresses at 2 s each can take about 6 s.
Result<UniqueFd> connect_invited_device(const std::vector<SyncPeerAddress>& addresses,
                                        std::chrono::milliseconds timeout) {
  // Both start false for an empty list, which then gives the general failure instead of claiming
  // that every address timed out. One timeout plus one refusal clears both flags and ends in the
  // same general code.
  bool every_timed_out = !addresses.empty();
  bool every_refused = !addresses.empty();
  for (const SyncPeerAddress& address : addresses) {
    auto connected = connect_sync_socket(address, timeout);
    if (connected) return std::move(connected).value();
    const int error_number = connected.error();
    record_network_failure(kInviteConnectOperation, address, SyncIoError::os(error_number));
    every_timed_out = every_timed_out && (error_number == ETIMEDOUT || error_number == EAGAIN ||
                                          error_number == EWOULDBLOCK);
    every_refused = every_refused && error_number == ECONNREFUSED;
  }
  if (every_timed_out) return err(kSyncInviteConnectTimeout);
  if (every_refused) return err(kSyncInviteConnectRefused);
  return err(kSyncInviteConnectFailed);
}

Result<std::string> invitation_device_name(InvitationTable& table, std::string_view id) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return err(kSyncStateUnavailable);
  auto found = table.entries.find(std::string(id));
  if (found == table.entries.end()) return err(kSyncPairExpired);
  return found->second.device_name;
}

// Reads the phase as a mark of how far the flow came: sending means it broke off before the
// confirmation, connecting means after the grant began. Everything else, an unreadable phase
// included, counts as an interrupted confirmation.
std::string_view outgoing_failure_code(const Result<std::string>& phase) {
  if (phase && *phase == kInvitationSending) return kSyncInviteHandshakeFailed;
  if (phase && *phase == kInvitationConnecting) return kSyncInviteJoinFailed;
  return kSyncInviteConfirmationInterrupted;
}

// Taken by value, so the invitation lives on this thread's stack for as long as the flow refers to
// it.
void run_outgoing_invitation(OutgoingInvitation invitation) {
  // Without its tables there is no entry to advance and no connection to register.
  if (!invitation.invitations || !invitation.pairing_sockets || !invitation.context || !invitation.context->lan ||
      !invitation.context->trust)
    return;
  // The flow is a temporary: its keys are wiped and its channel is gone before the next statement
  // runs.
  Status<> outcome = OutgoingFlow(invitation).run();
  // Taken out of the registry before it is closed, so a stop cannot act on a descriptor number the
  // system has since reused. If the registry no longer has it, nothing is closed twice.
  if (auto registered = take_pairing_socket(*invitation.pairing_sockets, invitation.invitation_id))
    ::close(*registered);
  if (outcome) return;
  const std::string_view code = outgoing_failure_code(current_invitation_state(*invitation.invitations,
                                                                               invitation.invitation_id));
  // An entry that already ended (expired, declined, cancelled, connected) keeps its phase.
  set_invitation_phase(*invitation.invitations, invitation.invitation_id, kInvitationFailed,
                       prefix_transport_failure(outcome.error(), code), std::nullopt);
}

Result<std::thread> launch_outgoing_invitation(const OutgoingInvitationStart& start) {
  TOVA_TRY(const DeviceId device, validate_peer_id(start.target.peer_id));
  TOVA_CHECK(validate_device_name(start.target.device_name));
  if (!start.invitations || !start.pairing_sockets || !start.stop || !start.context || !start.context->lan ||
      !start.context->trust)
    return err(kSyncDiscoveryFailed);
  TOVA_TRY(std::string id, new_random_hex_id());

  OutgoingInvitation invitation;
  // Encoded again from the decoded bytes, so the flow and the table share one spelling of the id.
  invitation.device_id = hex_encode_bytes(device);
  invitation.addresses = start.target.addresses;
  // Copied rather than moved, because the queueing and the catch block below still need the id.
  invitation.invitation_id = id;
  invitation.local_device_id = start.device_id;
  invitation.stop = start.stop;
  invitation.pairing_sockets = start.pairing_sockets;
  invitation.invitations = start.invitations;
  invitation.context = start.context;
  // Queued before the thread starts, so the flow finds its entry. All checks come earlier, so a
  // refused start leaves no entry behind.
  TOVA_CHECK(queue_pair_invitation(*start.invitations, id, invitation.device_id, start.target.device_name,
                                   kInvitationOutgoing, kInvitationSending));
  try {
    return std::thread([invitation = std::move(invitation)]() mutable {
      set_lan_thread_name(kOutgoingInvitationThreadName);
      run_outgoing_invitation(std::move(invitation));
    });
  } catch (const std::system_error&) {
    // The entry already exists when the thread fails to start and no flow will advance it, so it
    // is ended here. The invitation may have been moved from by now, hence start and id.
    set_invitation_phase(*start.invitations, id, kInvitationFailed, std::string(kSyncWorkerFailed), std::nullopt);
    return err(kSyncWorkerFailed);
  }
}

namespace {

class InitiatorSteps final : public InvitationSteps {
 public:
  Result<InvitationHostContext> host_context(LanSyncState& lan) const override { return hosted_invitation_context(lan); }
  Status<> start_outgoing(const OutgoingInvitationStart& start) const override {
    TOVA_TRY(std::thread thread, launch_outgoing_invitation(start));
    // The thread owns everything it uses; the runtime's stop breaks its connection off.
    thread.detach();
    return ok_status();
  }
};

}  // namespace

// One instance, made on the first call, serves every caller. It holds no state, so threads can
// share it without a lock.
std::shared_ptr<const InvitationSteps> initiator_invitation_steps() {
  static const auto steps = std::make_shared<const InitiatorSteps>();
  return steps;
}

}  // namespace tova::lan_sync
