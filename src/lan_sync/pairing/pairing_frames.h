// The confirmation phase of a pairing connection: one sealed ClientMessage frame from the host,
// one sealed ServerMessage frame in reply, each at most 16,384 bytes, under a 128-bit request id
// that starts at 0 and grows by one per finished exchange; and the check of a received Offer.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

// The id after `id`: the 16 bytes read as one big-endian 128-bit counter, plus one.
RequestId next_pairing_request_id(const RequestId& id);

// Seal and write one message (flag 0, compact JSON) with frame kind 1 / 2. The time left is taken
// first; a body over the connection's message limit is "SYNC_MESSAGE_TOO_LARGE" and nothing is
// written.
Status<> write_client_message(SyncConnection& connection, const SyncConnectionKeys& keys, const RequestId& request_id,
                              const ClientMessage& message);
Status<> write_server_message(SyncConnection& connection, const SyncConnectionKeys& keys, const RequestId& request_id,
                              const ServerMessage& message);

// One opened plaintext (flag, length, JSON) as a ClientMessage; an attachment flag refuses it.
// Every failure is "SYNC_INVALID_MESSAGE".
Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> plaintext);

// One answer as the inviting host reads it: the request id its frame carried and the message.
struct PairingAnswer {
  RequestId request_id{};
  ServerMessage message;
};

// Reads the answer to the request frame `expected` just sent on a pairing connection: the header
// (its length bound, its tag for direction 2, the request id of `expected`), a body no longer than
// the connection's message limit, its tag and envelope, then the message (refused when it carries
// an attachment flag); finally the stop flag and deadline once more. The failure is the first
// step's code; nothing of a refused frame is kept.
Result<PairingAnswer> read_pairing_server_message(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                  const FrameHeader& expected);

// Reads the host's frame of the exchange `expected_request_id`: header ("SYNC_MESSAGE_TOO_LARGE",
// "SYNC_AUTH_FAILED", "SYNC_REQUEST_MISMATCH"), the 16,384-byte limit before any body byte, the
// body's tag, then the message.
Result<ClientMessage> read_client_message_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                const RequestId& expected_request_id);

// The device name, the 64 hexadecimal digits of the room id ("SYNC_PAIR_INVALID_OFFER"), then each
// member's name and id, stopping at the first failure.
Status<> validate_pairing_offer(const Offer& offer);

// One pairing connection after the handshake, with its keys and the current exchange's request id.
// Owned by the one thread that runs the flow.
struct PairingChannel {
  SyncConnection connection;
  SyncConnectionKeys keys;
  RequestId request_id{};  // the exchange in progress

  // Host: sends `message` and reads the answer of the same exchange; the id then advances.
  Result<ServerMessage> exchange(const ClientMessage& message);
  // Invited device: reads the host's message of the exchange in progress.
  Result<ClientMessage> read_request();
  // Invited device: answers the exchange in progress; the id then advances.
  Status<> answer(const ServerMessage& message);
};

}  // namespace tova::lan_sync
