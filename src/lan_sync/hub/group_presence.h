// Whether the whole remembered group is in the room. A device that hosts alone, or a room some of
// whose devices are out of reach, looks just like a quiet one; the status says so instead, with a
// warning that goes once every device is back.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tova::lan_sync {

struct HubRoom;

// The peer ids of the remembered group that are not among `present` (this device left out).
std::set<std::string> absent_group_members(const std::map<std::string, std::string, std::less<>>& remembered,
                                           const std::set<std::string>& present, const std::string& self);

// The room's remembered members that are not in it; none for a room without a remembered group.
std::set<std::string> absent_room_members(const HubRoom& room);

// "SYNC_GROUP_MEMBERS_AWAY" among the warnings (once, as the newest) while `away`, gone otherwise.
// Whether the warnings changed.
bool note_group_presence(std::vector<std::string>& warnings, bool away);

}  // namespace tova::lan_sync
