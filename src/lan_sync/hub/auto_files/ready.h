// The owner's reports on a reserved automatic file: ready (the file has been uploaded; the change
// becomes a file delivery and an event for the members that need it) or failed (the reservation is
// withdrawn).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/files.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

struct HubRoom;
struct SessionFileTable;

// The name under which the host's own uploads and files are held.
inline constexpr std::string_view kLocalFileHoldName = "local";
// The prefix of the hub's own hold on a delivered file, followed by the key.
inline constexpr std::string_view kDeliveryHoldPrefix = "delivery:";

// The ready report of `peer` with the room mutex held: the room answer or the error text (a
// content check's message text passes through).
Result<Response> hub_auto_file_ready(HubRoom& room, const std::string& peer, const SyncChange& change);

// The failure report of `peer`: withdraws the open reservation when the generation matches; the
// room answer or the error code.
Result<Response> hub_auto_file_failed(HubRoom& room, const std::string& peer, const std::string& key,
                                      std::optional<std::uint64_t> selection_generation);

// Whether the table holds "<name>:<file sha256>" (a finished upload or a hold).
bool has_file_hold(SessionFileTable& files, std::string_view name, const SyncFile& file);

// The name the peer's own uploads are held under: "local" for the host, else its peer id.
std::string upload_hold_name(const HubRoom& room, std::string_view peer);

// The targets that are still members of the room.
std::set<std::string, std::less<>> reservation_targets_in_room(const std::set<std::string, std::less<>>& targets,
                                                               const HubRoom& room);

// Whether anything of `change` remains after the receive rule of `rule` trims a copy of it.
bool receive_rule_keeps_change(const SyncScope& rule, const SyncChange& change);

// Adds the file delivery of `change` (nothing when it has no file) from `sender` to `targets`,
// replacing an earlier one under the key, and the hub's hold "delivery:<key>" on its file.
void register_auto_file_delivery(HubRoom& room, const std::string& sender, const SyncChange& change,
                                 const std::set<std::string, std::less<>>& targets);
void register_auto_file_delivery(HubRoom& room, const std::string& sender, const SyncChange& change,
                                 const std::set<std::string>& targets);

}  // namespace tova::lan_sync
