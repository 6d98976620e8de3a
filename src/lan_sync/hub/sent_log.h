// What this device handed to a hub, kept so that it can be offered again. A hub acknowledges a
// batch once it holds it in memory; a host that dies before every member fetched it, or a room
// that expired this device, would otherwise lose it. The log lives in the storage session, so it
// outlives a session in the storage-session cache: a later session of the same room (a resumed
// join, a new round under another host, or hosting the round itself) offers the records again.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/model/change.h"

namespace tova::lan_sync {

struct SentLog {
  // Wire keys of the changes acknowledged in this session, and in the session before it.
  std::set<std::string> current;
  std::set<std::string> previous;
  // Peer ids met in any session of this storage session, and those of the room as last seen.
  std::set<std::string> peers_seen;
  std::set<std::string> peers_now;
  // The records of both sessions go out again at the next collection.
  bool reoffer_due = false;
  bool operator==(const SentLog&) const = default;
};

// A batch the hub acknowledged: its keys are noted as sent in this session.
void note_sent_changes(SentLog& log, const std::vector<SyncChange>& changes);

// A new session of the storage session: what the last one sent becomes the previous session's
// (a session that sent nothing leaves the older one in place), and both go out again.
void begin_sent_log_session(SentLog& log);

// The room's member list as this session last saw it. A peer met in an earlier session or
// earlier in this one that is back (a restarted host, a member that expired or resumed) missed
// what the room held while it was away: the log goes out again.
void note_room_peers(SentLog& log, const std::vector<std::string>& peers, std::string_view local_peer);

// The keys to offer again: those of both sessions that name records made on this device (the
// hub takes a record's creation only from its origin).
std::vector<std::string> reoffer_keys(const SentLog& log, std::string_view local_peer);

}  // namespace tova::lan_sync
