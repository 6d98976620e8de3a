// Routing of one record a device sends to chosen devices of the room, through the host: the
// change is checked, remembered with its targets and queued once for them as a one-time event;
// the file it carries is served to the targets from the session file table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubRoom;

// A refusal carrying one of the SYNC_ codes.
inline Err<std::string> hub_file_code(std::string_view code) { return err(std::string(code)); }

// Most routed transfers and most controlled transfer keys per session.
inline constexpr std::size_t kMaxRoutedTransfers = 10'000;
inline constexpr std::size_t kMaxTransferControls = 10'000;
// Most keys with an announced upload per session.
inline constexpr std::size_t kMaxAnnouncedUploads = 10'000;
// ":transfer-" between the sender's peer id and the transfer id of a transfer key.
inline constexpr std::string_view kTransferKeyMarker = ":transfer-";

// A transfer id: 1 to 64 ASCII letters, digits or "-".
bool is_valid_transfer_id(std::string_view id);

// Routes `change` from `requester` to `targets` with the room mutex held: the standard room answer
// or the error code. A resend with the same targets and content queues the change again only for
// the targets whose download failed.
Result<Response> hub_route_transfer(HubRoom& room, const std::string& requester, const SyncChange& change,
                                    const std::vector<std::string>& targets);

// The host's own upload under a transfer key (upload name = the key), replacing an earlier one.
void record_announced_upload(HubRoom& room, const std::string& transfer_key, const SyncFile& file);

// Removes the key's announced upload and discards that upload in the file table.
void drop_announced_upload(HubRoom& room, std::string_view key);

// Whether the event queue can take `size` more bytes and stay within 96 MiB (a sum that would
// overflow cannot).
bool event_queue_has_room(const HubRoom& room, std::uint64_t size);

// Whether any of the peer ids is no longer a member of the room.
bool any_target_left(const HubRoom& room, const std::vector<std::string>& targets);

// The lower-case hexadecimal SHA-256 of a change's compact JSON encoding and the encoding's length
// (the bytes the change adds to the event queue).
struct ChangeFingerprint {
  std::string sha256;
  std::uint64_t size = 0;
};
ChangeFingerprint change_fingerprint(const SyncChange& change);

}  // namespace tova::lan_sync
