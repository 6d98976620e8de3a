// The hub side of live text: the newest text of each source member, copied into the inbox of each
// target member, where the target's live-text poll finds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubRoom;

// Longest live text, in bytes.
inline constexpr std::size_t kMaxLiveTextBytes = 4'194'304;

// One update of `source` with the room mutex held: the room answer for the source carrying the
// stored text (the new one, or the kept one when `revision` is not newer than the stored), or the
// error code; nothing changes on an error.
Result<Response> hub_publish_live_text(HubRoom& room, const std::string& source, std::uint64_t revision,
                                       std::vector<std::string> targets, std::string text);

}  // namespace tova::lan_sync
