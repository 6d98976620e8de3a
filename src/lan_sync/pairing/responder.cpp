/*
 * Drives the invited side of one pairing over an accepted socket: the handshake, then a loop that
 * answers each offer according to the phase of the invitation entry. The user's decision reaches
 * the flow only through that entry, which is read again on every offer. A grant leaves the loop,
 * joins the room, records the host as trusted and reports back. The trust generation noted before
 * the handshake goes into the later checks, so a forget or reset in between stops the pairing.
 */
#include "lan_sync/pairing/responder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/runtime_types.h"
#include "core/crypto.h"
#include "lan_sync/pairing/handshake.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/pairing_codes.h"
#include "lan_sync/pairing/pairing_frames.h"
#include "lan_sync/pairing/pairing_sockets.h"
#include "lan_sync/pairing/table_checks.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// How one pass of the flow ended: `failure` set when it ended with a failure of its own (the
// entry, once made, then shows "interrupted" with it).
struct ResponderEnd {
  std::optional<std::string> failure;
};

ResponderEnd responder_failed(std::string failure) { return ResponderEnd{std::move(failure)}; }
ResponderEnd responder_done() { return ResponderEnd{}; }

std::optional<SyncPeerAddress> responder_peer_address(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

class ResponderFlow {
 public:
  ResponderFlow(IncomingPairing& pairing, const PairingResponderOptions& options)
      : pairing_(pairing), options_(options) {}
  // Runs on every way out of the flow, early refusals included, so the member copy of the link
  // secret does not outlive it.
  ~ResponderFlow() { secure_wipe(link_secret_); }
  ResponderFlow(const ResponderFlow&) = delete;
  ResponderFlow& operator=(const ResponderFlow&) = delete;

  ResponderEnd run(UniqueFd socket) {
    if (!pairing_.context || !pairing_.context->trust || !pairing_.invitations)
      return responder_failed(std::string(kSyncStateUnavailable));
    DeviceTrustState& trust = *pairing_.context->trust;
    // Noted before the identity is compared and before any network wait, so a reset during either
    // counts as later than this pairing.
    generation_ = pairing_trust_generation(trust);
    if (local_device_id(trust) != pairing_.device_id) return responder_failed(std::string(kSyncAuthFailed));
    peer_address_ = responder_peer_address(socket.get());
    if (!peer_address_) return responder_failed(std::string(kSyncPeerUnreachable));

    auto connection = open_pairing_connection(std::move(socket), pairing_.stop);
    if (!connection) return responder_failed(connection.error());
    auto handshake = run_responder_handshake(*connection, std::span<const std::uint8_t, 16>(pairing_.device_id));
    if (!handshake) return responder_failed(handshake.error());
    peer_device_ = handshake->peer_device_id;
    entry_id_ = handshake->invitation_id;
    code_ = handshake->keys.code;
    link_secret_ = handshake->keys.link_secret;
    channel_.emplace(PairingChannel{std::move(connection).value(), handshake->keys.session, RequestId{}});
    return converse();
  }

  bool entry_queued() const { return entry_queued_; }
  const std::string& entry_id() const { return entry_id_; }

 private:
  // An offer that keeps the conversation going is answered before the next read, because answer()
  // is what advances the request id. A cancel gets no answer.
  ResponderEnd converse() {
    for (;;) {
      auto message = channel_->read_request();
      if (!message) return responder_failed(message.error());
      // A message that arrives with no time left is refused before it can change the table or
      // start a join.
      if (auto left = remaining_sync_deadline(channel_->connection); !left) return responder_failed(left.error());
      // Repeated for every message, so a forget or reset while the user decides ends the pairing
      // at the host's next frame.
      if (!pairing_not_revoked(*pairing_.context->trust, generation_, peer_device_))
        return responder_failed(std::string(kSyncPairExpired));

      if (auto* offer = std::get_if<ClientMessage::Offer>(&message->message)) {
        std::optional<ResponderEnd> end = on_offer(offer->offer);
        if (end) return *end;
      } else if (std::holds_alternative<ClientMessage::Cancel>(message->message)) {
        if (entry_queued_)
          set_invitation_phase(*pairing_.invitations, entry_id_, kInvitationCancelled, std::nullopt, std::nullopt);
        return responder_done();
      } else {
        // Whatever is neither offer nor cancel is taken for a grant; a new message kind needs its
        // own branch, or std::get throws.
        return on_grant(std::get<ClientMessage::Grant>(message->message));
      }
    }
  }

  // Nothing while the conversation goes on; how it ended otherwise.
  std::optional<ResponderEnd> on_offer(const Offer& offer) {
    if (auto valid = validate_pairing_offer(offer); !valid.ok()) return responder_failed(valid.error());
    // Only the first offer needs an idle device and makes the entry; repeated ones go straight to
    // the refresh.
    if (!entry_queued_) {
      Status<> queued = check_pairing_device_idle(*pairing_.context->lan->status);
      if (queued.ok())
        queued = queue_pair_invitation(*pairing_.invitations, entry_id_, peer_device_, offer.name, kInvitationIncoming,
                                       kInvitationPending);
      if (!queued.ok()) {
        const std::string code = pairing_failure_code(queued.error());
        if (auto sent = channel_->answer(ServerMessage{ServerMessage::Failed{code}}); !sent.ok())
          return responder_failed(sent.error());
        return responder_failed(queued.error());
      }
      entry_queued_ = true;
    }
    // The answer follows the phase after this offer is stored. If the user accepted offer A and
    // the host now sends it with one more member, the entry falls back to pending and the host
    // hears Waiting, not Accepted.
    auto phase = refresh_pairing_invitation(*pairing_.invitations, entry_id_, offer, code_);
    if (!phase) return responder_failed(phase.error());

    ServerMessage answer;
    bool goes_on = true;
    if (*phase == kInvitationPending || *phase == kInvitationSending) {
      answer.message = ServerMessage::Waiting{};
    } else if (*phase == kInvitationAccepted) {
      answer.message = ServerMessage::Accepted{};
    } else if (*phase == kInvitationDeclined) {
      answer.message = ServerMessage::Declined{};
      goes_on = false;
    } else if (*phase == kInvitationExpired || *phase == kInvitationCancelled) {
      answer.message = ServerMessage::Failed{std::string(kSyncPairExpired)};
      goes_on = false;
    } else {
      // Phases such as connecting or connected have no answer to an offer, so the flow ends
      // without one.
      return responder_failed(std::string(kSyncInvalidMessage));
    }
    if (auto sent = channel_->answer(answer); !sent.ok()) return responder_failed(sent.error());
    if (!goes_on) return responder_done();
    return std::nullopt;
  }

  ResponderEnd on_grant(const ClientMessage::Grant& grant) {
    if (!entry_queued_) return responder_failed(std::string(kSyncAuthFailed));
    auto room = room_id_from_invitation(grant.invitation);
    if (!room) return responder_failed(room.error());
    // Ties the invitation to the room the user accepted; begin_pairing_join compares only the
    // offer and never sees the invitation.
    if (*room != grant.offer.room_id) return responder_failed(std::string(kSyncAuthFailed));
    // Claims the acceptance for this join. It must come before join_after_pairing, whose
    // still-wanted callback returns true only while the entry is connecting.
    if (auto begun = begin_pairing_join(*pairing_.invitations, entry_id_, kInvitationAccepted, grant.offer);
        !begun.ok())
      return responder_failed(begun.error());
    // Checked again because the device may have entered a group while the user was deciding. The
    // entry is already connecting here, so the runner marks it interrupted.
    if (auto idle = check_pairing_device_idle(*pairing_.context->lan->status); !idle.ok())
      return responder_failed(idle.error());
    // The host's invitation may name another of its interfaces: the join goes where the pairing
    // connection came from.
    auto invitation = pairing_join_invitation(grant.invitation, *peer_address_);
    if (!invitation) return responder_failed(invitation.error());

    auto joined = join_after_pairing(*pairing_.context, *invitation,
                                     grant.offer,
                                     pairing_join_allowed(pairing_.invitations, entry_id_, pairing_.context->trust,
                                                          peer_device_, generation_),
                                     options_.join_connect);
    if (!joined) {
      set_invitation_phase(*pairing_.invitations, entry_id_, kInvitationFailed, joined.error(), std::nullopt);
      const std::string code = pairing_failure_code(sync_error_code(joined.error()));
      if (auto sent = channel_->answer(ServerMessage{ServerMessage::Failed{code}}); !sent.ok())
        return responder_failed(sent.error());
      // Ends as done, since the failure is already in the entry and the runner should not mark it
      // interrupted.
      return responder_done();
    }

    const std::string peer_id = *joined;
    // Trust is recorded only after the join succeeded. If recording fails, the join still stands:
    // the entry becomes connected with that error beside it, and the host is told Joined all the
    // same.
    Status<> trusted = trust_paired_device(*pairing_.context, peer_device_, grant.offer.name, generation_, link_secret_);
    set_invitation_phase(*pairing_.invitations, entry_id_, kInvitationConnected,
                         trusted.ok() ? std::nullopt : std::optional<std::string>(trusted.error()), peer_id);
    if (auto sent = channel_->answer(ServerMessage{ServerMessage::Joined{peer_id}}); !sent.ok())
      return responder_failed(sent.error());
    return responder_done();
  }

  IncomingPairing& pairing_;
  const PairingResponderOptions& options_;
  std::uint64_t generation_ = 0;
  std::optional<SyncPeerAddress> peer_address_;
  std::string peer_device_;
  std::string entry_id_;
  std::string code_;
  PairingLinkSecret link_secret_{};
  // Empty until the handshake has produced the session keys; converse() and its handlers rely on
  // it being set.
  std::optional<PairingChannel> channel_;
  bool entry_queued_ = false;
};

}  // namespace

void run_incoming_pairing(IncomingPairing pairing, const PairingResponderOptions& options) {
  UniqueFd socket(pairing.socket);
  pairing.socket = -1;
  {
    ResponderFlow flow(pairing, options);
    ResponderEnd end = flow.run(std::move(socket));
    if (end.failure && flow.entry_queued())
      set_invitation_phase(*pairing.invitations, flow.entry_id(), kInvitationInterrupted, end.failure, std::nullopt);
  }  // the connection closes with the flow
  // The flow has closed its own handle by now. The registered one leaves the map before it is
  // closed, so a stop cannot shut down a number already reused. The key is the id handed in with
  // the pairing, not the one from the handshake.
  if (pairing.pairing_sockets) {
    if (auto registered = take_pairing_socket(*pairing.pairing_sockets, pairing.invitation_id)) ::close(*registered);
  }
}

}  // namespace tova::lan_sync
