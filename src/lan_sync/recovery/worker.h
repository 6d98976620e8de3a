// The group recovery worker: the thread "tovaline-group-recovery" that, every two seconds or more,
// asks the other remembered members for their views, takes them in and then reports, joins the
// best host of the group, or elects and hosts it under a new term. The decision itself is
// recovery/decision.h's; this is the cycle around it and its outcomes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lan_sync/recovery/decision.h"
#include "lan_sync/recovery/probe.h"

namespace tova::lan_sync {

struct DiscoveredDeviceTable;
struct InvitationTable;
struct LanRuntimeContext;

// What the group recovery thread receives.
struct GroupRecoveryWorkerInputs {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<DiscoveredDeviceTable> devices;
  std::shared_ptr<InvitationTable> invitations;
};

struct RecoveryState;
struct RememberedRoomCopy;

// Cycles start at least this far apart; the wait looks at the stop flag every 50 ms.
inline constexpr std::chrono::seconds kRecoveryCycleInterval{2};
// Peer views older than this are dropped before a decision.
inline constexpr std::chrono::seconds kRecoveryPeerViewAge{6};

// The remembered room without blocked members and the generation read with it, while automatic
// recovery may act: loaded, no save or load failure, not left, the governing switch on (`enabled`
// once the room was active, `startup` before). Takes the state's mutex.
std::optional<RememberedRoomCopy> room_for_auto_repair(RecoveryState& state);

// Takes the state's mutex: false once left, else whether generation, loaded state, storage error
// and room identity are still those of the capture.
bool recovery_room_still_current(RecoveryState& state, std::string_view room_identity, std::uint64_t generation);

// One cycle without its closing wait.
void run_group_recovery_cycle(RecoveryWorkerMemory& memory, const GroupRecoveryWorkerInputs& inputs,
                              const RecoveryRoadSteps& steps);

// The thread body: cycles until the stop flag is set (at once when it already is).
void run_group_recovery_worker(GroupRecoveryWorkerInputs inputs);
void run_group_recovery_worker(GroupRecoveryWorkerInputs inputs, const RecoveryRoadSteps& steps);

}  // namespace tova::lan_sync
