// The hub's answer to a live-text poll: the texts waiting for the polling member since its live
// cursor, oldest version first, within a size budget.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubRoom;

// Most bytes of live-text JSON one poll answer carries; the rest follows with the next polls.
inline constexpr std::uint64_t kLiveTextPollBudget = 0x4700000;

// With the room mutex held: after the expiry of idle members, "SYNC_SESSION_EXPIRED" for a peer
// that is not a member and "SYNC_INVALID_SEQUENCE" for a cursor beyond the room's live version;
// else the poll counts as a sign of life and the answer is the room answer (the room's change
// cursor) with `liveCursor` and the waiting texts whose version is above `cursor`. A text that
// would pass the budget is left out with every later one, and `liveCursor` stops just below it.
Result<Response> collect_live_text_updates(HubRoom& room, const std::string& peer_id, std::uint64_t cursor);

}  // namespace tova::lan_sync
