// Which connections the room's listener takes in. A connection is a stranger until its request
// header's tag shows the group key; strangers have a small share of their own (at most 8, at most 4
// from one address) so that connections without the key cannot hold the places of the members'
// work (at most 24 at once). Four from one address: one device's own requests may all be in
// their first moments at once (a round, live text, a file, a ledger question) and must not turn
// each other away. A new stranger that finds the share full takes the place of the one
// that has waited longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tova::lan_sync {

// Connections that may do authenticated work at once.
inline constexpr std::size_t kMaxHubConnectionThreads = 24;
// Connections that have not yet shown the group key, in all and from one source address.
inline constexpr std::size_t kMaxHubStrangerConnections = 8;
inline constexpr std::size_t kMaxHubStrangersPerAddress = 4;

using HubConnectionId = std::uint64_t;

struct HubAdmissionVerdict {
  bool admitted = false;
  HubConnectionId id = 0;                  // the new connection's, when admitted
  std::optional<HubConnectionId> evicted;  // the stranger it replaces, to be closed at once
};

// Not thread-safe: the listener keeps it behind a mutex.
class HubAdmission {
 public:
  // A new connection from `address` (its IP without the port), as a stranger.
  HubAdmissionVerdict admit(const std::string& address);
  // The stranger `id` showed the group key: true when it goes on as member work; false when it was
  // evicted meanwhile or the members' places are all taken (the connection ends unanswered).
  bool authenticate(HubConnectionId id);
  // The connection ended (an unknown or evicted id is ignored).
  void release(HubConnectionId id);

  std::size_t strangers() const { return strangers_.size(); }
  std::size_t members() const { return members_.size(); }

 private:
  std::size_t strangers_from(const std::string& address) const;

  HubConnectionId next_id_ = 1;
  // Strangers by id; ids grow with arrival, so the first is the one that waited longest.
  std::map<HubConnectionId, std::string> strangers_;
  std::set<HubConnectionId> members_;
};

}  // namespace tova::lan_sync
