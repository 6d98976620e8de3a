// The group recovery exchange on the wire: the key both ends derive from the group key, the
// Message record (a target device and the sender's View) with its exact JSON form, and one
// message written or read as a sealed frame of a recovery connection (never padded, never with
// an attachment).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

// Mixed into the recovery key; every device uses the same text, so it never changes.
inline constexpr std::string_view kRecoveryKeyLabel = "tovaline group recovery v1";
static_assert(kRecoveryKeyLabel.size() == 26);

// HMAC-SHA256 keyed with the group key over the label. It stands in for the group key in the
// greeting and the session keys of a recovery connection, so a recovery greeting never verifies as
// a sync one and the group key itself never travels. SYNC_CRYPTO_FAILED when the library fails.
Result<SyncKey> derive_recovery_key(const GroupKey& group_key);

// The request and the reply alike.
struct Message {
  std::string target;  // device id of the device the message is meant for
  View view;           // the sender's view
  bool operator==(const Message&) const = default;
};

// Both keys required, nothing else; the object form only.
const json::Record<Message>& describe(json::Tag<Message>);

// Compact JSON: target, then view. SYNC_MESSAGE_TOO_LARGE over the writer's JSON budget.
Result<std::string> write_recovery_message_json(const Message& message);
// Strict reading (white space between tokens and after the object allowed, nothing else);
// SYNC_INVALID_MESSAGE for any fault.
Result<Message> read_recovery_message_json(std::string_view text);

// Seals and writes one message: kind Request under the client request key, kind Response under
// the server response key. Checks the stop flag and the deadline first, and the body against the
// connection's message limit before anything is written (SYNC_MESSAGE_TOO_LARGE).
Status<> write_recovery_message(SyncConnection& connection, const SyncConnectionKeys& keys, FrameDirection kind,
                                const RequestId& request_id, const Message& message);

struct ReceivedRecoveryMessage {
  RequestId request_id{};
  Message message;
};

// Reads one message of `kind`: the header (with `expected` when an answer to a known request is
// awaited; the server passes none and takes the header's id), a body within the message limit,
// its tag, an unpadded envelope, the JSON; at last the stop flag and the deadline once more.
Result<ReceivedRecoveryMessage> read_recovery_message(SyncConnection& connection, const SyncConnectionKeys& keys,
                                                      FrameDirection kind, const std::optional<RequestId>& expected);

}  // namespace tova::lan_sync
