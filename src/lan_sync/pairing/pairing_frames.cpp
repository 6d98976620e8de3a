/*
 * Carries typed pairing messages over encrypted frames and checks the offers they hold. A
 * channel's asking side calls exchange, its answering side read_request and then answer. Both
 * advance the request id by one per completed round, so the two sides must start from the same id
 * and keep strict turns.
 */
#include "lan_sync/pairing/pairing_frames.h"

#include <algorithm>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/transport/frame_io.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

bool frames_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Adds one to the id as a big-endian number: an id ending in 00 ff becomes one ending in 01 00. An
// id of all ff bytes wraps to all zeros.
RequestId next_pairing_request_id(const RequestId& id) {
  RequestId next = id;
  for (std::size_t i = next.size(); i-- > 0;) {
    if (++next[i] != 0) break;  // no carry further up
  }
  return next;
}

Status<> write_client_message(SyncConnection& connection, const SyncConnectionKeys& keys, const RequestId& request_id,
                              const ClientMessage& message) {
  return write_sync_frame(connection, keys, FrameDirection::Request, request_id, write_client_message_json(message),
                          std::nullopt);
}

Status<> write_server_message(SyncConnection& connection, const SyncConnectionKeys& keys, const RequestId& request_id,
                              const ServerMessage& message) {
  return write_sync_frame(connection, keys, FrameDirection::Response, request_id, write_server_message_json(message),
                          std::nullopt);
}

// Of `expected`, only the request id is used; it is passed to the frame reader as the id the
// answer should have.
Result<PairingAnswer> read_pairing_server_message(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                  const FrameHeader& expected) {
  TOVA_TRY(ReceivedFrame frame, read_sync_frame(connection, keys, FrameDirection::Response, expected.request_id));
  TOVA_TRY(ServerMessage message, read_server_message(frame.body.json(), frame.body.has_attachment()));
  // The answer counts only if the conversation is still wanted and in time.
  TOVA_CHECK(remaining_sync_deadline(connection));
  return PairingAnswer{frame.header.request_id, std::move(message)};
}

// For a frame body that is already decrypted. Whether an attachment is present is passed on, so
// the message reader can take it into account.
Result<ClientMessage> decode_client_message(std::span<const std::uint8_t> plaintext) {
  TOVA_TRY(const FrameBodyParts parts, split_frame_body(plaintext));
  return read_client_message(parts.json, parts.attachment.has_value());
}

Result<ClientMessage> read_client_message_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                const RequestId& expected_request_id) {
  TOVA_TRY(ReceivedFrame frame, read_sync_frame(connection, keys, FrameDirection::Request, expected_request_id));
  TOVA_TRY(ClientMessage message, read_client_message(frame.body.json(), frame.body.has_attachment()));
  // A message that arrives after the stop or the deadline is not acted on.
  TOVA_CHECK(remaining_sync_deadline(connection));
  return message;
}

Status<> validate_pairing_offer(const Offer& offer) {
  TOVA_CHECK(validate_device_name(offer.name));
  // Exactly 64 hex digits in either case. The length is tested first, as all_of alone would accept
  // an empty id.
  if (offer.room_id.size() != 64 || !std::ranges::all_of(offer.room_id, frames_is_hex_digit)) {
    return err(std::string(kSyncPairInvalidOffer));
  }
  // The first bad member refuses the whole offer with that check's own code; an empty member list
  // passes.
  for (const PeerInfo& member : offer.members) {
    TOVA_CHECK(validate_device_name(member.name));
    TOVA_CHECK(validate_peer_id(member.id));
  }
  return ok_status();
}

// One full round: the request and its answer share an id, which moves on only after a valid answer
// in time. After any failure it stays where it was.
Result<ServerMessage> PairingChannel::exchange(const ClientMessage& message) {
  TOVA_CHECK(write_client_message(connection, keys, request_id, message));
  FrameHeader expected;
  expected.request_id = request_id;
  TOVA_TRY(PairingAnswer answer, read_pairing_server_message(connection, keys, expected));
  request_id = next_pairing_request_id(request_id);
  // The message is a member of a local, so without the move it would be copied.
  return std::move(answer.message);
}

// Leaves the id unchanged, because the answer to this request must go out under the same one.
Result<ClientMessage> PairingChannel::read_request() { return read_client_message_frame(connection, keys, request_id); }

Status<> PairingChannel::answer(const ServerMessage& message) {
  TOVA_CHECK(write_server_message(connection, keys, request_id, message));
  // Advanced only after a successful write, so each request that is read needs one answer before
  // the next read.
  request_id = next_pairing_request_id(request_id);
  return ok_status();
}

}  // namespace tova::lan_sync
