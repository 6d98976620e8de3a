// The scripted member of the LAN peer program: it plays a member device against a hosted room,
// one step a line of its standard input, and prints each answer as one JSON line so a rig
// script can assert on it. What a member must remember between steps (its peer id, sequence,
// cursor, the last exchange) lives in a state file, so several invocations (and several members)
// can interleave.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_peer {

// What a member keeps between steps. A fresh state file (absent) is a member that has not joined.
struct MemberState {
  std::string peer_id;
  std::string host_peer_id;
  std::uint64_t sequence = 0;  // the last accepted exchange's
  std::uint64_t cursor = 0;    // from the last answer that carried one
  std::uint64_t changes_made = 0;
  std::uint64_t live_revision = 0;
  std::uint64_t live_cursor = 0;
  lan_sync::SyncScope scope;
  std::vector<lan_sync::PeerInfo> peers;
  std::optional<lan_sync::Request> last_exchange;  // sent as it was by `repeat`
};
const json::Record<MemberState>& describe(json::Tag<MemberState>);

// One printed line: the step, the answer's error (or the transport's), and what the answer said.
struct MemberAnswerLine {
  std::string step;
  std::optional<std::string> error;
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> sequence;  // the request's, for exchanges
  std::uint64_t events = 0;
  std::vector<std::string> event_keys;
  std::vector<std::string> one_time_keys;  // of the events a transfer queued
  std::vector<std::string> peers;  // names, in the answer's order
  std::string peer_id;
  std::string host_peer_id;
  std::optional<bool> paused;
  std::optional<bool> cancelled;
  std::optional<std::uint64_t> receipts;  // a file reply's, one per target
  std::uint64_t live_texts = 0;
  std::vector<std::string> live_text_values;
  std::optional<std::uint64_t> accepted;  // of a step that sends several requests
  // Silent connections only: still open, closed by the host, bytes the closed ones received, open
  // ones the host wrote to.
  std::optional<std::uint64_t> open;
  std::optional<std::uint64_t> closed;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> greeted;
};
const json::Record<MemberAnswerLine>& describe(json::Tag<MemberAnswerLine>);

// How a member reaches the host: the address and group key an invitation carries.
struct MemberTarget {
  lan_sync::SyncPeerAddress host;
  lan_sync::SyncKey group_key{};
};

// The steps, each a name and `key=value` words (a peer value "host" is the host's peer id, "self"
// or none this member's):
//   join name=N | join_approved name=N (offers the scope and members last seen) |
//   resume_join name=N device=D [peer=P]     the state becomes the joined member's
//   heartbeat [peer=P] | leave [peer=P]
//   exchange [new=K] [key=KEY [created=false] [kind=K]] [sequence=S] [cursor=C] [origin=P]
//            [peer=P] [partial=true]         K new 64-byte paste_text records keyed ORIGIN:rig-n,
//                                            then the one change KEY; sequence and cursor follow
//                                            the state unless given
//   repeat                                   the last exchange again, as it was sent
//   file_control key=KEY [paused=B] [cancelled=B] [count=N] | live_text text=T [targets=P,P] [revision=R] |
//   transfer id=ID targets=[P,P] [text=T] [created=B] [origin=P] [peer=P]   a paste_text record
//                                            keyed ORIGIN:transfer-ID (ORIGIN: the sender) |
//   file_status key=KEY [peer=P] |
//   live_poll [cursor=C]
//   silent [count=K] [closed=M] [greeted=G] [from=ADDRESS]  K connections that send nothing;
//                                            waits up to 5 s for M of them to be closed by the
//                                            host and G of the open ones to hear from it
// Runs every step of `script` (one a line; blank lines and lines from "#" skipped) against
// `target`, printing one line per step and saving the state after each. A step that cannot be
// read stops the run with its line named; a refused request is a printed answer, not a failure.
Status<> run_member_script(const MemberTarget& target, const std::string& state_path, std::istream& script);

}  // namespace tova::lan_peer
