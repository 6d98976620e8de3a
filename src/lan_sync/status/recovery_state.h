// What the running program remembers of the last LAN group it belonged to: the shared
// RecoveryState, loaded from and saved to lan-group-recovery.json, the recording of the running
// group, the fresh file after an identity reset, and the room without its blocked members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/lan_status.h"
#include "core/poison.h"

namespace tova::lan_sync {

// What a device reported in its last group recovery request (the recovery protocol's view).
struct View;

// A peer's last reported view and when it arrived (tova::clock()'s monotonic line).
struct PeerViewEntry {
  MonoInstant received{};
  std::shared_ptr<const View> view;
};

// One mutex guards every field. It is used also when poisoned: the state is never discarded.
struct RecoveryState {
  PoisonMutex mutex;
  recovery::Document document = recovery::default_recovery_document("");
  std::string worker_state = "idle";
  // Present exactly while the state is loaded.
  std::optional<std::filesystem::path> path;
  // The code of the last failed load or save; while it names a load or save failure, automatic
  // recovery stays off.
  std::optional<std::string> storage_error;
  std::optional<std::string> repair_error;
  std::optional<MonoInstant> connected_at;
  std::map<std::string, PeerViewEntry> peer_table;
  // Raised whenever the remembered group may have changed; long operations compare it.
  std::uint64_t generation = 0;
  // Whether the remembered room was active since the last load.
  bool room_active = false;
};

std::shared_ptr<RecoveryState> new_discovery_runtime();

// Reads lan-group-recovery.json of `config_dir` for `local_device_id` (a missing file is the
// default document, not written until the next save) and installs it; a failure keeps the
// document, marks the state not loaded and records the code. SYNC_INVALID_PEER (nothing
// touched), SYNC_RECOVERY_LOAD_FAILED or the reader's check codes.
Status<> load_group_recovery_state(RecoveryState& state, const std::filesystem::path& config_dir,
                                   std::string_view local_device_id);

// The caller holds state.mutex. Writes `next` to the loaded path and then makes it the document.
// SYNC_RECOVERY_LOAD_FAILED while not loaded, or the writer's code (recorded in storage_error).
Status<> save_group_recovery_state(RecoveryState& state, const recovery::Document& next);

// After the identity reset: a fresh file for the new id, keeping both switches, then loaded.
Status<> reset_group_recovery_file(RecoveryState& state, const std::filesystem::path& config_dir,
                                   std::string_view new_device_id);

// Records the running group of a status snapshot (nothing when none runs). Writes only when forced, for a
// new room or when the room changed.
Status<> remember_recovery_room(RecoveryState& state, const LanSyncStatus& status, bool force);

// The caller holds state.mutex. Ends whatever recovery was doing for the remembered group: the last
// repair error cleared, the generation raised (an attempt in flight gives up), the worker idle, not
// connected, no peer views.
void abandon_group_recovery_progress(RecoveryState& state);

// The caller holds state.mutex. The room without the members listed in blocked; none without a
// room.
std::optional<recovery::Room> remembered_room_without_blocked(const RecoveryState& state);

// The caller holds the recovery lock. The remembered room without its blocked members; none while
// not loaded, after a failed save or load of its file, or without a room.
std::optional<recovery::Room> usable_remembered_room_locked(const RecoveryState& state);
// What automatic recovery would rejoin now (takes the recovery lock, poison passed over): also none
// once the group was left or while the switch of the current mode is off (`startup` until the room
// was active since launch, `enabled` after).
std::optional<recovery::Room> auto_recovery_room(RecoveryState& state);

// The remembered group without its blocked members and the generation read with it; none while
// not loaded, after a save or load failure, or without a room.
struct RememberedRoomCopy {
  recovery::Room room;
  std::uint64_t generation = 0;
};
std::optional<RememberedRoomCopy> remembered_room_for_rejoin(RecoveryState& state);

}  // namespace tova::lan_sync
