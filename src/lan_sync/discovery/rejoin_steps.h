// The network part of the rejoin command: under the operation lock, ask the group's devices (in up
// to three passes of up to eight) which of them hosts the remembered group, take their answers in
// explicitly, and join the best host, trying the next one when a host cannot be reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "lan_sync/discovery/group_commands.h"
#include "lan_sync/recovery/decision.h"
#include "lan_sync/recovery/probe.h"

namespace tova::lan_sync {

struct View;
struct RecoveryAnswer;
struct LanSyncStatus;

// Rejoin passes and the probes of one pass (one in a first pass aimed at a requested device).
inline constexpr int kRejoinPasses = 3;
inline constexpr std::size_t kRejoinProbeLimit = 8;

// (device id, address text) pairs already handed to a probe in one rejoin.
using RejoinTriedSet = std::set<std::pair<std::string, std::string>>;

// What orders one pass's candidates besides the device id.
struct RejoinPreferences {
  std::optional<std::string> requested;  // the device asked for
  std::set<std::string> follow;          // leaders of the remembered and the reported terms
  std::set<std::string> nearby;          // online in discovery, advertising the room
};

// One pass's candidates: untried addresses only (candidates left without any dropped), ordered
// requested, followed, nearby, then by id; the first 1 (requested device, first pass) or 8 kept,
// and their pairs added to `tried`.
std::vector<RecoveryCandidate> rejoin_pass_candidates(const RecoveryCandidateMap& candidates, RejoinTriedSet& tried,
                                                      const RejoinPreferences& preferences, bool first_pass);

// Kept answers best first (stable): connected members first, with a term before without, the
// higher round, then the greater leader.
void order_rejoin_answers(std::vector<RecoveryAnswer>& answers);

// This device's side of the remembered group for a rejoin request: no term, following or
// invitation, no connected members, not attached. SYNC_RECOVERY_LOAD_FAILED while the state is
// not usable, or the view builder's error.
Result<View> local_rejoin_view(RecoveryState& state, const LanSyncStatus& status, std::uint16_t recovery_port);

// Steps 4-12 of the rejoin: the answers collected and tried, or the first fatal error.
Status<> run_group_rejoin_steps(const GroupRejoinRequest& request);
Status<> run_group_rejoin_steps(const GroupRejoinRequest& request, const RecoveryRoadSteps& steps);

}  // namespace tova::lan_sync
