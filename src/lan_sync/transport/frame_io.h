// One frame over one connection, both directions: the header goes out first and the body is sealed
// and written slice by slice, so sealing overlaps the socket; a received body is read slice by
// slice into one buffer that exists only after the header passed its length bound and tag and grows
// with the bytes that came, and nothing decrypted in it is used before the body tag verifies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/frames.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

// A frame as read, its body opened and its envelope checked.
struct ReceivedFrame {
  FrameHeader header;
  FrameBody body;
};

// Seals `json` and the attachment (present: flag 1) for `direction` under `request_id` and writes
// header and body. Takes the time left first; the attachment bound and the connection's message
// limit are checked before anything is written.
Status<> write_sync_frame(SyncConnection& connection, const SyncConnectionKeys& keys, FrameDirection direction,
                          const RequestId& request_id, std::string_view json,
                          std::optional<std::span<const std::uint8_t>> attachment);

// Reads one frame for `direction`: the header (with `expected_request_id` when a particular
// answer is awaited), then the body up to the connection's message limit, opened and split.
Result<ReceivedFrame> read_sync_frame(SyncConnection& connection, const SyncConnectionKeys& keys,
                                      FrameDirection direction, const std::optional<RequestId>& expected_request_id);

// The two halves of read_sync_frame: the header, checked; then the body that header announces.
Result<FrameHeader> read_sync_frame_header(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           FrameDirection direction, const std::optional<RequestId>& expected_request_id);
Result<ReceivedFrame> read_sync_frame_body(SyncConnection& connection, const SyncConnectionKeys& keys,
                                           FrameDirection direction, const FrameHeader& header);

}  // namespace tova::lan_sync
