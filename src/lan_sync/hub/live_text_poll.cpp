/*
 * Answers one member's live-text poll from its inbox in the room. The member is checked first and
 * its last-seen time renewed; then the texts above its cursor are gathered as pointers, sorted by
 * version and copied into the answer until the size budget is reached. The pointers stay valid
 * because the caller holds the room mutex throughout.
 */
#include "lan_sync/hub/live_text_poll.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {

Result<Response> collect_live_text_updates(HubRoom& room, const std::string& peer_id, std::uint64_t cursor) {
  expire_idle_members(room);
  const auto member = room.members.find(peer_id);
  if (member == room.members.end()) return hub_file_code(kSyncSessionExpired);
  if (cursor > room.live_text_version) return hub_file_code(kSyncInvalidSequence);
  member->second.last_seen = clock().monotonic();

  Response answer = build_room_answer(room, peer_id, room.event_sequence, {});
  answer.live_cursor = room.live_text_version;

  std::vector<const LiveText*> waiting;
  if (const auto inbox = room.live_inboxes.find(peer_id); inbox != room.live_inboxes.end()) {
    for (const auto& [source, text] : inbox->second)
      if (text && text->version > cursor) waiting.push_back(text.get());
  }
  std::ranges::stable_sort(waiting, {}, &LiveText::version);

  std::uint64_t total = 0;
  for (const LiveText* text : waiting) {
    const std::uint64_t size = json::encode_text(*text).size();
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    // With texts 4, 7 and 9 waiting and 7 passing the budget, the cursor becomes 6, so 7 and 9
    // both count as newer in the next poll.
    if (total > kLiveTextPollBudget) {
      // The member's next poll starts at this text.
      answer.live_cursor = text->version - 1;
      break;
    }
    answer.live_texts.push_back(*text);
  }
  return answer;
}

}  // namespace tova::lan_sync
