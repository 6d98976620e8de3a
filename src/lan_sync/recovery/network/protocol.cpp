/*
 * Derives the recovery key and carries a Message over a connection in either direction. Writing
 * encodes the record to JSON, checks its size and hands it to write_sync_frame; reading takes the
 * frame's JSON and decodes it into a Message. Encoding and decoding share one describe record, so
 * a change to it alters what is sent and what is accepted together.
 */
#include "lan_sync/recovery/network/protocol.h"

#include "core/crypto.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/frame_io.h"

namespace tova::lan_sync {

Result<SyncKey> derive_recovery_key(const GroupKey& group_key) {
  auto digest = hmac_sha256(group_key, byte_view(kRecoveryKeyLabel));
  if (!digest) return err(std::string(kSyncCryptoFailed));
  SyncKey key = *digest;
  // The key is a separate copy, so the digest can go; wiping the returned key is left to the
  // caller.
  secure_wipe(*digest);
  return key;
}

const json::Record<Message>& describe(json::Tag<Message>) {
  static const auto& r = json::describe_record<Message>("Message", [](auto& r) {
    // A key not listed here fails the whole decode, so a device that adds a field is no longer
    // understood by those without it.
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("target", &Message::target).required();
    r.field("view", &Message::view).required();
  });
  return r;
}

Result<std::string> write_recovery_message_json(const Message& message) {
  std::string text = json::encode_text(message);
  // Counts encoded bytes, and a text of exactly the budget still passes.
  if (text.size() > kSyncWriterJsonBudget) return err(std::string(kSyncMessageTooLarge));
  return text;
}

Result<Message> read_recovery_message_json(std::string_view text) {
  auto message = json::decode_text<Message>(text, json::ParseOptions{json::DuplicateKeys::Refuse, 128});
  if (!message) return err(std::string(kSyncInvalidMessage));
  return message;
}

Status<> write_recovery_message(SyncConnection& connection, const SyncConnectionKeys& keys, FrameDirection kind,
                                const RequestId& request_id, const Message& message) {
  // Asked before encoding, so a stopped or expired connection costs no further work.
  TOVA_CHECK(remaining_sync_deadline(connection));
  TOVA_TRY(const std::string json, write_recovery_message_json(message));
  // No attachment: the envelope's flag is 0, and the body is checked against the connection's
  // limit before a byte goes out.
  return write_sync_frame(connection, keys, kind, request_id, json, std::nullopt);
}

Result<ReceivedRecoveryMessage> read_recovery_message(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                      FrameDirection kind, const std::optional<RequestId>& expected) {
  TOVA_TRY(const ReceivedFrame frame, read_sync_frame(connection, keys, kind, expected));
  // Recovery messages are never padded nor carry anything beside their JSON.
  if (frame.body.has_attachment()) return err(std::string(kSyncInvalidMessage));
  TOVA_TRY(Message message, read_recovery_message_json(frame.body.json()));
  // A message that arrives after the deadline or the stop is dropped.
  TOVA_CHECK(remaining_sync_deadline(connection));
  // The header's id goes back to the caller because the server must repeat it in its reply.
  return ReceivedRecoveryMessage{frame.header.request_id, std::move(message)};
}

}  // namespace tova::lan_sync
