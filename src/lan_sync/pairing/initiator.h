// The hosting device's side of pairing: one thread per outgoing invitation connects to the invited
// device's pairing listener, agrees on keys, offers the hosted room until both users confirmed the
// same code (or one declined, cancelled or the minute ran out), grants the room's invitation and,
// once the device reports that it joined, binds it in the hub and trusts it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct InvitationTable;
struct PairingSocketRegistry;
struct LanRuntimeContext;
struct OutgoingInvitationStart;
class InvitationSteps;

inline constexpr std::string_view kOutgoingInvitationThreadName = "tovaline-lan-invite";
// Each candidate address gets this long to accept the connection.
inline constexpr std::chrono::milliseconds kInviteConnectTimeout{1500};
// The failure ring's operation name of a failed connect.
inline constexpr std::string_view kInviteConnectOperation = "invite_connect";
// Between two offers while the users decide.
inline constexpr std::chrono::milliseconds kInviteOfferPause{400};

// What the invitation's thread runs with.
struct OutgoingInvitation {
  std::string device_id;                   // the invited device, 32 lower-case hex digits
  std::vector<SyncPeerAddress> addresses;  // its pairing listener, in the order to try
  std::string invitation_id;               // the outgoing entry's id
  std::array<std::uint8_t, 16> local_device_id{};  // this device's id when the invitation was made
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<LanRuntimeContext> context;  // its LAN state, trust store and operation lock
  // The wait between offers (tests replace it to move a test clock); the default sleeps on
  // tova::clock().
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds connect_timeout = kInviteConnectTimeout;
};

// Tries each address in order within `timeout` each; every failure is entered into the failure
// ring under "invite_connect". All failed: "SYNC_INVITE_CONNECT_TIMEOUT" when every attempt timed
// out, "SYNC_INVITE_CONNECT_REFUSED" when every one was refused, else (also with no address)
// "SYNC_INVITE_CONNECT_FAILED".
Result<UniqueFd> connect_invited_device(const std::vector<SyncPeerAddress>& addresses,
                                        std::chrono::milliseconds timeout = kInviteConnectTimeout);

// The whole flow, once; the outcome shows in the outgoing entry (a failure leaves it "failed" with
// the code of the phase it broke in, before a transport failure's text).
void run_outgoing_invitation(OutgoingInvitation invitation);

// Checks the target, queues the outgoing entry ("outgoing", "sending") and starts the thread:
// the codes of validate_peer_id / validate_device_name, "SYNC_RANDOM_FAILED", the queue's codes,
// "SYNC_WORKER_FAILED" (the entry is then "failed" with it), "SYNC_DISCOVERY_FAILED" when the
// runtime's parts are missing. The caller joins or detaches the thread.
Result<std::thread> launch_outgoing_invitation(const OutgoingInvitationStart& start);

// The entry's device name: "SYNC_PAIR_EXPIRED" when it is gone, "SYNC_STATE_UNAVAILABLE" when
// the table's lock is poisoned.
Result<std::string> invitation_device_name(InvitationTable& table, std::string_view id);

// The code a failed flow records, by the phase its entry was in: "sending" → handshake failed,
// "connecting" → join failed, anything else (or none) → confirmation interrupted.
std::string_view outgoing_failure_code(const Result<std::string>& phase);

// The invitation commands' steps: hosted_invitation_context, and launch_outgoing_invitation with
// its thread detached.
std::shared_ptr<const InvitationSteps> initiator_invitation_steps();

}  // namespace tova::lan_sync
