// Reservation of the files of synced path references: the owner announces the record's change
// without its file, and the hub records which members are to receive the file and what is to be
// delivered with it when the file arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"
#include "lan_sync/hub/fan_out.h"

namespace tova::lan_sync {

struct HubRoom;

// ":path-" between the owner's peer id and the rest of an automatic file key.
inline constexpr std::string_view kAutoFileKeyMarker = ":path-";

// Reserves `changes` of `sender` with the room mutex held: the room answer (sender's cursor, no
// events) or the error code; a refused batch changes nothing but the expiry of idle members.
// `given_rule` is the caller's sending rule with its epoch (the host's own reservations).
Result<Response> reserve_auto_file_changes(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                                           const std::optional<FanOutRule>& given_rule = std::nullopt);

// Whether two changes are the same reservation: `reported` with its file removed equals `reserved`
// field by field.
bool same_reserved_change(const SyncChange& reported, const SyncChange& reserved);

}  // namespace tova::lan_sync
