/*
 * Stores one member's live text for chosen members of the room and answers with the room's state
 * plus that text. Idle members are expired first, so the checks see current membership. Every
 * refusal comes before the room-wide version moves, so a refused request stores nothing.
 */
#include "lan_sync/hub/live_text.h"

#include <limits>
#include <memory>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {
namespace {

// `source` must be a member: the lookup is dereferenced unchecked.
Response live_text_answer(const HubRoom& room, const std::string& source, const LiveText& text) {
  Response response = build_room_answer(room, source, room.members.find(source)->second.cursor, {});
  response.live_texts.push_back(text);
  return response;
}

}  // namespace

Result<Response> hub_publish_live_text(HubRoom& room, const std::string& source, std::uint64_t revision,
                                       std::vector<std::string> targets, std::string text) {
  expire_idle_members(room);
  const auto member = room.members.find(source);
  if (member == room.members.end()) return hub_file_code(kSyncSessionExpired);
  if (revision == 0 || text.size() > kMaxLiveTextBytes) return hub_file_code(kSyncInvalidData);
  // A repeated or older revision returns the stored text and delivers nothing: with 5 stored, 4
  // and 5 stop here, 6 goes on.
  if (const auto stored = room.live_sources.find(source);
      stored != room.live_sources.end() && stored->second.revision >= revision) {
    return live_text_answer(room, source, *stored->second.text);
  }
  const PeerSet target_set(targets.begin(), targets.end());
  // A set smaller than the list reveals duplicates: {a, a} gives 1 < 2.
  if (target_set.empty() || target_set.size() < targets.size() || target_set.contains(source)) {
    return hub_file_code(kSyncTransferInvalidTarget);
  }
  if (any_target_left(room, targets)) return hub_file_code(kSyncTransferTargetLeft);
  // Checked before the increment, which would wrap to 0.
  if (room.live_text_version == std::numeric_limits<std::uint64_t>::max()) return hub_file_code(kSyncSessionLimit);
  room.live_text_version += 1;

  auto live = std::make_shared<const LiveText>(
      LiveText{room.live_text_version, std::move(text), source, member->second.name});
  room.live_sources.insert_or_assign(source, LiveTextSource{revision, live});
  // Each inbox keeps one text per source, so a newer one replaces it.
  for (const std::string& target : target_set) room.live_inboxes[target].insert_or_assign(source, live);
  member->second.last_seen = clock().monotonic();
  return live_text_answer(room, source, *live);
}

}  // namespace tova::lan_sync
