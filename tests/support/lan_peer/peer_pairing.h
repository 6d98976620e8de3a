// A scripted invited device for the rig: it listens for pairing connections, runs the invited
// device's handshake, answers every offer "accepted" at once (as no real device may: its user has
// not compared the code) and logs what the host sent, so a script can show that a host never
// grants before its own user confirmed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "peer_options.h"

namespace tova::lan_peer {

struct PairingResponderSetup {
  PeerAddress listen;
  std::array<std::uint8_t, 16> device_id{};
  std::string log_path;
  std::string ready_path;  // empty: no ready file
};

// Serves connections one after another until the process is ended; returns only when the
// listener or the log cannot be opened. Each line of the log is one JSON object:
// {"event":"handshake","code":"123456","peer":"<device id>","invitation":"<id>"}, then one
// {"event":"offer","roomId":"..."} per offer, {"event":"grant","roomId":"..."} (the invitation
// text is never written: it carries the group key), {"event":"cancel"}, and
// {"event":"ended","error":"SYNC_..."} when the connection failed.
std::string serve_pairing_responder(PairingResponderSetup setup);

}  // namespace tova::lan_peer
