// What the group recovery worker concludes from what it knows, as pure functions of its own
// memory, this device's view, the views collected from the other members and the time: the order
// in which members are probed, the rank of hosts, the election of a new host and the outcome of a
// cycle. Nothing here locks, reads a clock or touches the network, so every rule is testable.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

// The recovery protocol's view of a group, as one device reports it.
struct View;

// A device whose join or host attempt failed is passed over for this long.
inline constexpr std::chrono::seconds kRecoveryRetryPause{20};
// A group without a host for this long elects one.
inline constexpr std::chrono::seconds kRecoveryLeaderlessWait{6};
// Members probed per cycle, and while this device follows a live host.
inline constexpr std::size_t kRecoveryProbeLimit = 8;
inline constexpr std::size_t kRecoveryFollowProbeLimit = 2;

// What the worker keeps between cycles (nothing of it is saved).
struct RecoveryWorkerMemory {
  std::string current_room_identity;                // room of the previous cycle; empty at start
  std::map<std::string, MonoInstant> retry_pauses;  // device id -> end of its pause
  std::uint64_t highest_round = 0;                  // highest term round seen for the room
  std::optional<MonoInstant> leaderless_since;      // start of an unbroken series without a host
  std::uint64_t probe_cycle = 0;                    // cycles with a candidate; rotates the order
};

// A new room identity empties the pauses, the highest round and the leaderless time (the probe
// cycle goes on counting); the same identity changes nothing.
void enter_recovery_room(RecoveryWorkerMemory& memory, std::string_view room_identity);

// Inserts or replaces the pause of `device_id`: until now + 20 s.
void set_retry_pause(std::map<std::string, MonoInstant>& pauses, const std::string& device_id, MonoInstant now);

// A member to contact and its addresses in the order to try.
struct RecoveryCandidate {
  std::string device_id;
  std::vector<SyncPeerAddress> addresses;
  bool operator==(const RecoveryCandidate&) const = default;
};
// Candidates by device id, ascending byte order.
using RecoveryCandidateMap = std::map<std::string, std::vector<SyncPeerAddress>>;

// The worker's probe list of one cycle: the candidates with addresses, in key order, rotated left
// by the probe cycle; while this device follows `followed_leader` that leader first and 2 kept,
// else 8. Raises the probe cycle when the list is not empty.
std::vector<RecoveryCandidate> worker_probe_order(const RecoveryCandidateMap& candidates, RecoveryWorkerMemory& memory,
                                                  const std::optional<std::string>& followed_leader);

// The rank of two host views: connected members before none, then the higher round, then the
// greater leader (byte order). Negative, zero or positive like a comparison of a with b. A view
// without a term ranks below every host view.
int compare_recovery_hosts(const View& a, const View& b);

// Whether `view` follows `term` (same round and leader).
bool view_follows(const View& view, const recovery::Term& term);

enum class RecoveryOutcomeKind {
  Status,      // report `word`, do nothing else
  Recovering,  // report `word` ("recovering" or "waiting"), the repair error unchanged
  Join,        // join the host whose device id is `target`
  Host,        // host the group under round `round`
};

struct RecoveryOutcome {
  RecoveryOutcomeKind kind = RecoveryOutcomeKind::Status;
  std::string word;         // Status and Recovering
  std::string target;       // Join
  std::uint64_t round = 0;  // Host
  bool operator==(const RecoveryOutcome&) const = default;
};

// Everything one decision reads besides the worker's memory.
struct RecoveryDecisionInput {
  std::shared_ptr<const View> own;                       // this device's view, just built
  std::vector<std::shared_ptr<const View>> peers;        // the fresh peer views
  recovery::Term room_term;                              // the remembered room's term
  std::size_t room_members = 0;                          // members of the remembered room
  std::size_t status_peers = 0;                          // peers of the LAN sync status snapshot
  MonoInstant now{};
};

// The decision of one cycle; updates the highest round, the pauses (expired ones removed) and the
// leaderless time in `memory`.
RecoveryOutcome decide_group_recovery(RecoveryWorkerMemory& memory, const RecoveryDecisionInput& input);

}  // namespace tova::lan_sync
