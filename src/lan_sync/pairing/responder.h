// The invited device's side of pairing: on one connection the pairing listener accepted, the
// responder handshake, then the host's offers recorded as an incoming invitation that the user
// accepts or declines, and on the host's grant the join of its room, the host trusted and its
// link secret kept. The outcome shows in the invitation entry, the trust store and the status.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lan_sync/pairing/join_after_pairing.h"

namespace tova::lan_sync {

struct InvitationTable;
struct LanRuntimeContext;
struct PairingSocketRegistry;

// What an admitted pairing connection is handed; `socket` belongs to the handler.
struct IncomingPairing {
  std::string invitation_id;
  int socket = -1;
  std::array<std::uint8_t, 16> device_id{};
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
};

// What a test may put in place of the network; the installed responder uses none.
struct PairingResponderOptions {
  PairingJoinConnect join_connect;  // the join's transport to the host
};

// Runs the whole responder flow on `pairing` and ends it: the socket closed and its registry
// entry removed, whatever happened. Failures show as the entry's phase and error only.
void run_incoming_pairing(IncomingPairing pairing, const PairingResponderOptions& options = {});

}  // namespace tova::lan_sync
