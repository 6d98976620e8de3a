/*
 * Works out which remembered peers are missing from a room and keeps a single warning about it in
 * step, reporting whether the list changed.
 */
#include "lan_sync/hub/group_presence.h"

#include <algorithm>

#include "lan_sync/codes.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

std::set<std::string> absent_group_members(const std::map<std::string, std::string, std::less<>>& remembered,
                                           const std::set<std::string>& present, const std::string& self) {
  std::set<std::string> absent;
  // With d1 to p1, d2 to p2 and d3 to p3 remembered, p1 as self and p2 present, the result is
  // {p3}. Two devices with the same peer id count once.
  for (const auto& [device, peer] : remembered)
    if (peer != self && !present.contains(peer)) absent.insert(peer);
  return absent;
}

std::set<std::string> absent_room_members(const HubRoom& room) {
  std::set<std::string> present;
  for (const auto& [peer, member] : room.members) present.insert(peer);
  return absent_group_members(room.remembered_members, present, room.host_peer_id);
}

bool note_group_presence(std::vector<std::string>& warnings, bool away) {
  const auto found = std::find(warnings.begin(), warnings.end(), kSyncGroupMembersAway);
  if (!away) {
    if (found == warnings.end()) return false;
    warnings.erase(found);
    return true;
  }
  // Already the newest: nothing to show again.
  if (found != warnings.end() && found + 1 == warnings.end()) return false;
  // An older copy is removed before the new one is appended, so the warning moves to the end
  // without ever standing twice.
  if (found != warnings.end()) warnings.erase(found);
  warnings.emplace_back(kSyncGroupMembersAway);
  trim_file_warnings(warnings);
  return true;
}

}  // namespace tova::lan_sync
